// Downloaded launcher programs are checked for data beside their signature before anything else
// looks at them. Runs the layout check over arbitrary bytes held in memory; an accepted image must
// start like a program image and must be refused again once one byte is added after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/CodeSignature.h"

namespace {
class MemoryFile : public platform::File {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
  bool Read(void*, size_t, size_t*) override { return false; }
  bool Write(const void*, size_t, size_t*) override { return false; }
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override {
    *got = 0;
    if (offset >= bytes_.size()) return true;
    *got = std::min<size_t>(n, bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, bytes_.data() + offset, *got);
    return true;
  }
  bool WriteAt(uint64_t, const void*, size_t, size_t*) override { return false; }
  bool Seek(uint64_t) override { return false; }
  bool Tell(uint64_t*) override { return false; }
  bool SetEnd() override { return false; }
  bool Size(uint64_t* size) override {
    *size = bytes_.size();
    return true;
  }
  bool Flush() override { return false; }
  std::unique_ptr<platform::FileMapping> MapReadOnly() override { return nullptr; }

 private:
  std::string bytes_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  MemoryFile file(bytes);
  std::string why;
  if (platform::SignatureIsLastInImage(&file, &why)) {
    if (size < 64 || data[0] != 'M' || data[1] != 'Z') __builtin_trap();
    MemoryFile longer(bytes + "\x01");
    if (platform::SignatureIsLastInImage(&longer, &why)) __builtin_trap();
  } else if (why.empty()) {
    __builtin_trap();
  }
  return 0;
}
