/*
 * Collects the machine's details through the version call, DirectDraw and WMI, and returns them as
 * one HardwareSurvey. RunSurvey sets the order: the system version needs no COM, video memory is
 * asked once COM has been requested, and WMI runs only when COM and process security are ready. A
 * failing step leaves its own field absent or at a fallback and the survey goes on. The small
 * wrapper classes release interfaces and strings on each early return.
 */
#include "headcount/win32/HardwareSurvey.h"

#include <ddraw.h>
#include <objbase.h>
#include <wbemidl.h>

#include <cstring>

namespace headcount {

namespace {

// These sizes go into the structures' size fields, by which the system tells which layout the
// caller means, so a change in packing or headers must stop the build.
static_assert(sizeof(OSVERSIONINFOEXA) == 156, "extended version structure");
static_assert(sizeof(OSVERSIONINFOA) == 148, "basic version structure");
static_assert(sizeof(DDCAPS_DX7) == 380, "driver capabilities structure");

// Releases a COM interface when it goes out of scope.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  // A copy would release the same reference twice.
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  // Hands out the raw slot without releasing what it holds, so each object is to be filled only
  // once.
  T** out() { return &p_; }
  void** outVoid() { return reinterpret_cast<void**>(&p_); }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// A BSTR for the duration of a call.
class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : s_(SysAllocString(text)) {}
  ~Bstr() { SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return s_; }

 private:
  BSTR s_;
};

std::wstring Widen(const char* ascii) {
  std::wstring w;
  // The step through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (; *ascii; ++ascii) w += static_cast<wchar_t>(static_cast<unsigned char>(*ascii));
  return w;
}

std::string WideToAnsi(const wchar_t* text, int length) {
  if (text == nullptr || length <= 0) return std::string();
  // The first call only measures. As the length is given explicitly, n counts no terminator and
  // the string gets exactly the converted bytes.
  const int n = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, length, &out[0], n, nullptr, nullptr);
  return out;
}

}  // namespace

OsVersion QueryOsVersion(GetVersionFunction getVersion) {
  OsVersion version;
  OSVERSIONINFOEXA extended;
  std::memset(&extended, 0, sizeof extended);
  extended.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  // The basic structure is the leading part of the extended one, so the same buffer serves both
  // attempts and the fields are read the same way after either.
  OSVERSIONINFOA* info = reinterpret_cast<OSVERSIONINFOA*>(&extended);
  if (!getVersion(info)) {
    // Systems that predate the extended structure refuse it; the basic one still answers.
    std::memset(&extended, 0, sizeof extended);
    info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!getVersion(info)) return version;
  }
  version.known = true;
  version.platformId = info->dwPlatformId;
  version.major = info->dwMajorVersion;
  version.minor = info->dwMinorVersion;
  return version;
}

std::string VariantText(const VARIANT& value) {
  std::string text;
  switch (V_VT(&value)) {
    case VT_BSTR:
      // The length comes from the BSTR itself; a null BSTR has length 0 and gives empty text.
      text = WideToAnsi(V_BSTR(&value), static_cast<int>(SysStringLen(V_BSTR(&value))));
      break;
    case VT_LPWSTR: {
      const wchar_t* s = static_cast<const wchar_t*>(V_BYREF(&value));
      text = s ? WideToAnsi(s, static_cast<int>(wcslen(s))) : std::string();
      break;
    }
    case VT_INT:
      text = std::to_string(static_cast<long long>(V_INT(&value)));
      break;
    case VT_UINT:
      text = std::to_string(static_cast<unsigned long long>(V_UINT(&value)));
      break;
    case VT_LPSTR: {
      const char* s = static_cast<const char*>(V_BYREF(&value));
      text = s ? s : "";
      break;
    }
    // VT_NULL also lands here, so a null property is reported as this text rather than left out.
    // WMI passes 64-bit integers as strings, so TotalPhysicalMemory takes the VT_BSTR case.
    default:
      text = "undefine type";
      break;
  }
  return TrimBlanks(text);
}

void SurveyWmi(HardwareSurvey* survey) {
  ComPtr<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              locator.outVoid()))) {
    return;
  }
  ComPtr<IWbemServices> services;
  Bstr space(L"ROOT\\CIMV2");
  if (FAILED(locator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out()))) {
    return;
  }
  // WMI acts on behalf of the caller, so the proxy must allow impersonation before the first query
  // is sent.
  if (FAILED(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
    return;
  }
  Bstr language(L"WQL");
  for (size_t i = 0; i < kHardwareQueryCount; ++i) {
    const HardwareQuery& q = kHardwareQueries[i];
    Bstr query(Widen(q.wql).c_str());
    // Declared inside the loop so that each query starts with an empty pointer and its results are
    // released before the next one.
    ComPtr<IEnumWbemClassObject> results;
    if (FAILED(services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                   nullptr, results.out())) ||
        results.get() == nullptr) {
      continue;
    }
    ComPtr<IWbemClassObject> object;
    ULONG returned = 0;
    // The query returns before it has finished, so its errors can first appear here. An empty
    // result is a success code with a count of 0, hence the separate test; the value stays absent
    // and the next query still runs.
    if (FAILED(results->Next(WBEM_INFINITE, 1, object.out(), &returned)) || returned == 0 || object.get() == nullptr) {
      continue;
    }
    VARIANT value;
    VariantInit(&value);
    if (SUCCEEDED(object->Get(Widen(q.property).c_str(), 0, &value, nullptr, nullptr))) {
      survey->values[i] = VariantText(value);
    }
    // Runs whether or not Get succeeded, which is fine because the variant was initialised first.
    VariantClear(&value);
  }
}

std::string SurveyVideoMemory() {
  ComPtr<IDirectDraw2> draw;
  if (FAILED(CoCreateInstance(CLSID_DirectDraw, nullptr, CLSCTX_ALL, IID_IDirectDraw2, draw.outVoid())) ||
      draw.get() == nullptr) {
    return VideoMemoryText(false, 0);
  }
  // An object made through CoCreateInstance must be initialised before other calls; null selects
  // the active display driver.
  if (FAILED(draw->Initialize(nullptr))) return VideoMemoryText(false, 0);
  DDCAPS_DX7 caps;
  std::memset(&caps, 0, sizeof caps);
  // GetCaps checks this size, so it must be set after the clearing and before the call.
  caps.dwSize = sizeof caps;
  if (FAILED(draw->GetCaps(reinterpret_cast<DDCAPS*>(&caps), nullptr))) return VideoMemoryText(false, 0);
  return VideoMemoryText(true, caps.dwVidMemTotal);
}

HardwareSurvey RunSurvey() {
  HardwareSurvey survey;
  survey.operatingSystem = OperatingSystemText(QueryOsVersion(GetVersionExA));
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Tried even when CoInitializeEx failed: a thread already set up as single-threaded refuses the
  // multithreaded request but still has COM.
  survey.videoMemory = SurveyVideoMemory();
  if (SUCCEEDED(com)) {
    // A process that set its security earlier keeps it (RPC_E_TOO_LATE); WMI still answers.
    const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (SUCCEEDED(security) || security == RPC_E_TOO_LATE) SurveyWmi(&survey);
    // Balances only a successful CoInitializeEx, which includes the answer that COM was already
    // initialised. SurveyWmi has released its interfaces by now, as they must not outlive COM.
    CoUninitialize();
  }
  return survey;
}

}  // namespace headcount
