// A read-only file held in memory, read through the File interface as the code under test reads a
// file it holds open. Header-only, so that the fuzz targets (which link no test support) use it too.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/Env.h"

namespace testing_support {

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

}  // namespace testing_support
