// The part of the launcher's start-up that needs no window: the command-line modes, the wait for
// a process handed over on the command line, and the replacement of an old launcher program by
// the running one (the receiving side of the self-update). All of it runs on the main thread
// before any window or other thread exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace shell {

// What start-up hands to the main window (SetStartMode).
struct StartParameters {
  bool hidden = false;  // every launcher window starts hidden; only the tray icon shows
  // While the windows stay hidden, the engine waits at most this long before it starts updating.
  uint32_t HiddenStartDelay = 300000;
};

constexpr uint32_t kDefaultHiddenStartDelayMs = 300000;
constexpr uint32_t kAfterProcessHiddenStartDelayMs = 30;

enum class StartMode {
  kVisible,             // no token, or three and more
  kHidden,              // exactly one token, "-s" (from the log-on starter)
  kHiddenAfterProcess,  // exactly one other token: a process id to wait for first
  kReplacement,         // exactly two tokens: old program path, old process id
};

struct StartPlan {
  StartMode mode = StartMode::kVisible;
  StartParameters parameters;
  std::string target;      // kReplacement: the program file to replace
  uint32_t processId = 0;  // kReplacement, kHiddenAfterProcess: the process to wait for
};

// The argument text of a whole command line as Windows programs receive it: the program name
// (up to the closing quote when it starts with one, else up to the first blank) and the blanks
// after it are skipped. " C:\My Game\launcher.exe,12" thus gives "C:\My Game\launcher.exe,12":
// the leading blank of the self-update command line makes the program name empty.
std::string ArgumentText(const std::string& commandLine);

// Splits the argument text (what follows the program name) at every comma. Empty tokens are
// dropped; no other character is special, so blanks and quotes stay inside the tokens.
std::vector<std::string> SplitStartArguments(const std::string& arguments);

// A process id token: its leading decimal digits. No leading digit, or a value that does not fit
// in 32 bits, gives 0 (which names no process).
uint32_t ParseProcessId(const std::string& token);

// The mode table: which mode the tokens ask for and the parameters it gives.
StartPlan PlanStart(const std::vector<std::string>& tokens);

// Waits without time limit until the process with this id has ended. Returns at once for an id
// that names no running process, for 0, and for the calling process itself (waiting for oneself
// would never end).
void WaitForProcessToEnd(uint32_t processId);

// How long copies over the old program may keep failing before the player is asked whether to
// go on trying; a copy is tried every kReplaceRetryMs.
constexpr uint32_t kReplaceRetryMs = 50;
constexpr uint32_t kReplacePatienceMs = 60000;

// Replaces the program file `target` with a copy of `source` once the process `oldProcessId`
// has ended, then starts `target` without arguments (a visible start). The copy is made as
// `target` + ".new" and then moved over `target`, so `target` is always either the old or the
// new program. A failing step is retried every kReplaceRetryMs; after kReplacePatienceMs of
// failures the error prompt asks whether to go on: Yes tries for another period, No ends the
// process at once (exit code 1) with the old program left in place. Returns whether the replaced
// program was started. Main thread; creates no window.
bool ReplaceProgram(const std::string& source, const std::string& target, uint32_t oldProcessId);

// Replacement mode: ReplaceProgram with the running program as the source.
bool RunReplacement(const StartPlan& plan);

enum class StartOutcome {
  kContinue,  // go on with the window start-up using the parameters
  kEnd,       // replacement mode ran; the process ends without creating a window
};

// The command-line step of start-up: splits the argument text, runs replacement mode, or waits
// for the handed-over process, and fills *parameters for the main window.
StartOutcome ProcessStartArguments(const std::string& arguments, StartParameters* parameters);

}  // namespace shell
