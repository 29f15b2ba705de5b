// launcher-cli: the update engine without a window. Brings the game installation at a root folder
// up to date (the patch information document, the verified chain of patches, the server list)
// and shows status lines, a progress bar with speed and remaining size, and the overall stage.
// Questions are asked on the terminal; --non-interactive prints each one and answers it with the
// choice that ends the wait (No, Cancel, Abort, OK).
//
// It replaces no launcher program: when a newer launcher is published it says so and goes on.
// A streaming installation (an empty folder with its settings, say) gets the minimal client and
// its virtual packages; the run says when the game may be started and ends there, or with
// --wait-complete goes on until every package is complete.
// Unlike the window, which tries a download until the player closes it, it gives a download up
// after a few failed attempts (--retries) and the whole run after --timeout.
//
// Output: results and progress on standard output, errors on standard error. Exit status: 0 done
// (the installation is current), 1 failed, 2 usage error, 130 interrupted.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ConsoleNotifier.h"
#include "engine/InstallReport.h"
#include "engine/InstallationCheck.h"
#include "engine/Notifications.h"
#include "engine/Process.h"
#include "engine/Settings.h"
#include "platform/ConsolePrompter.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "platform/Text.h"
#include "platform/Version.h"
#include "text/var_container.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

const char kUsage[] =
    "usage: launcher-cli [OPTION...]\n"
    "Brings the game installation at DIR (default: the current folder) up to date, or checks it.\n"
    "\n"
    "  --root DIR          the game root: the folder that holds launcher/launcher.ini\n"
    "  --verify            check the installation instead of updating it: every package (table and\n"
    "                      each record's digest) and every plain file against the release manifest\n"
    "  --repair            as --verify, then fetch every damaged or missing plain file again from\n"
    "                      the release the manifest names, and write them as a patch is written\n"
    "  --retries N         try a failed download again N times before giving up (default 5)\n"
    "  --timeout SECONDS   give the whole run up after SECONDS (default: no limit)\n"
    "  --non-interactive   print every question and answer it with No, Cancel, Abort or OK\n"
    "                      (the default when standard input is not a terminal)\n"
    "  --interactive       read the answers from standard input even when it is not a terminal\n"
    "  --wait-complete     streaming installations: go on until every package is complete\n"
    "                      (without it the run ends once the game may be started, and the\n"
    "                      next run fetches the rest)\n"
    "  --statistics-host HOST[:PORT]\n"
    "                      report installation milestones to this statistics server\n"
    "  --stop-file FILE    stop as closing the launcher would, once FILE exists\n"
    "                      (an interrupt or termination signal does the same)\n"
    "  --quiet             print nothing but errors\n"
    "  --json              print progress and results as one JSON object per line\n"
    "  --verbose           also print the HTTP exchange of each download\n"
    "  --version           print the version and end\n"
    "  --help              print this help and end\n"
    "\n"
    "Exit status: 0 done (current, or sound), 1 failed, 2 usage error, 130 interrupted.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "launcher-cli: %s\nTry 'launcher-cli --help' for more information.\n", message.c_str());
  return kExitUsage;
}

