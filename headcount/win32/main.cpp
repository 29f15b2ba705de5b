// headcount.exe: surveys the machine once, gives the installation a new identity and hands the
// report to the browser. No window, no arguments, no message; the exit code is always 0.
#include "platform/win32/Win32.h"

#include <shellapi.h>

#include <string>

#include "engine/InstallReport.h"
#include "headcount/HardwareReport.h"
#include "headcount/win32/HardwareSurvey.h"
#include "platform/Env.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const std::string gameDirectory = headcount::GameDirectoryFromModulePath(platform::GetEnv()->ModulePath());
  const headcount::HardwareSurvey survey = headcount::RunSurvey();
  const std::string report =
      headcount::BuildHardwareReport(headcount::SettingsPathFor(gameDirectory), survey, engine::NewInstallationId());
  const std::string url = headcount::HardwareReportUrl(report);
  if (url.empty()) return 0;
  std::string browser = "iexplore.exe";
#ifdef LAUNCHER_TEST_HOOKS
  // Test builds only: another program may stand in for the browser, so that tests read the
  // exact address it would have been given.
  char replacement[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA("HEADCOUNT_BROWSER", replacement, MAX_PATH);
  if (n > 0 && n < MAX_PATH) browser.assign(replacement, n);
#endif
  // The address is made here of the built-in base and Base64 text only; the browser is not
  // waited for and its answer is not seen.
  ShellExecuteA(nullptr, "Open", browser.c_str(), url.c_str(), nullptr, SW_SHOWNORMAL);
  return 0;
}
