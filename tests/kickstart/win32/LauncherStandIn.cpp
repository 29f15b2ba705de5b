// Stands in for launcher.exe in the kickstart tests: writes how it was started to
// "<own path>.started" (whole, through a rename) and ends. Lines: the arguments after the program
// name, whether a show state was given, the show state, the current directory.
#include "platform/win32/Win32.h"

#include <string>

#include "platform/Env.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  platform::Env* env = platform::GetEnv();
  std::string arguments = GetCommandLineA();
  size_t i = 0;
  if (!arguments.empty() && arguments[0] == '"') {
    i = arguments.find('"', 1);
    i = i == std::string::npos ? arguments.size() : i + 1;
  } else {
    i = arguments.find_first_of(" \t");
    if (i == std::string::npos) i = arguments.size();
  }
  arguments = arguments.substr(arguments.find_first_not_of(" \t", i) == std::string::npos
                                   ? arguments.size()
                                   : arguments.find_first_not_of(" \t", i));
  STARTUPINFOA startup;
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);
  const std::string record = arguments + "\n" + ((startup.dwFlags & STARTF_USESHOWWINDOW) ? "1" : "0") + "\n" +
                             std::to_string(startup.wShowWindow) + "\n" + env->CurrentDirectory() + "\n";
  const std::string target = env->ModulePath() + ".started";
  auto file = env->OpenFile(target + ".part", platform::kWrite, platform::kShareNone, platform::Disposition::kCreateAlways);
  if (!file) return 1;
  size_t put = 0;
  file->Write(record.data(), record.size(), &put);
  file.reset();
  env->MoveFile(target + ".part", target);
  return 0;
}
