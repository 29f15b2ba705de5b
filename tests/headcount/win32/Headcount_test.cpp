// headcount.exe run for real: the survey answered by the machine's WMI and DirectDraw, the
// identity stored in the settings file, and the exact address the browser would be given,
// read from a stand-in browser and decoded field by field.
#include "platform/win32/Win32.h"

#include <ddraw.h>
#include <objbase.h>
#include <wbemidl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/InstallReport.h"
#include "headcount/HardwareReport.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ChildProcess;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

std::string ProgramDir() {
  const std::string self = platform::GetEnv()->ModulePath();
  return self.substr(0, self.find_last_of("\\/"));
}

// The first result's property of a WQL query, read here on its own (COM initialised per call),
// turned into text by the system's own conversion; absent when there is none.
std::optional<std::string> AskWmi(const char* wql, const char* property) {
  std::optional<std::string> answer;
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* results = nullptr;
  IWbemClassObject* object = nullptr;
  BSTR space = SysAllocString(L"ROOT\\CIMV2");
  BSTR language = SysAllocString(L"WQL");
  const std::u16string wq = platform::Utf8ToUtf16(wql);
  const std::u16string wp = platform::Utf8ToUtf16(property);
  BSTR query = SysAllocString(reinterpret_cast<const wchar_t*>(wq.c_str()));
  ULONG returned = 0;
  if (SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                 reinterpret_cast<void**>(&locator))) &&
      SUCCEEDED(locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services)) &&
      SUCCEEDED(services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY, nullptr, &results)) &&
      SUCCEEDED(results->Next(WBEM_INFINITE, 1, &object, &returned)) && returned == 1) {
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(object->Get(reinterpret_cast<const wchar_t*>(wp.c_str()), 0, &v, nullptr, nullptr)) &&
        SUCCEEDED(VariantChangeType(&v, &v, 0, VT_BSTR))) {
      char buffer[4096];
      const int n = WideCharToMultiByte(CP_ACP, 0, V_BSTR(&v), -1, buffer, sizeof buffer, nullptr, nullptr);
      std::string text(buffer, n > 0 ? n - 1 : 0);
      text.erase(0, text.find_first_not_of(' '));
      text.erase(text.find_last_not_of(' ') + 1);
      answer = text;
    }
    VariantClear(&v);
  }
  if (object) object->Release();
  if (results) results->Release();
  if (services) services->Release();
  if (locator) locator->Release();
  SysFreeString(space);
  SysFreeString(language);
  SysFreeString(query);
  if (SUCCEEDED(com)) CoUninitialize();
  return answer;
}

// The total video memory through the DirectDraw entry point (not through COM as headcount asks).
std::string AskDirectDraw() {
  IDirectDraw* draw = nullptr;
  if (FAILED(DirectDrawCreate(nullptr, &draw, nullptr))) return "0";
  DDCAPS caps;
  ZeroMemory(&caps, sizeof caps);
  caps.dwSize = sizeof caps;
  std::string text = "0";
  if (SUCCEEDED(draw->GetCaps(&caps, nullptr))) text = std::to_string(static_cast<unsigned long>(caps.dwVidMemTotal));
  draw->Release();
  return text;
}

const char kSettings[] =
    "[Launcher]\r\n"
    "LocalGame=2.1.0\r\n"
    "GUID=11111111-2222-3333-4444-555555555555\r\n"
    "VPackage=1\r\n"
    "[Config]\r\n"
    "Distribution=web\r\n";

class HeadcountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::GetEnv()->CreateDirectory(root_.Path("launcher")));
    SetEnvironmentVariableA("HEADCOUNT_BROWSER", platform::JoinPath(ProgramDir(), "browser_capture.exe").c_str());
  }

  // Copies headcount to `relative` under the root, runs it and returns the address the browser
  // was given (empty when none).
  std::string Run(const std::string& relative, int* exitCode) {
    const std::string program = root_.Path(relative);
    platform::Env* env = platform::GetEnv();
    EXPECT_TRUE(platform::MakeDirectories(program.substr(0, program.find_last_of('\\'))));
    EXPECT_TRUE(env->CopyFile(platform::JoinPath(ProgramDir(), "headcount.exe"), program));
    const std::string capture = root_.Path("browser-" + std::to_string(runs_++) + ".txt");
    SetEnvironmentVariableA("HEADCOUNT_BROWSER_CAPTURE", capture.c_str());
    ChildProcess child;
    EXPECT_TRUE(child.Start(program, {}));
    *exitCode = child.Wait(120000);
    // The browser is not waited for by headcount: wait for its record (whole, by a rename).
    for (int i = 0; i < 600 && env->GetPathKind(capture) != platform::PathKind::kFile; ++i) env->SleepMs(100);
    if (env->GetPathKind(capture) != platform::PathKind::kFile) return std::string();
    return ReadFileBytes(capture);
  }

  // The parameter carried by a report address.
  static std::string Parameter(const std::string& url) {
    const std::string head = engine::StatisticsBaseAddress() + "install.jsp?param=";
    EXPECT_EQ(url.compare(0, head.size(), head), 0) << url;
    std::string parameter;
    EXPECT_TRUE(engine::DecodeReportParameter(url.substr(head.size()), &parameter)) << url;
    return parameter;
  }

  std::string Settings() { return root_.Path("launcher\\launcher.ini"); }

  TempDir root_;
  int runs_ = 0;
};

