// Package items carry LZO1X streams from outside. Feeds arbitrary streams to RunCompression with
// an output buffer of exactly the declared capacity, so that any write past it is caught.
// Input: 3 bytes of output capacity (little-endian, at most 256 KiB), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "package/FileUtil.h"
#include "platform/Prompter.h"

namespace {
class AnswerYes : public platform::Prompter {
 public:
  platform::Answer Ask(const platform::Prompt&) override { return platform::Answer::kYes; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AnswerYes prompter;
  static bool ready = [] {
    platform::SetPrompter(&prompter);
    EnsureLzoReady();
    return true;
  }();
  (void)ready;
  if (size < 3) return 0;
  const uint32_t capacity = (data[0] | (data[1] << 8) | (data[2] << 16)) & 0x3FFFF;
  std::vector<uint8_t> input(data + 3, data + size);  // exactly sized, so over-reads show too
  std::unique_ptr<uint8_t[]> output(new uint8_t[capacity ? capacity : 1]);
  CompressionRequest r;
  r.method = 2;
  r.input = input.empty() ? nullptr : input.data();
  r.inputSize = r.inputLength = static_cast<uint32_t>(input.size());
  r.output = capacity ? output.get() : nullptr;
  r.outputCapacity = capacity;
  r.ok = 0;
  RunCompression(&r);
  if (r.ok && r.outputLength > capacity) __builtin_trap();
  return 0;
}
