// A stand-in for the web browser in the headcount tests (named by HEADCOUNT_BROWSER, which
// builds with tests honour): it writes the arguments it was started with to the file named by the
// environment variable HEADCOUNT_BROWSER_CAPTURE (inherited from the test through headcount) and
// ends. The file appears whole, through a rename. Without the variable it does nothing.
#include "platform/win32/Win32.h"

#include <string>

#include "platform/Env.h"
#include "platform/Text.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t target[1024];
  const DWORD n = GetEnvironmentVariableW(L"HEADCOUNT_BROWSER_CAPTURE", target, 1024);
  if (n == 0 || n >= 1024) return 0;
  const wchar_t* line = GetCommandLineW();
  // Past the program's own name (quoted or not) and the blanks after it.
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  const std::string arguments = platform::Utf16ToUtf8(std::u16string(line, line + wcslen(line)));
  const std::string path = platform::Utf16ToUtf8(std::u16string(target, target + n));
  platform::Env* env = platform::GetEnv();
  auto file = env->OpenFile(path + ".part", platform::kWrite, platform::kShareNone, platform::Disposition::kCreateAlways);
  if (!file) return 1;
  size_t put = 0;
  const bool written = file->Write(arguments.data(), arguments.size(), &put) && put == arguments.size();
  file.reset();
  if (!written || !env->MoveFile(path + ".part", path)) return 1;
  return 0;
}
