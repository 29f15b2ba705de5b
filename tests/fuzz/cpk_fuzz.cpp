// Packages arrive from the network. Opens arbitrary bytes as a package and, when it opens, lists
// every directory, builds every path, views every item raw and decompressed (in windows where the
// item is windowed), then changes the package and requires that it still opens.
//
// Input: one mode byte, then the file. Mode bit 0 set: the file's header and table are given in
// plain form and enciphered here (each entry on its own, where the plain header puts the table),
// so that mutations reach the fields instead of cipher blocks; clear: the bytes are the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "package/CPK.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "tests/fuzz/PackageInput.h"

namespace {

using fuzz_input::EncipherPlainPackage;
using fuzz_input::WriteFreshFile;

class AnswerContinue : public platform::Prompter {
 public:
  platform::Answer Ask(const platform::Prompt& prompt) override {
    return prompt.buttons == platform::Buttons::kYesNo ? platform::Answer::kYes
                                                       : platform::DeclineAnswer(prompt.buttons);
  }
};

void ViewEverything(CPK* cpk) {
  std::vector<uint32_t> directories{0};
  for (uint32_t i = 0; i < cpk->header().usedCount; ++i) {
    const CPKEntry e = cpk->entry(static_cast<int>(i));
    if (!IsLiveEntry(e)) continue;
    if (IsDirectoryEntry(e)) directories.push_back(e.key);
    if (cpk->FindIndex(e.key) < 0) __builtin_trap();  // every live key is found
    std::string path;
    cpk->GetFullPath(e.key, &path);
    for (bool raw : {true, false}) {
      uint64_t skip = 0;
      for (int window = 0; window < 4; ++window) {
        CPKFP* fp = cpk->OpenFP(static_cast<int>(i), static_cast<uint32_t>(skip), raw);
        if (!fp) break;
        // Touch the first and last byte of what the view says it holds.
        volatile uint8_t sink = 0;
        if (fp->available) sink = static_cast<uint8_t>(fp->data[0] ^ fp->data[fp->available - 1]);
        if (!raw && fp->fullSize && (fp->compressed || fp->fullSize <= fp->available)) {
          sink = static_cast<uint8_t>(sink ^ fp->output[0] ^ fp->output[fp->compressed ? fp->fullSize - 1 : 0]);
        }
        (void)sink;
        skip += fp->available;
        cpk->CloseFP(fp);
        if (skip >= static_cast<uint64_t>(e.storedSize) + e.tailSize) break;
      }
    }
  }
  for (uint32_t key : directories) {
    uint32_t n = 0;
    cpk->ListFiles(key, &n, nullptr);
    std::vector<uint32_t> keys(n + 1);
    cpk->ListFiles(key, &n, keys.data());
    n = 0;
    cpk->ListDirectories(key, &n, nullptr);
    keys.assign(n + 1, 0);
    cpk->ListDirectories(key, &n, keys.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AnswerContinue prompter;
  static const std::string path = [] {
    platform::SetPrompter(&prompter);
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/cpk_fuzz_" + std::to_string(getpid()) + ".cpk";
  }();
  if (size < 1) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) EncipherPlainPackage(&file);
  if (!WriteFreshFile(path, file)) return 0;
  // One object for every run, closed and opened again as the launcher reuses its packages (and
  // so that its arrays are not allocated anew each time).
  static CPK cpk;
  if (!cpk.Open(path, CPK::Access::kReadOnly)) return 0;
  // Compressed items are decompressed into a buffer of fullSize bytes; keep the harness's
  // memory bounded (the package store itself refuses nothing for being large).
  bool huge = false;
  for (uint32_t i = 0; i < cpk.header().usedCount; ++i) {
    if (cpk.entry(static_cast<int>(i)).fullSize > (16u << 20)) huge = true;
  }
  if (!huge) ViewEverything(&cpk);
  // Changes keep an accepted package acceptable.
  if (!cpk.Open(path)) __builtin_trap();
  uint32_t victim = 0;
  for (uint32_t i = 0; i < cpk.header().usedCount && victim == 0; ++i) {
    if (IsLiveEntry(cpk.entry(static_cast<int>(i)))) victim = cpk.entry(static_cast<int>(i)).key;
  }
  if (victim) cpk.DeleteItem(victim);
  cpk.AddDirectory("fuzz", 0);
  cpk.MakeDirectories("a\\b");
  if (!cpk.Open(path, CPK::Access::kReadOnly)) __builtin_trap();
  cpk.Close();
  return 0;
}
