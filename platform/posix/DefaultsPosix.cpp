#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/ConsolePrompter.h"

namespace platform {

// Native programs ask on the terminal when there is one and decline otherwise, so a program
// started without a terminal (a test, a service) never blocks on a question.
Prompter* DefaultPrompter() {
  static ConsolePrompter prompter(isatty(0) != 0);
  return &prompter;
}

std::string DisplayPath(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool IsTerminal(FILE* stream) { return isatty(fileno(stream)) != 0; }

int TerminalColumns(FILE* stream) {
  struct winsize size;
  if (!IsTerminal(stream) || ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void SetBinaryMode(FILE*) {}

}  // namespace platform
