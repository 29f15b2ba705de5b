#include "streaming/RunCheck.h"

#include <cstring>
#include <utility>

#include "streaming/Md5Lanes.h"

namespace streaming {

namespace {
uint64_t RecordBytes(const CPKEntry& e) { return static_cast<uint64_t>(e.storedSize) + e.tailSize; }
bool IsDirectory(const CPKEntry& e) { return (e.flags & CPK_ITEM_DIRECTORY) != 0; }
}  // namespace

RunCheck::RunCheck(std::vector<CPKEntry> entries) : entries_(std::move(entries)) {
  Md5Init(&md5_);
  // A run of one record has nothing to hash beside it: it is hashed while it arrives.
  if (entries_.size() > 1) lanes_ = Md5Lanes();
}

bool RunCheck::Advance(const uint8_t* bytes, uint64_t got) {
  return lanes_ > 1 ? CheckWhole(bytes, got, false) : AdvanceOneByOne(bytes, got);
}

bool RunCheck::Finish(const uint8_t* bytes, uint64_t got) {
  return lanes_ > 1 ? CheckWhole(bytes, got, true) : AdvanceOneByOne(bytes, got);
}

bool RunCheck::AdvanceOneByOne(const uint8_t* bytes, uint64_t got) {
  while (!failed_ && next_ < entries_.size()) {
    const CPKEntry& e = entries_[next_];
    const uint64_t size = RecordBytes(e);
    const bool directory = IsDirectory(e);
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

bool RunCheck::CheckWhole(const uint8_t* bytes, uint64_t got, bool now) {
  if (failed_) return false;
  // The records that are whole and not yet checked, up to a file record too short for a digest.
  size_t whole = next_;
  uint64_t end = start_;
  size_t files = 0;
  bool tooShort = false;
  for (; whole < entries_.size(); ++whole) {
    const CPKEntry& e = entries_[whole];
    if (!IsDirectory(e) && RecordBytes(e) < 16) {
      tooShort = true;
      break;
    }
    if (end + RecordBytes(e) > got) break;
    if (!IsDirectory(e)) ++files;
    end += RecordBytes(e);
  }
  // Too few to fill the lanes while more are on the way: they wait for the next bytes.
  if (!now && !tooShort && whole < entries_.size() && files < static_cast<size_t>(lanes_)) return true;
  jobs_.clear();
  uint64_t at = start_;
  for (size_t i = next_; i < whole; ++i) {
    const CPKEntry& e = entries_[i];
    if (!IsDirectory(e)) {
      jobs_.emplace_back();
      jobs_.back().data = bytes + at;
      jobs_.back().length = e.storedSize;
    }
    at += RecordBytes(e);
  }
  Md5Many(jobs_.data(), jobs_.size());
  // In order: the records before the first that fails pass.
  size_t job = 0;
  for (; next_ < whole; ++next_) {
    const CPKEntry& e = entries_[next_];
    const uint64_t size = RecordBytes(e);
    if (!IsDirectory(e) && std::memcmp(jobs_[job++].digest, bytes + start_ + size - 16, 16) != 0) {
      failed_ = true;
      return false;
    }
    start_ += size;
  }
  if (tooShort) failed_ = true;
  return !failed_;
}

}  // namespace streaming
