/*
 * Keeps a replaceable process-wide prompter and a hook that runs before the process ends, and
 * turns button sets and answers into text or into the declining answer. A null prompter pointer
 * stands for the target's default, which is asked for on each lookup instead of being stored. The
 * pointer is atomic; the hook is a larger object, so it is swapped and copied under a mutex.
 */
#include "platform/Prompter.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace platform {

Prompter* DefaultPrompter();  // defined by the target

namespace {
std::atomic<Prompter*> g_prompter{nullptr};
std::mutex g_hookMutex;  // guards g_endHook
EndProcessHook g_endHook;
}  // namespace

Prompter* GetPrompter() {
  Prompter* p = g_prompter.load();
  return p ? p : DefaultPrompter();
}

Prompter* SetPrompter(Prompter* prompter) {
  Prompter* previous = g_prompter.exchange(prompter);
  return previous ? previous : DefaultPrompter();
}

// Cancel is preferred where the set offers it; kYesNo falls to No, kAbortRetryIgnore to Abort, and
// kOk has nothing but OK.
Answer DeclineAnswer(Buttons buttons) {
  switch (buttons) {
    case Buttons::kOk: return Answer::kOk;
    case Buttons::kOkCancel: return Answer::kCancel;
    case Buttons::kYesNo: return Answer::kNo;
    case Buttons::kYesNoCancel: return Answer::kCancel;
    case Buttons::kRetryCancel: return Answer::kCancel;
    case Buttons::kAbortRetryIgnore: return Answer::kAbort;
  }
  return Answer::kCancel;
}

const char* AnswerName(Answer answer) {
  switch (answer) {
    case Answer::kOk: return "OK";
    case Answer::kCancel: return "Cancel";
    case Answer::kYes: return "Yes";
    case Answer::kNo: return "No";
    case Answer::kRetry: return "Retry";
    case Answer::kAbort: return "Abort";
    case Answer::kIgnore: return "Ignore";
  }
  return "?";
}

const char* ButtonsName(Buttons buttons) {
  switch (buttons) {
    case Buttons::kOk: return "OK";
    case Buttons::kOkCancel: return "OK/Cancel";
    case Buttons::kYesNo: return "Yes/No";
    case Buttons::kYesNoCancel: return "Yes/No/Cancel";
    case Buttons::kRetryCancel: return "Retry/Cancel";
    case Buttons::kAbortRetryIgnore: return "Abort/Retry/Ignore";
  }
  return "?";
}

EndProcessHook SetEndProcessHookForTesting(EndProcessHook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  EndProcessHook previous = std::move(g_endHook);
  g_endHook = std::move(hook);
  return previous;
}

void EndProcessNow(int exitCode) {
  EndProcessHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    // Copied so the hook runs with the mutex released; a hook that installs another hook would
    // otherwise lock it twice.
    hook = g_endHook;
  }
  if (hook) hook(exitCode);  // may throw to unwind a test instead
  // Also reached when the hook returns normally. _Exit skips atexit handlers and static
  // destructors.
  std::_Exit(exitCode);
}

}  // namespace platform
