// The table bundle arrives from the network. Unpacks arbitrary bytes as a bundle into a game
// folder of its own and requires that nothing appears anywhere else: its record paths must stay
// inside the game folder, and its offsets and lengths must never make the reader go past the
// bundle (the sanitizers watch the reads).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/FileUtil.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "streaming/VDPK.h"

namespace {

class AnswerContinue : public platform::Prompter {
 public:
  platform::Answer Ask(const platform::Prompt& prompt) override {
    if (prompt.buttons == platform::Buttons::kYesNo) return platform::Answer::kYes;
    if (prompt.buttons == platform::Buttons::kRetryCancel) std::abort();  // the space is plenty
    return platform::DeclineAnswer(prompt.buttons);
  }
};

// Plenty of room, so the disk-space question never comes.
class RoomyEnv : public platform::EnvWrapper {
 public:
  RoomyEnv() : EnvWrapper(platform::GetEnv()) {}
  bool FreeDiskSpace(const std::string&, uint64_t* bytes) override {
    *bytes = UINT64_MAX / 2;
    return true;
  }
};

struct Setup {
  std::string top, game, bundle;
  Setup() {
    char pattern[] = "/tmp/bundle-fuzz-XXXXXX";
    top = mkdtemp(pattern);
    game = top + "/a/b/game";
    bundle = top + "/bundle.tb";
    static AnswerContinue prompter;
    platform::SetPrompter(&prompter);
    static RoomyEnv env;
    platform::SetEnvForTesting(&env);
  }
};

size_t CountBelow(const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  if (!platform::GetEnv()->ListDirectory(dir, &entries)) return 0;
  size_t n = entries.size();
  for (const auto& e : entries) {
    if (e.isDirectory) n += CountBelow(dir + "/" + e.name);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size > 65536) return 0;
  platform::MakeDirectories(setup.game);
  FILE* f = std::fopen(setup.bundle.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  streaming::SetGameRoot(setup.game);
  // Bundle records that would make large local files are skipped: they are valid, only slow.
  for (size_t at = 4; at + 120 <= size; at += 120) {
    const uint32_t packageSize = data[at + 52] | data[at + 53] << 8 | data[at + 54] << 16 | uint32_t(data[at + 55]) << 24;
    if (packageSize > (1u << 20)) return 0;
  }
  streaming::UnpackTableBundle(setup.bundle);
  // Outside the game folder: only the bundle and the folders leading to the game.
  if (CountBelow(setup.top) - CountBelow(setup.game) != 4) std::abort();
  DeleteTree(setup.game);
  platform::GetEnv()->RemoveDirectory(setup.game);
  return 0;
}
