// launcher.exe: the start-up of the launcher program.
//
// The program's folder becomes the current directory (the game root) and the string table is
// loaded; the command line is split at commas into the start modes (replacement, hidden, hidden
// after a process, visible; shell/Startup.h). Replacement mode copies this program over the old
// launcher once that has ended and starts it: the receiving side of the self-update. Otherwise
// the socket library is started, a second launcher activates the running one and ends, and the
// skin window with the main dialog over it runs until the launcher closes.
//
// With LAUNCHER_CONSOLE=1 in the environment the update run reports to the standard output
// instead and the program ends with it (automated runs without a display; programs that the
// launcher starts inherit the setting).
#include <winsock2.h>
// After winsock2.h (which brings <windows.h>) and before the project's headers: takes back the
// system macros that would rename Env methods.
#include "platform/win32/Win32.h"

#include <commctrl.h>

#include <cstdio>
#include <string>

#include "engine/ConsoleNotifier.h"
#include "engine/Notifications.h"
#include "engine/Process.h"
#include "engine/Settings.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "platform/Text.h"
#include "text/ErrorPrompt.h"
#include "shell/Startup.h"
#include "shell/ui/CLauncherStdDlg.h"
#include "text/var_container.h"
#include "ui/Application.h"

namespace {

bool StartSocketLibrary() {
  static const WORD kVersions[] = {MAKEWORD(2, 2), MAKEWORD(1, 2), MAKEWORD(1, 1)};
  for (WORD version : kVersions) {
    WSADATA data;
    if (WSAStartup(version, &data) == 0) return true;
  }
  return false;
}

// A second launcher hands over to the first: the running one's main dialog carries the
// application's name as its title and lies above its host, so it is the window found.
void ActivateRunningLauncher() {
  const std::string title = TableText("AppName");
  if (title.empty()) return;
  const std::u16string wide = platform::Utf8ToUtf16(title);
  HWND window = FindWindowW(nullptr, reinterpret_cast<const wchar_t*>(wide.c_str()));
  if (window) SendMessageW(window, WM_COMMAND, engine::kLauncherActivateCommand, 0);
}

bool ConsoleRun() {
  wchar_t value[8] = {};
  const DWORD length = GetEnvironmentVariableW(L"LAUNCHER_CONSOLE", value, 8);
  return length == 1 && value[0] == L'1';
}

int RunWithoutWindow(const shell::StartParameters& parameters) {
  engine::ConsoleNotifier console(stdout, false, true);
  engine::Process process;
  process.SetStartMode(parameters.hidden, parameters.HiddenStartDelay);
  if (!process.AttachWindow(&console)) return 1;
  process.WaitForUpdateThread();
  process.SaveStreamingState();
  console.Finish();
  std::fflush(stdout);
  return process.outcome() == engine::RunOutcome::kFinished ? 0 : 1;
}

int RunWindows(const shell::StartParameters& parameters) {
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), 0xFF};
  InitCommonControlsEx(&controls);
  ui::Application application;
  shell::CLauncherStdDlg host;
  if (shell::CStandardDialog* dialog = host.StandardDialog()) {
    dialog->SetStartMode(parameters.hidden, parameters.HiddenStartDelay);
  }
  if (!host.Create(nullptr)) return 0;
  if (parameters.hidden) {
    if (shell::CStandardDialog* dialog = host.StandardDialog()) dialog->Show(SW_HIDE);
    host.Show(SW_HIDE);
  } else {
    host.Show(SW_SHOW);
    // The dialog appears when its host does; it lies on top of the host.
    if (shell::CStandardDialog* dialog = host.StandardDialog()) {
      SetWindowPos(dialog->hwnd(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
  }
  application.SetMainWindow(host.hwnd());
  ui::Application::RunModalLoop(&host);
  return 0;
}

}  // namespace

int main() {
  platform::Env* env = platform::GetEnv();
  // The game root is the program's folder; every relative path is relative to it.
  env->SetCurrentDirectory(engine::RootFromModulePath(env->ModulePath()));
  static var_container table;
  SetLauncherTable(&table);
  SetLauncherTableLoaded(table.LoadFromXml("launcher\\launcher_table.xml"));

  const std::string commandLine = platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  shell::StartParameters parameters;
  if (shell::ProcessStartArguments(shell::ArgumentText(commandLine), &parameters) == shell::StartOutcome::kEnd) {
    return 0;
  }

  if (!StartSocketLibrary()) {
    ShowErrorPrompt("WSAStartup failed\r\n");
    return 1;
  }
  if (!LauncherTableLoaded()) {
    platform::Prompt prompt;
    prompt.text = "File: launcher\\launcher_table.xml could not found!";
    prompt.caption = "Error";
    platform::GetPrompter()->Ask(prompt);
    return 1;
  }
  // One launcher per log-on session; the handle stays open for the life of the process.
  std::unique_ptr<platform::NamedMutex> instance = env->CreateNamedMutex("Orin_launcher");
  if (instance && instance->AlreadyExisted()) {
    ActivateRunningLauncher();
    return 0;
  }

  const int status = ConsoleRun() ? RunWithoutWindow(parameters) : RunWindows(parameters);
  WSACleanup();
  return status;
}