bool IsAbsolute(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  return path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// A root given relative to the current folder, made absolute with the current folder's own kind
// of separator.
std::string AbsoluteRoot(const std::string& root) {
  if (root.empty() || IsAbsolute(root)) return root;
  std::string cwd = platform::GetEnv()->CurrentDirectory();
  if (cwd.empty()) return root;
  const char separator = cwd.find('\\') != std::string::npos && cwd.find('/') == std::string::npos ? '\\' : '/';
  if (cwd.back() != '/' && cwd.back() != '\\') cwd += separator;
  std::string relative = root;
  for (char& c : relative) {
    if (c == '/' || c == '\\') c = separator;
  }
  if (relative == ".") return cwd;
  return cwd + relative;
}

bool ParseCount(const std::string& text, long max, long* value) {
  if (text.empty() || text.size() > 9) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

// Forwards to the console sink and remembers the versions it is told about, so that the end of
// the run can say whether the installation is current and a newer launcher can be mentioned.
class VersionWatch : public platform::Notifier {
 public:
  explicit VersionWatch(engine::ConsoleNotifier* console) : console_(console) {}
  void Post(uint32_t m, uint32_t w, int32_t l) override {
    if (m == engine::kWmLauncherStreamPending) streaming_ = true;
    // The game lock opens in a streaming run once enough is present.
    if (m == engine::kWmLauncherGameLock && w == 0 && streaming_) playable_ = true;
    console_->Post(m, w, l);
  }
  bool playable() const { return playable_.load(); }
  void PostText(uint32_t m, const std::string& t, int32_t l) override { console_->PostText(m, t, l); }
  void SendText(uint32_t m, const std::string& t) override {
    console_->SendText(m, t);
    std::lock_guard<std::mutex> lock(mutex_);
    if (m == engine::kWmLauncherLocalLauncher) localLauncher_ = t;
    if (m == engine::kWmLauncherLatestLauncher && t != localLauncher_) {
      console_->Message("newer_launcher", "a newer launcher (" + t +
                                              ") is published; launcher-cli does not replace launcher programs, "
                                              "the game is updated all the same");
    }
  }

 private:
  engine::ConsoleNotifier* console_;
  std::atomic<bool> streaming_{false};
  std::atomic<bool> playable_{false};
  std::mutex mutex_;  // guards localLauncher_
  std::string localLauncher_;
};

std::atomic<bool> g_stopSignal{false};

extern "C" void OnStopSignal(int) { g_stopSignal = true; }

struct CommandLine {
  std::string root;
  std::string stopFile;
  bool interactive = false;
  bool verbose = false;
  bool verify = false;
  bool repair = false;
  bool waitComplete = false;
  std::string statisticsHost;
  long retries = 5;
  long timeoutSeconds = 0;
  engine::ConsoleNotifier::Mode mode = engine::ConsoleNotifier::Mode::kText;
};

// 0 to go on; otherwise the exit status (after --help or --version, or a usage error).
int Parse(int argc, char** argv, CommandLine* cl, bool* stop) {
  *stop = false;
  cl->interactive = platform::IsTerminal(stdin);
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') return UsageError("unexpected argument '" + arg + "'");
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    const size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      hasValue = true;
    }
    auto take = [&](std::string* out) {
      if (hasValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    auto flag = [&]() { return !hasValue; };
    if (arg == "--root") {
      if (!take(&cl->root) || cl->root.empty()) return UsageError("--root needs a folder");
    } else if (arg == "--stop-file") {
      if (!take(&cl->stopFile) || cl->stopFile.empty()) return UsageError("--stop-file needs a file name");
    } else if (arg == "--statistics-host") {
      if (!take(&cl->statisticsHost) || cl->statisticsHost.empty()) return UsageError("--statistics-host needs a host name");
    } else if (arg == "--wait-complete" && flag()) {
      cl->waitComplete = true;
    } else if (arg == "--retries") {
      std::string v;
      if (!take(&v) || !ParseCount(v, 1000000, &cl->retries)) return UsageError("--retries takes a number (0 or more)");
    } else if (arg == "--timeout") {
      std::string v;
      if (!take(&v) || !ParseCount(v, 100000000, &cl->timeoutSeconds) || cl->timeoutSeconds == 0) {
        return UsageError("--timeout takes a number of seconds (1 or more)");
      }
    } else if (arg == "--non-interactive" && flag()) {
      cl->interactive = false;
    } else if (arg == "--interactive" && flag()) {
      cl->interactive = true;
    } else if (arg == "--verbose" && flag()) {
      cl->verbose = true;
    } else if (arg == "--verify" && flag()) {
      cl->verify = true;
    } else if (arg == "--repair" && flag()) {
      cl->repair = true;
    } else if (arg == "--quiet" && flag()) {
      cl->mode = engine::ConsoleNotifier::Mode::kQuiet;
    } else if (arg == "--json" && flag()) {
      cl->mode = engine::ConsoleNotifier::Mode::kJson;
    } else if ((arg == "--help" || arg == "-h") && flag()) {
      std::fputs(kUsage, stdout);
      *stop = true;
      return kExitDone;
    } else if (arg == "--version" && flag()) {
      std::printf("launcher-cli %s\n", platform::kSuiteVersion);
      *stop = true;
      return kExitDone;
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
  }
  if (cl->verify && cl->repair) return UsageError("--verify and --repair do not go together (--repair verifies first)");
  return kExitDone;
}

// Prints the outcome: a result line (or JSON event) on standard output, the cause on standard
// error. Returns status.
int Report(engine::ConsoleNotifier* console, const CommandLine& cl, int status, const std::string& summary,
           const std::string& error) {
  if (cl.mode == engine::ConsoleNotifier::Mode::kJson) {
    std::string line = platform::StringPrintf("{\"event\":\"result\",\"exit\":%d,\"summary\":%s", status,
                                              platform::JsonString(summary).c_str());
    if (!error.empty()) line += ",\"error\":" + platform::JsonString(error);
    std::printf("%s}\n", line.c_str());
  } else if (cl.mode == engine::ConsoleNotifier::Mode::kText && !summary.empty()) {
    std::printf("%s\n", summary.c_str());
  }
  std::fflush(stdout);
  if (!error.empty()) std::fprintf(stderr, "launcher-cli: %s\n", error.c_str());
  std::fflush(stderr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl;
  bool stop = false;
  const int parsed = Parse(argc, argv, &cl, &stop);
  if (parsed != kExitDone || stop) return parsed;

  platform::ConsolePrompter prompter(cl.interactive, stdin, stderr);
  platform::SetPrompter(&prompter);
  // A question answered so that the program ends (PatchNotFound's Cancel, an error prompt's No, the
  // disk-space warning's Cancel) leaves the update unfinished.
  platform::SetEndProcessHookForTesting([](int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "launcher-cli: the update was ended before the installation was current\n");
    std::fflush(stderr);
    std::_Exit(code != 0 ? code : kExitFailed);
  });

  engine::ConsoleNotifier::Options consoleOptions;
  consoleOptions.mode = cl.mode;
  consoleOptions.interactive = platform::IsTerminal(stdout);
  consoleOptions.verbose = cl.verbose;
  consoleOptions.columns = platform::TerminalColumns(stdout);
  engine::ConsoleNotifier console(stdout, consoleOptions);
  VersionWatch watch(&console);

  const std::string root = AbsoluteRoot(cl.root);
  // The engine works from the game root: a stop file named relative to where the program was
  // started is named in full before it moves there.
  if (!cl.stopFile.empty()) cl.stopFile = AbsoluteRoot(cl.stopFile);
  engine::Process process = root.empty() ? engine::Process() : engine::Process(root);
  const engine::LauncherSettings& settings = process.settings();
  if (!process.settingsLoaded()) {
    const std::string where = settings.root.empty() ? (root.empty() ? std::string(".") : root) : settings.root;
    return Report(&console, cl, kExitUsage, "",
                  "no " + platform::DisplayPath("launcher\\launcher.ini") + " under " + platform::DisplayPath(where) +
                      " (--root names the game's folder)");
  }
  var_container table;
  const std::string tablePath = platform::JoinPath(settings.root, "launcher\\launcher_table.xml");
  if (!table.LoadFromXml(tablePath)) {
    return Report(&console, cl, kExitFailed, "", "cannot read the string table " + platform::DisplayPath(tablePath));
  }
  SetLauncherTable(&table);
  SetLauncherTableLoaded(true);

  process.SetLauncherReplacement(false);
  process.SetKeepFetching(cl.waitComplete);
  if (!cl.statisticsHost.empty()) engine::SetStatisticsHost(cl.statisticsHost);
  process.SetDownloadAttemptLimit(static_cast<uint32_t>(cl.retries) + 1);

  if (cl.verify || cl.repair) {
    // The engine without its update thread: the check runs here and downloads through it.
    process.Connect(&watch);
    engine::InstallationCheck check(&process);
    engine::CheckReport report;
    std::string error;
    const bool ran = cl.repair ? check.Repair(&report, &error) : check.Verify(&report, &error);
    console.Finish();
    for (const auto& line : report.lines) {
      if (!line.sound || cl.verbose) console.Message(line.sound ? "checked" : "problem", line.text);
    }
    SetLauncherTable(nullptr);
    if (!ran) return Report(&console, cl, kExitFailed, "", error);
    const std::string summary = report.Summary(cl.repair);
    return Report(&console, cl, report.Sound() ? kExitDone : kExitFailed, summary,
                  report.Sound() ? std::string() : summary);
  }

  console.Message("root", "game root: " + platform::DisplayPath(settings.root));
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  if (!process.AttachWindow(&watch)) return Report(&console, cl, kExitUsage, "", "the installation is not configured");
  // Waits in slices so that a stop request is seen, as a window would see its close button.
  platform::Env* env = platform::GetEnv();
  const uint64_t started = env->TickMs();
  bool interrupted = false;
  bool timedOut = false;
  bool playableStop = false;
  while (!process.UpdateThreadEnded()) {
    if (!cl.waitComplete && !playableStop && watch.playable()) {
      // A streaming installation that may be played: this run ends here and keeps its state.
      playableStop = true;
      process.RequestStop();
      console.Finish();
    }
    if (!interrupted && !timedOut && !playableStop) {
      if (g_stopSignal || (!cl.stopFile.empty() && env->GetPathKind(cl.stopFile) != platform::PathKind::kNone)) {
        interrupted = true;
      } else if (cl.timeoutSeconds > 0 && env->TickMs() - started >= static_cast<uint64_t>(cl.timeoutSeconds) * 1000) {
        timedOut = true;
      }
      if (interrupted || timedOut) {
        process.RequestStop();
        console.Finish();
        console.Message("stop", interrupted ? "stop requested" : "time is up: stopping");
      }
    }
    env->SleepMs(20);
  }
  process.WaitForUpdateThread();
  process.SaveStreamingState();
  console.Finish();
  SetLauncherTable(nullptr);

  const std::string latest = process.patchInfo().latestGame();
  const bool current = process.outcome() == engine::RunOutcome::kFinished && process.installedGame() == latest;
  if (watch.playable() || process.packagesComplete() != true) {
    const uint64_t total = process.bytesTotal();
    const int percent = total == 0 ? 100 : static_cast<int>(process.bytesPresent() * 100.0 / total);
    if (current && process.packagesComplete()) {
      return Report(&console, cl, kExitDone,
                    "the installation is complete (game version " + process.installedGame() + ")", "");
    }
    if (playableStop && process.installedGame() == latest) {
      return Report(&console, cl, kExitDone,
                    platform::StringPrintf("the game may be started (game version %s, %d%% present); the next run "
                                           "fetches the rest",
                                           process.installedGame().c_str(), percent),
                    "");
    }
  }
  const std::string summary =
      current ? "the installation is current (game version " + process.installedGame() + ")"
              : "the installation is not current (game version " + process.installedGame() + ", latest " +
                    (latest.empty() ? std::string("unknown") : latest) + ")";
  if (current) return Report(&console, cl, kExitDone, summary, "");
  if (interrupted) return Report(&console, cl, kExitInterrupted, summary, "interrupted");
  if (timedOut) {
    std::string cause = process.lastDownloadFailure();
    return Report(&console, cl, kExitFailed, summary,
                  platform::StringPrintf("gave up after %ld s", cl.timeoutSeconds) +
                      (cause.empty() ? std::string() : "; last problem: " + cause));
  }
  std::string cause = process.lastError();
  if (cause.empty()) cause = "the update failed";
  return Report(&console, cl, kExitFailed, summary, cause);
}
