// A prompter for console programs: asks on the terminal, or, when nobody can answer, prints the
// prompt and answers it with the choice that ends the wait (No, Cancel, Abort, OK).
#pragma once

#include <cstdio>
#include <mutex>

#include "platform/Prompter.h"

namespace platform {

class ConsolePrompter : public Prompter {
 public:
  // interactive: read answers from `in`; otherwise decline every prompt.
  ConsolePrompter(bool interactive, FILE* in = stdin, FILE* out = stderr);
  Answer Ask(const Prompt& prompt) override;

 private:
  std::mutex mutex_;  // one prompt at a time on the terminal
  bool interactive_;
  FILE* in_;
  FILE* out_;
};

}  // namespace platform