TEST_F(HeadcountTest, ReportsWhatTheMachineSaysAndStoresANewIdentity) {
  WriteFileBytes(Settings(), kSettings);
  int exitCode = -1;
  const std::string url = Run("launcher\\headcount.exe", &exitCode);
  EXPECT_EQ(exitCode, 0);
  ASSERT_FALSE(url.empty()) << "the browser was not started";
  const std::vector<std::string> fields = engine::SplitReportFields(Parameter(url));

  // The hardware fields, in order, each present exactly when WMI answers its query here.
  std::vector<std::string> expected;
  for (const headcount::HardwareQuery& q : headcount::kHardwareQueries) {
    const std::optional<std::string> answer = AskWmi(q.wql, q.property);
    if (answer) expected.push_back(q.label + *answer);
  }
  ASSERT_FALSE(expected.empty()) << "WMI answered nothing here";
  expected.front() = "100000%%" + expected.front();
  const std::string id = platform::ReadProfileString(Settings(), "Launcher", "GUID");
  OSVERSIONINFOEXA version;
  ZeroMemory(&version, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&version)));
  headcount::OsVersion os{true, version.dwPlatformId, version.dwMajorVersion, version.dwMinorVersion};
  const std::string osText = headcount::OperatingSystemText(os);
  for (const std::string& f : {"VideoRam:" + AskDirectDraw(), std::string(), "guid=" + id,
                               osText.substr(0, osText.size() - 2), std::string("web"), std::string("2.1.0"),
                               std::string("1"), std::string("1"), std::string("%%KWPL")}) {
    expected.push_back(f);
  }
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(fields.size(), expected.size());

  // A fresh identity replaced the old one, and nothing else of the file changed.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, "11111111-2222-3333-4444-555555555555");
  std::string after = kSettings;
  after.replace(after.find("11111111-2222-3333-4444-555555555555"), 36, id);
  EXPECT_EQ(ReadFileBytes(Settings()), after);

  // Running again reports again, as a new installation.
  const std::string again = Run("launcher\\headcount.exe", &exitCode);
  EXPECT_EQ(exitCode, 0);
  const std::string id2 = platform::ReadProfileString(Settings(), "Launcher", "GUID");
  EXPECT_NE(id2, id);
  const std::vector<std::string> fields2 = engine::SplitReportFields(Parameter(again));
  ASSERT_GT(fields2.size(), 7u);
  EXPECT_EQ(fields2[fields2.size() - 7], "guid=" + id2);
}

TEST_F(HeadcountTest, OutsideTheLauncherFolderTheSettingsAreNotFound) {
  // The program does not stand at "\launcher\headcount.exe": its own path is taken as the game
  // directory, where no settings file is; the report still goes out with empty settings fields.
  WriteFileBytes(Settings(), kSettings);
  int exitCode = -1;
  const std::string url = Run("bin\\HeadCount.exe", &exitCode);
  EXPECT_EQ(exitCode, 0);
  const std::vector<std::string> fields = engine::SplitReportFields(Parameter(url));
  ASSERT_GE(fields.size(), 7u);
  const std::vector<std::string> tail(fields.end() - 5, fields.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"", "", "1", "", "%%KWPL"}));
  EXPECT_EQ(ReadFileBytes(Settings()), kSettings);
}

// The system name as the program sees it when Wine is told, for this program alone, to report
// another Windows version.
TEST_F(HeadcountTest, SystemNamePerReportedVersion) {
  struct Case {
    const char* wineVersion;
    const char* field;
  } cases[] = {
      {"winxp", "Microsoft Windows XP"},   {"win2003", "Microsoft Windows Server 2003"},
      {"vista", "Microsoft Windows Vista"}, {"win7", "Microsoft Windows 7"},
      {"win2k", "Microsoft Windows 2000"},  {"nt40", "Microsoft Windows NT"},
      {"win81", "\xC6\xE4\xCB\xFB\xCF\xB5\xCD\xB3"}, {"win10", "\xC6\xE4\xCB\xFB\xCF\xB5\xCD\xB3"},
  };
  for (const Case& c : cases) {
    // A program name of its own per case, so that parallel runs never share the setting.
    const std::string name = std::string("hc-") + c.wineVersion + "-" + std::to_string(GetCurrentProcessId()) + ".exe";
    const std::string key = "Software\\Wine\\AppDefaults\\" + name;
    HKEY h;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), 0);
    RegSetValueExA(h, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.wineVersion),
                   static_cast<DWORD>(strlen(c.wineVersion) + 1));
    RegCloseKey(h);
    int exitCode = -1;
    const std::string url = Run("bin\\" + name, &exitCode);
    RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str());
    EXPECT_EQ(exitCode, 0);
    const std::vector<std::string> fields = engine::SplitReportFields(Parameter(url));
    ASSERT_GE(fields.size(), 6u) << c.wineVersion;
    EXPECT_EQ(fields[fields.size() - 6], c.field) << c.wineVersion;
  }
}

}  // namespace
