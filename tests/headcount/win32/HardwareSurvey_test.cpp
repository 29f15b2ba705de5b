/*
 * Tests how the Windows version is queried and how VARIANT answers become text, without asking the
 * real system. QueryOsVersion receives a fake version function whose behaviour and call count live
 * in globals, because a plain function pointer carries no state. VariantText is given hand-built
 * variants of accepted and unaccepted types.
 */
#include "headcount/win32/HardwareSurvey.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using headcount::OsVersion;
using headcount::QueryOsVersion;

// Stand-ins for GetVersionExA: which structure sizes they accept, and what they answer.
int g_calls = 0;
DWORD g_refusedSize = 0;  // this size is refused (0: none)
bool g_refuseAll = false;

// Answers 5.1 for the extended structure and 4.0 for the basic one, so the resulting name, XP or
// NT, tells which structure was used. Refused calls are counted too.
BOOL WINAPI FakeGetVersion(OSVERSIONINFOA* info) {
  ++g_calls;
  if (g_refuseAll || info->dwOSVersionInfoSize == g_refusedSize) return FALSE;
  const bool extended = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  info->dwMajorVersion = extended ? 5 : 4;
  info->dwMinorVersion = extended ? 1 : 0;
  return TRUE;
}

TEST(HardwareSurveyTest, BothVersionStructures) {
  struct Case {
    DWORD refusedSize;
    bool refuseAll;
    int calls;
    bool known;
    uint32_t major;
    const char* text;
  } cases[] = {
      {0, false, 1, true, 5, "Microsoft Windows XP||"},                        // extended answers
      {sizeof(OSVERSIONINFOEXA), false, 2, true, 4, "Microsoft Windows NT||"},  // basic answers
      {0, true, 2, false, 0, "\xC6\xE4\xCB\xFB\xCF\xB5\xCD\xB3||"},             // neither
  };
  for (const Case& c : cases) {
    // The globals outlive a case, so all three are set again before each query.
    g_calls = 0;
    g_refusedSize = c.refusedSize;
    g_refuseAll = c.refuseAll;
    const OsVersion v = QueryOsVersion(FakeGetVersion);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(v.known, c.known);
    if (c.known) {
      EXPECT_EQ(v.major, c.major);
    }
    EXPECT_EQ(headcount::OperatingSystemText(v), c.text);
  }
}

// A VARIANT holding a BSTR for one test case.
struct StringVariant {
  // Owns its string, which the destructor frees, so it must not be copied. The length is passed
  // on, so empty text gives an empty BSTR, not a null one.
  explicit StringVariant(const std::wstring& text) {
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  ~StringVariant() { VariantClear(&v); }
  VARIANT v;
};

TEST(HardwareSurveyTest, VariantTexts) {
  struct Case {
    std::wstring text;
    std::string expected;
  } strings[] = {
      {L"   Intel(R) Core(TM) CPU   ", "Intel(R) Core(TM) CPU"},
      {L"    ", ""},
      {L"", ""},
      {L"4294504448", "4294504448"},
      {L"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
      // A long answer is carried whole.
      {std::wstring(5000, L'x'), std::string(5000, 'x')},
  };
  for (const Case& c : strings) {
    StringVariant v(c.text);
    EXPECT_EQ(headcount::VariantText(v.v), c.expected);
  }

  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_INT;
  // Written as a subtraction because 2147483648 does not fit an int.
  V_INT(&v) = -2147483647 - 1;
  EXPECT_EQ(headcount::VariantText(v), "-2147483648");
  V_VT(&v) = VT_UINT;
  V_UINT(&v) = 4294967295u;
  EXPECT_EQ(headcount::VariantText(v), "4294967295");
  char narrow[] = "  narrow ";
  V_VT(&v) = VT_LPSTR;
  // The variant only borrows the local array, so it is never cleared.
  V_BYREF(&v) = narrow;
  EXPECT_EQ(headcount::VariantText(v), "narrow");
  wchar_t wide[] = L"wide ";
  V_VT(&v) = VT_LPWSTR;
  V_BYREF(&v) = wide;
  EXPECT_EQ(headcount::VariantText(v), "wide");
  for (VARTYPE other : {VT_I4, VT_UI4, VT_I8, VT_UI8, VT_NULL, VT_EMPTY, VT_BOOL}) {
    V_VT(&v) = other;
    // Each type holds the same 7, so the refusal comes from the type and not from the value.
    V_UI8(&v) = 7;
    EXPECT_EQ(headcount::VariantText(v), "undefine type") << other;
  }
}

}  // namespace
