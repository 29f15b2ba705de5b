#include <unistd.h>

#include "platform/ConsolePrompter.h"

namespace platform {

// Native programs ask on the terminal when there is one and decline otherwise, so a program
// started without a terminal (a test, a service) never blocks on a question.
Prompter* DefaultPrompter() {
  static ConsolePrompter prompter(isatty(0) != 0);
  return &prompter;
}

}  // namespace platform
