#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/CPK.h"
#include "package/FileUtil.h"
#include "streaming/RunCheck.h"
#include "streaming/VDPK.h"
#include "tests/support/TestSupport.h"

using streaming::RunCheck;

namespace {

// A run of records laid out as served: stored data, name tail, and the digest of the stored data
// as the tail's last 16 bytes. A directory record has a tail only.
struct Sample {
  std::vector<CPKEntry> entries;
  std::vector<uint8_t> bytes;
};

Sample MakeRun(const std::vector<int>& storedSizes) {
  Sample s;
  for (size_t i = 0; i < storedSizes.size(); ++i) {
    CPKEntry e;
    std::memset(&e, 0, sizeof e);
    e.flags = CPK_ITEM_USED;
    e.tailSize = 70;
    if (storedSizes[i] < 0) {
      e.flags |= CPK_ITEM_DIRECTORY;
    } else {
      e.storedSize = static_cast<uint32_t>(storedSizes[i]);
      e.fullSize = e.storedSize;
    }
    const std::string data = testing_support::RandomBytes(e.storedSize, static_cast<uint32_t>(i + 1));
    std::vector<uint8_t> record(data.begin(), data.end());
    record.resize(e.storedSize + e.tailSize, 'n');
    if (!(e.flags & CPK_ITEM_DIRECTORY)) {
      Md5Context ctx;
      Md5Buffer(data.data(), data.size(), &ctx, record.data() + record.size() - 16);
    }
    s.bytes.insert(s.bytes.end(), record.begin(), record.end());
    s.entries.push_back(e);
  }
  return s;
}

// Feeds the run in pieces of `step` bytes; returns the number of bytes after which the check
// first failed, or -1.
int64_t Feed(RunCheck* check, const std::vector<uint8_t>& bytes, size_t step) {
  for (size_t got = 0; got < bytes.size();) {
    got = std::min(bytes.size(), got + step);
    if (!check->Advance(bytes.data(), got)) return static_cast<int64_t>(got);
  }
  return -1;
}

}  // namespace

TEST(RunCheckTest, AgreesWithTheWholeRecordCheckForAnyPieceSize) {
  const Sample run = MakeRun({5000, -1, 0, 64, 70000, 1});
  for (size_t step : {size_t{1}, size_t{63}, size_t{64}, size_t{4096}, size_t{65536}, run.bytes.size()}) {
    RunCheck check(run.entries);
    EXPECT_EQ(-1, Feed(&check, run.bytes, step)) << step;
    EXPECT_TRUE(check.Passed(run.bytes.size())) << step;
    EXPECT_EQ(run.entries.size(), check.passedRecords());
    EXPECT_FALSE(check.Passed(run.bytes.size() + 1));
  }
  // Each record on its own passes the check the stored records go through.
  size_t at = 0;
  for (const CPKEntry& e : run.entries) {
    const uint32_t n = e.storedSize + e.tailSize;
    EXPECT_TRUE(streaming::VDPK::VerifyRecordOf(e, n, run.bytes.data() + at));
    at += n;
  }
}

TEST(RunCheckTest, ADamagedRecordFailsAsSoonAsItsTrailerArrivesAndTheRecordsBeforeItPass) {
  const Sample good = MakeRun({3000, 4000, 5000});
  const size_t secondEnd = 3000 + 70 + 4000 + 70;
  struct Case {
    size_t damaged;  // byte of the run to change
    const char* what;
  } cases[] = {{3070 + 10, "stored data"}, {secondEnd - 1, "digest"}};
  for (const Case& c : cases) {
    Sample run = good;
    run.bytes[c.damaged] ^= 0x20;
    for (size_t step : {size_t{1}, size_t{1000}}) {
      RunCheck check(run.entries);
      const int64_t failedAt = Feed(&check, run.bytes, step);
      EXPECT_GE(failedAt, static_cast<int64_t>(secondEnd)) << c.what;
      EXPECT_LT(failedAt, static_cast<int64_t>(secondEnd + step)) << c.what;
      EXPECT_EQ(1u, check.passedRecords()) << c.what;
      EXPECT_EQ(3070u, check.passedBytes()) << c.what;
      EXPECT_FALSE(check.Advance(run.bytes.data(), run.bytes.size()));
      EXPECT_FALSE(check.Passed(run.bytes.size()));
    }
  }
}

TEST(RunCheckTest, ARunCutShortOrAFileRecordTooShortForADigestNeverPasses) {
  const Sample run = MakeRun({3000, 4000});
  RunCheck cut(run.entries);
  EXPECT_TRUE(cut.Advance(run.bytes.data(), run.bytes.size() - 1));
  EXPECT_EQ(1u, cut.passedRecords());
  EXPECT_FALSE(cut.Passed(run.bytes.size()));

  CPKEntry tiny;
  std::memset(&tiny, 0, sizeof tiny);
  tiny.flags = CPK_ITEM_USED;
  tiny.tailSize = 10;
  RunCheck check({tiny});
  const std::vector<uint8_t> bytes(10, 0);
  EXPECT_FALSE(check.Advance(bytes.data(), bytes.size()));
  EXPECT_FALSE(check.Passed(bytes.size()));
}
