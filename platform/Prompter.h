// Everything the core shows to a person as a question or a message box goes through the one
// Prompter of the process: a message box on Windows, a terminal question (or a fixed policy) in the
// console programs, a script in tests. "The program ends at once" goes through EndProcessNow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

enum class Buttons { kOk, kOkCancel, kYesNo, kYesNoCancel, kRetryCancel, kAbortRetryIgnore };
enum class Icon { kNone, kExclamation, kError, kInformation, kQuestion };
enum class Answer { kOk, kCancel, kYes, kNo, kRetry, kAbort, kIgnore };

struct Prompt {
  std::string text;     // UTF-8, exactly as it would appear in the box
  std::string caption;  // UTF-8
  Buttons buttons = Buttons::kOk;
  Icon icon = Icon::kNone;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Shows the prompt and blocks the calling thread until it is answered. Thread-safe.
  virtual Answer Ask(const Prompt& prompt) = 0;
};

// The process's prompter; never null (the build's default until SetPrompter is called).
Prompter* GetPrompter();
// Installs a prompter (not owned); returns the previous one. nullptr restores the default.
Prompter* SetPrompter(Prompter* prompter);

// The answer that ends a wait without agreeing to anything: No, Cancel, Abort or OK.
Answer DeclineAnswer(Buttons buttons);
const char* AnswerName(Answer answer);
const char* ButtonsName(Buttons buttons);

// Ends the process at once, without clean-up (no destructors, no atexit handlers).
[[noreturn]] void EndProcessNow(int exitCode);
// Tests observe EndProcessNow through a hook that runs first; a hook that throws unwinds instead
// of ending the process. Returns the previous hook.
using EndProcessHook = std::function<void(int exitCode)>;
EndProcessHook SetEndProcessHookForTesting(EndProcessHook hook);

}  // namespace platform
