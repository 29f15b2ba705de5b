#include "streaming/RunCheck.h"

#include <cstring>
#include <utility>

namespace streaming {

RunCheck::RunCheck(std::vector<CPKEntry> entries) : entries_(std::move(entries)) { Md5Init(&md5_); }

bool RunCheck::Advance(const uint8_t* bytes, uint64_t got) {
  while (!failed_ && next_ < entries_.size()) {
    const CPKEntry& e = entries_[next_];
    const uint64_t size = static_cast<uint64_t>(e.storedSize) + e.tailSize;
    const bool directory = (e.flags & CPK_ITEM_DIRECTORY) != 0;
    if (!directory) {
      if (size < 16) {
        failed_ = true;
        break;
      }
      const uint64_t storedEnd = start_ + e.storedSize;
      const uint64_t upTo = got < storedEnd ? got : storedEnd;
      if (upTo > start_ + hashed_) {
        Md5Update(&md5_, bytes + start_ + hashed_, static_cast<size_t>(upTo - start_ - hashed_));
        hashed_ = upTo - start_;
      }
    }
    if (got < start_ + size) break;
    if (!directory) {
      uint8_t digest[16];
      Md5Final(&md5_, digest);
      if (std::memcmp(digest, bytes + start_ + size - 16, 16) != 0) {
        failed_ = true;
        break;
      }
      Md5Init(&md5_);
    }
    start_ += size;
    hashed_ = 0;
    ++next_;
  }
  return !failed_;
}

}  // namespace streaming
