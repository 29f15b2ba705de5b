// A small program that the start-up tests run both as the old launcher process and as the
// program that replaces it.
//   startup_test_child sleep MS   sleeps, then leaves "<own path>.ended" just before it exits
//   startup_test_child            leaves "<own path>.ran" (what a restarted launcher would be)
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Env.h"

namespace {
void Touch(const std::string& path) {
  platform::GetEnv()->OpenFile(path, platform::kWrite, platform::kShareRead, platform::Disposition::kCreateAlways);
}
}  // namespace

int main(int argc, char** argv) {
  platform::Env* env = platform::GetEnv();
  const std::string self = env->ModulePath();
  if (argc >= 3 && std::strcmp(argv[1], "sleep") == 0) {
    env->SleepMs(static_cast<uint32_t>(std::atoi(argv[2])));
    Touch(self + ".ended");
    return 0;
  }
  Touch(self + ".ran");
  return 0;
}
