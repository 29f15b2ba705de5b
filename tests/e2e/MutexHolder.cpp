// Stands in for the running game client in the end-to-end tests: holds the named mutex
// "Orin_client" until its standard input reaches its end or a line arrives, then exits.
//   e2e_mutex_holder
#include <cstdio>

#include "platform/Env.h"

int main() {
  std::unique_ptr<platform::NamedMutex> mutex = platform::GetEnv()->CreateNamedMutex("Orin_client");
  if (!mutex) {
    std::fprintf(stdout, "cannot create the mutex\n");
    return 1;
  }
  std::fprintf(stdout, "holding Orin_client\n");
  std::fflush(stdout);
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) {
    // End of input: let go.
  }
  return 0;
}
