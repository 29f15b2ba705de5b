// The digest check of a fetched run while its bytes arrive. A record's digest is compared as soon
// as the record is whole; where the processor hashes several messages side by side, the records
// that are whole wait until enough of them are there to fill its lanes (or the run has ended), and
// are then hashed together, which takes a fraction of the processor time of one after another. A
// damaged record ends the transfer no later than the run's end. The verdict is the same as
// checking every record with VDPK::VerifyRecordOf after the transfer.
#pragma once

#include <cstdint>
#include <vector>

#include "package/CPK.h"
#include "package/FileUtil.h"
#include "streaming/Md5Lanes.h"

namespace streaming {

class RunCheck {
 public:
  // The records of the run in server order (copies of their entries: only their sizes and flags
  // are looked at).
  explicit RunCheck(std::vector<CPKEntry> entries);

  // bytes[0, got) of the run have arrived; got never shrinks between calls. False once a
  // record's digest does not match (and from then on).
  bool Advance(const uint8_t* bytes, uint64_t got);
  // The transfer has ended with bytes[0, got): every record that is whole is checked now.
  bool Finish(const uint8_t* bytes, uint64_t got);
  // True when exactly total bytes arrived and every record passed.
  bool Passed(uint64_t total) const { return !failed_ && next_ == entries_.size() && start_ == total; }
  // The records that passed so far (the first ones of the run) and the bytes they take.
  size_t passedRecords() const { return next_; }
  uint64_t passedBytes() const { return start_; }

 private:
  bool AdvanceOneByOne(const uint8_t* bytes, uint64_t got);
  bool CheckWhole(const uint8_t* bytes, uint64_t got, bool now);

  std::vector<CPKEntry> entries_;
  size_t next_ = 0;        // the first record not yet passed
  uint64_t start_ = 0;     // its first byte in the run
  uint64_t hashed_ = 0;    // bytes of its stored data hashed so far (one by one)
  bool failed_ = false;
  int lanes_ = 1;          // messages hashed side by side; 1: each record while it arrives
  Md5Context md5_;
  std::vector<Md5Job> jobs_;  // the records hashed together (kept for the next group)
};

}  // namespace streaming
