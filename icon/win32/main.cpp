// icon.exe: on Windows XP, finds the product's shortcut among the desktop's icons and plays two
// short movies beside it for 12.5 seconds, then ends. No arguments, no settings, nothing stored.
//
// Two threads: the user-interface thread does all the work; the exit timer only sleeps and then
// ends the whole process at once, whatever the user-interface thread is doing (a message box of
// the search included).
#include "platform/win32/Win32.h"

#include <commctrl.h>
#include <ole2.h>

#include <cstdlib>

#include "icon/win32/CGlintmarkDlg.h"
#include "platform/Prompter.h"
#include "ui/Application.h"

namespace {

constexpr DWORD kShowTimeMs = 12500;

DWORD ShowTimeMs() {
#ifdef LAUNCHER_TEST_HOOKS
  // Test builds only: tests shorten (or lengthen) the time instead of waiting for it.
  wchar_t value[16] = {};
  const DWORD n = GetEnvironmentVariableW(L"ICON_SHOW_TIME_MS", value, 16);
  if (n > 0 && n < 16) {
    wchar_t* end = nullptr;
    const unsigned long ms = std::wcstoul(value, &end, 10);
    if (end != value && *end == L'\0') return static_cast<DWORD>(ms);
  }
#endif
  return kShowTimeMs;
}

DWORD WINAPI ExitTimer(void*) {
  Sleep(ShowTimeMs());
  platform::EndProcessNow(0);
}

// Only Windows XP (NT platform, version 5.1) is served; anything else, or a version that cannot
// be read, ends the program quietly.
bool IsWindowsXp() {
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;  // 284: the extended form
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) return false;
  return version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 5 && version.dwMinorVersion == 1;
}

class CGlintmarkApp {
 public:
  // The program's start; its answer is the exit code.
  int InitInstance() {
    if (!IsWindowsXp()) return 0;
    // The movies are ActiveX controls hosted in the overlays.
    const HRESULT ole = OleInitialize(nullptr);
    InitCommonControls();
    HANDLE timer = CreateThread(nullptr, 0, &ExitTimer, nullptr, 0, nullptr);
    if (timer != nullptr) CloseHandle(timer);
    {
      ui::Application application;
      icon::CGlintmarkDlg dialog;
      // The dialog's window does not exist yet: the overlays have no owner.
      dialog.ShowHighlight();
      // Its modal loop serves the overlays and their movies; only a cancel ends it.
      dialog.DoModal(nullptr);
    }
    if (SUCCEEDED(ole)) OleUninitialize();
    return 0;
  }
};

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  CGlintmarkApp application;
  return application.InitInstance();
}
