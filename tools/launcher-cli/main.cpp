// launcher-cli: the update engine without a window. Brings the game installation at a root folder
// up to date (the patch information document, the verified chain of patches, the server list)
// and shows status lines, a progress bar with speed and remaining size, and the overall stage.
// Questions are asked on the terminal; --non-interactive prints each one and answers it with the
// choice that ends the wait (No, Cancel, Abort, OK).
//
// It replaces no launcher program: when a newer launcher is published it says so and goes on.
// Exit status: 0 when the installation is current at the end, 1 when it is not, 2 for a usage
// error or an installation without settings or string table.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/ConsoleNotifier.h"
#include "engine/Notifications.h"
#include "engine/Process.h"
#include "engine/Settings.h"
#include "platform/ConsolePrompter.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "shell/var_container.h"

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: launcher-cli [--root DIR] [--non-interactive | --interactive] [--stop-file FILE] [--verbose]\n"
               "Brings the game installation at DIR (default: the folder of this program) up to date.\n"
               "  --root DIR          the game root: the folder that holds launcher\\launcher.ini\n"
               "  --non-interactive   print every question and answer it with No, Cancel, Abort or OK\n"
               "                      (the default when standard input is not a terminal)\n"
               "  --interactive       read the answers from standard input even when it is not a terminal\n"
               "  --stop-file FILE    stop the update as closing the launcher would, once FILE exists\n"
               "                      (an interrupt or termination signal does the same)\n"
               "  --verbose           also print the HTTP exchange of each download\n"
               "Exit status: 0 when the installation is current, 1 when it is not, 2 on a usage error.\n");
}

// Forwards to the console sink and remembers the versions it is told about, so that the end of
// the run can say whether the installation is current and a newer launcher can be mentioned.
class VersionWatch : public platform::Notifier {
 public:
  VersionWatch(engine::ConsoleNotifier* console, FILE* out) : console_(console), out_(out) {}
  void Post(uint32_t m, uint32_t w, int32_t l) override { console_->Post(m, w, l); }
  void PostText(uint32_t m, const std::string& t, int32_t l) override { console_->PostText(m, t, l); }
  void SendText(uint32_t m, const std::string& t) override {
    console_->SendText(m, t);
    std::lock_guard<std::mutex> lock(mutex_);
    if (m == engine::kWmLauncherLocalLauncher) localLauncher_ = t;
    if (m == engine::kWmLauncherLatestLauncher && t != localLauncher_) {
      std::fprintf(out_, "a newer launcher (%s) is published; launcher-cli does not replace launcher programs, "
                         "the game is updated all the same\n", t.c_str());
      std::fflush(out_);
    }
  }

 private:
  engine::ConsoleNotifier* console_;
  FILE* out_;
  std::mutex mutex_;  // guards localLauncher_
  std::string localLauncher_;
};

std::atomic<bool> g_stopSignal{false};

extern "C" void OnStopSignal(int) { g_stopSignal = true; }

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string stopFile;
  bool interactive = isatty(fileno(stdin)) != 0;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (arg == "--non-interactive") {
      interactive = false;
    } else if (arg == "--interactive") {
      interactive = true;
    } else if (arg == "--stop-file" && i + 1 < argc) {
      stopFile = argv[++i];
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "launcher-cli: unknown argument %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }

  platform::ConsolePrompter prompter(interactive, stdin, stderr);
  platform::SetPrompter(&prompter);
  // A question answered so that the program ends (PatchNotFound's Cancel, an error prompt's No, the
  // disk-space warning's Cancel) leaves the update unfinished.
  platform::SetEndProcessHookForTesting([](int code) {
    std::fprintf(stdout, "the update was ended before the installation was current\n");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code != 0 ? code : 1);
  });

  engine::ConsoleNotifier console(stdout, isatty(fileno(stdout)) != 0, verbose);
  VersionWatch watch(&console, stdout);
  engine::Process process = root.empty() ? engine::Process() : engine::Process(root);
  const engine::LauncherSettings& settings = process.settings();
  if (!process.settingsLoaded()) {
    std::fprintf(stderr, "launcher-cli: no launcher\\launcher.ini under %s\n",
                 settings.root.empty() ? root.c_str() : settings.root.c_str());
    return 2;
  }
  var_container table;
  if (!table.LoadFromXml(platform::JoinPath(settings.root, "launcher\\launcher_table.xml"))) {
    platform::Prompt prompt;
    prompt.text = "File: launcher\\launcher_table.xml could not found!";
    prompt.caption = "Error";
    platform::GetPrompter()->Ask(prompt);
    return 2;
  }
  SetLauncherTable(&table);
  SetLauncherTableLoaded(true);
  process.SetLauncherReplacement(false);

  std::fprintf(stdout, "game root: %s\n", settings.root.c_str());
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  if (!process.AttachWindow(&watch)) return 2;
  // Waits in slices so that a stop request is seen, as a window would see its close button.
  platform::Env* env = platform::GetEnv();
  bool stopping = false;
  while (!process.UpdateThreadEnded()) {
    if (!stopping && (g_stopSignal || (!stopFile.empty() && env->GetPathKind(stopFile) != platform::PathKind::kNone))) {
      stopping = true;
      process.RequestStop();
      console.Finish();
      std::fprintf(stdout, "stop requested\n");
      std::fflush(stdout);
    }
    env->SleepMs(20);
  }
  process.WaitForUpdateThread();
  console.Finish();

  const std::string latest = process.patchInfo().latestGame();
  const bool current = process.outcome() == engine::RunOutcome::kFinished && process.installedGame() == latest;
  if (current) {
    std::fprintf(stdout, "the installation is current (game version %s)\n", process.installedGame().c_str());
  } else {
    std::fprintf(stdout, "the installation is not current (game version %s, latest %s)\n",
                 process.installedGame().c_str(), latest.empty() ? "unknown" : latest.c_str());
  }
  SetLauncherTable(nullptr);
  return current ? 0 : 1;
}
