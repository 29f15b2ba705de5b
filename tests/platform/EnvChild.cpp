// A small program that the Env tests start: env_child OUTPUT SLEEP_MS [ARGS...]
// Sleeps, then writes its working directory and its arguments to OUTPUT, one per line.
#include <cstdlib>
#include <string>

#include "platform/Env.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  platform::Env* env = platform::GetEnv();
  env->SleepMs(static_cast<uint32_t>(std::atoi(argv[2])));
  std::string report = "cwd=" + env->CurrentDirectory() + "\n";
  for (int i = 1; i < argc; ++i) report += "arg=" + std::string(argv[i]) + "\n";
  auto out = env->OpenFile(argv[1], platform::kWrite, platform::kShareRead, platform::Disposition::kCreateAlways);
  if (!out) return 3;
  size_t put = 0;
  return out->Write(report.data(), report.size(), &put) && put == report.size() ? 0 : 4;
}
