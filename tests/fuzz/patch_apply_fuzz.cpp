// Patch packages arrive from the network. Applies arbitrary bytes as a patch package to a small
// installation in a folder of its own and requires that nothing is ever written outside it; the
// sanitizers catch any read beyond what the package holds.
//
// Input: one mode byte, then the file. Mode bit 0 set: the file's header and table are given in
// plain form and enciphered here (each entry on its own, where the plain header puts the table),
// so that mutations reach the fields and the item paths instead of cipher blocks.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/PatchApply.h"
#include "package/CPK.h"
#include "package/FileUtil.h"
#include "package/PackageCipher.h"
#include "platform/Env.h"
#include "platform/Prompter.h"

namespace {

// Goes on after errors, skips files that cannot be made, gives up where a question would wait.
class AnswerContinue : public platform::Prompter {
 public:
  platform::Answer Ask(const platform::Prompt& prompt) override {
    if (prompt.buttons == platform::Buttons::kYesNo) return platform::Answer::kYes;
    if (prompt.buttons == platform::Buttons::kAbortRetryIgnore) return platform::Answer::kIgnore;
    return platform::DeclineAnswer(prompt.buttons);
  }
};

uint32_t U32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

void Encipher(std::string* file) {
  static PackageCipher cipher;
  if (file->size() < kCpkHeaderSize) return;
  const uint32_t tableOffset = U32(*file, 8);
  const uint32_t capacity = U32(*file, 32);
  for (uint64_t i = 0; i < capacity; ++i) {
    const uint64_t at = tableOffset + i * kCpkEntrySize;
    if (at + kCpkEntrySize > file->size()) break;
    cipher.Encipher(&(*file)[at], kCpkEntrySize, &(*file)[at], kCpkEntrySize);
  }
  cipher.Encipher(&(*file)[0], kCpkHeaderSize, &(*file)[0], kCpkHeaderSize);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::remove(path.c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// The names in a folder.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<platform::DirEntry> entries;
  platform::GetEnv()->ListDirectory(folder, &entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AnswerContinue prompter;
  // outer/middle/root: the installation is root; outer and middle must never gain anything.
  static const std::string outer = [] {
    platform::SetPrompter(&prompter);
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/patch_apply_fuzz_" + std::to_string(getpid());
  }();
  static const std::string middle = outer + "/middle";
  // The folders go when the fuzzer ends.
  static const struct Cleanup {
    ~Cleanup() { DeleteTree(outer); }
  } cleanup;
  static const std::string root = middle + "/root";
  if (size < 1) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) Encipher(&file);

  platform::Env* env = platform::GetEnv();
  DeleteTree(root);
  platform::MakeDirectories(root + "/launcher");
  platform::MakeDirectories(root + "/data");
  const std::string patch = root + "/launcher/patch.cpk";
  if (!WriteFile(patch, file)) return 0;
  {
    // Keep the harness's memory bounded: compressed items are decompressed whole.
    CPK check;
    if (!check.Open(patch, CPK::Access::kReadOnly)) return 0;
    for (uint32_t i = 0; i < check.header().usedCount; ++i) {
      if (check.entry(static_cast<int>(i)).fullSize > (16u << 20)) return 0;
    }
  }
  const std::string previous = env->CurrentDirectory();
  env->SetCurrentDirectory(root);
  std::atomic<bool> stop{false};
  engine::PatchContext context;
  context.stop = &stop;
  context.journalPath = "launcher\\patch.journal";
  {
    engine::PatchApplier applier(context);
    applier.Merge("launcher\\patch.cpk");
  }
  env->SetCurrentDirectory(previous);
  if (Names(outer) != std::vector<std::string>{"middle"} || Names(middle) != std::vector<std::string>{"root"}) {
    std::fprintf(stderr, "a patch wrote outside the game root\n");
    __builtin_trap();
  }
  return 0;
}
