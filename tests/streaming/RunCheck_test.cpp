#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/CPK.h"
#include "package/FileUtil.h"
#include "streaming/Md5Lanes.h"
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

// Every check runs one record after another (each hashed while it arrives) and, where the
// processor has lanes, with records hashed side by side once enough of them are whole.
class RunCheckTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { lanes_ = streaming::SetMd5LanesForTesting(GetParam()); }
  void TearDown() override { streaming::SetMd5LanesForTesting(0); }
  int lanes_ = 1;
};

INSTANTIATE_TEST_SUITE_P(Lanes, RunCheckTest, testing::Values(1, 0));

TEST_P(RunCheckTest, AgreesWithTheWholeRecordCheckForAnyPieceSize) {
  const Sample run = MakeRun({5000, -1, 0, 64, 70000, 1, 55, 56, 57, 63, 65, 128, 9000, 3});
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

TEST_P(RunCheckTest, ADamagedRecordFailsByTheRunsEndAndTheRecordsBeforeItPass) {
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
      // One by one the record fails as soon as its trailer is there; side by side, once the
      // records hashed with it are whole too (here: the end of the run).
      EXPECT_LT(failedAt, static_cast<int64_t>((lanes_ > 1 ? run.bytes.size() : secondEnd) + step)) << c.what;
      EXPECT_EQ(1u, check.passedRecords()) << c.what;
      EXPECT_EQ(3070u, check.passedBytes()) << c.what;
      EXPECT_FALSE(check.Advance(run.bytes.data(), run.bytes.size()));
      EXPECT_FALSE(check.Passed(run.bytes.size()));
    }
  }
}

TEST_P(RunCheckTest, ARunCutShortKeepsItsWholeRecordsAndAFileRecordTooShortForADigestNeverPasses) {
  const Sample run = MakeRun({3000, 4000});
  RunCheck cut(run.entries);
  EXPECT_TRUE(cut.Advance(run.bytes.data(), run.bytes.size() - 1));
  // The transfer ends there: the whole record passes, the cut one does not.
  EXPECT_TRUE(cut.Finish(run.bytes.data(), run.bytes.size() - 1));
  EXPECT_EQ(1u, cut.passedRecords());
  EXPECT_EQ(3070u, cut.passedBytes());
  EXPECT_FALSE(cut.Passed(run.bytes.size()));

  CPKEntry tiny;
  std::memset(&tiny, 0, sizeof tiny);
  tiny.flags = CPK_ITEM_USED;
  tiny.tailSize = 10;
  for (const std::vector<CPKEntry>& entries : {std::vector<CPKEntry>{tiny}, {run.entries[0], tiny}}) {
    RunCheck check(entries);
    std::vector<uint8_t> bytes(run.bytes.begin(), run.bytes.begin() + 3070);
    bytes.resize(bytes.size() * (entries.size() - 1) + 10, 0);
    EXPECT_FALSE(check.Advance(bytes.data(), bytes.size()));
    EXPECT_FALSE(check.Passed(bytes.size()));
    EXPECT_EQ(entries.size() - 1, check.passedRecords());
  }
}

// The digests of messages hashed side by side are those of each message alone, for lengths
// around the block and padding edges and for lanes running out at different times.
TEST(Md5LanesTest, ManyMessagesGiveTheDigestsOfEachAlone) {
  const std::string data = testing_support::RandomBytes(300000, 99);
  const std::vector<std::vector<size_t>> sets = {
      {},
      {1000},
      {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128},
      {64 * 9, 64 * 3, 64 * 3, 64 * 20, 5, 64 * 7 + 1, 64 * 2, 64 * 2 + 63, 64 * 11, 64 * 3, 64, 0},
      {150000, 70000, 20000, 130, 140000, 64 * 100 + 17},
  };
  for (int lanes : {1, 4, 8}) {
    const int used = streaming::SetMd5LanesForTesting(lanes);
    for (const std::vector<size_t>& lengths : sets) {
      std::vector<streaming::Md5Job> jobs(lengths.size());
      size_t at = 0;
      for (size_t i = 0; i < lengths.size(); ++i) {
        at = (at + 7919 * i) % (data.size() - lengths[i]);
        jobs[i].data = reinterpret_cast<const uint8_t*>(data.data()) + at;
        jobs[i].length = lengths[i];
      }
      streaming::Md5Many(jobs.data(), jobs.size());
      for (const streaming::Md5Job& job : jobs) {
        uint8_t expected[16];
        Md5Context ctx;
        Md5Buffer(job.data, static_cast<size_t>(job.length), &ctx, expected);
        EXPECT_EQ(0, std::memcmp(expected, job.digest, 16)) << "lanes " << used << ", length " << job.length;
      }
    }
  }
  streaming::SetMd5LanesForTesting(0);
}
