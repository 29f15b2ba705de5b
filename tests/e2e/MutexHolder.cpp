// Stands in for the running game client in the end-to-end tests: holds the named mutex
// "Orin_client" (or the one named) until its standard input reaches its end or a line arrives,
// then exits.
//   e2e_mutex_holder [NAME]
#include <cstdio>

#include "platform/Env.h"

#include <string>

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "Orin_client";
  std::unique_ptr<platform::NamedMutex> mutex = platform::GetEnv()->CreateNamedMutex(name);
  if (!mutex) {
    std::fprintf(stdout, "cannot create the mutex\n");
    return 1;
  }
  std::fprintf(stdout, "holding %s\n", name.c_str());
  std::fflush(stdout);
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) {
    // End of input: let go.
  }
  return 0;
}
