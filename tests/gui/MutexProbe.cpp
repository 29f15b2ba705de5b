// Tells another process's named mutex apart from none, for the window tests that watch a running
// launcher.exe from outside:
//   mutex_probe NAME    prints "held" and ends with status 0 when a mutex of that name exists,
//                       prints "free" and ends with status 1 when none does
// (it always prints: the Wine runner takes a program that ends silently with a failure for one
// whose Wine server went away, and runs it again).
#include <cstdio>

#include "platform/Env.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mutex_probe NAME\n");
    return 2;
  }
  const bool held = platform::GetEnv()->NamedMutexExists(argv[1]);
  std::printf("%s\n", held ? "held" : "free");
  return held ? 0 : 1;
}
