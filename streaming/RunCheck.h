// The digest check of a fetched run while its bytes arrive: each record's stored data is hashed
// as soon as it is in the buffer, and its digest compared as soon as its trailer is, so that the
// check costs no time after the transfer and a damaged record ends the transfer at once. The
// verdict is the same as checking every record with VDPK::VerifyRecordOf after the transfer.
#pragma once

#include <cstdint>
#include <vector>

#include "package/CPK.h"
#include "package/FileUtil.h"

namespace streaming {

class RunCheck {
 public:
  // The records of the run in server order (copies of their entries: only their sizes and flags
  // are looked at).
  explicit RunCheck(std::vector<CPKEntry> entries);

  // bytes[0, got) of the run have arrived; got never shrinks between calls. Hashes what is new.
  // False once a record's digest does not match (and from then on).
  bool Advance(const uint8_t* bytes, uint64_t got);
  // True when exactly total bytes arrived and every record passed.
  bool Passed(uint64_t total) const { return !failed_ && next_ == entries_.size() && start_ == total; }
  // The records that passed so far (the first ones of the run) and the bytes they take.
  size_t passedRecords() const { return next_; }
  uint64_t passedBytes() const { return start_; }

 private:
  std::vector<CPKEntry> entries_;
  size_t next_ = 0;        // the record being received
  uint64_t start_ = 0;     // its first byte in the run
  uint64_t hashed_ = 0;    // bytes of its stored data hashed so far
  bool failed_ = false;
  Md5Context md5_;
};

}  // namespace streaming
