// kickstartS.exe: what the log-on entry runs. Starts the launcher that stands one folder up in
// its hidden mode ("-s") and ends at once: no window, no message loop, no message of its own,
// arguments ignored, exit code 0 whatever happens.
#include "platform/win32/Win32.h"

#include <shellapi.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // The program's own folder, lower-cased, becomes the current directory: the launcher is named
  // relative to it. The wide path has no length limit and keeps every character of the folder's
  // name, whatever the system's code page.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return 0;
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return 0;
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return 0;
  path.resize(slash + 1);
  CharLowerBuffW(&path[0], static_cast<DWORD>(path.size()));
  SetCurrentDirectoryW(path.c_str());

  // Only a file is started: a missing launcher, or a folder of that name, starts nothing.
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(L"..\\launcher.exe", &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  FindClose(search);
  if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
  ShellExecuteW(nullptr, L"open", L"..\\launcher.exe", L"-s", nullptr, SW_HIDE);
  return 0;
}
