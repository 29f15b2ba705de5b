// MD5 digests of several messages side by side. One message can only be hashed one block after
// another, and that is what bounds the digest check of fetched records on one processor core; but
// the records of a fetched run are independent messages, and a vector unit keeps MD5's four state
// words for four (SSE2) or eight (AVX2) of them at once, so that one pass of the block function
// serves every message in it. The results are those of Md5Buffer on each message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace streaming {

struct Md5Job {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  uint8_t digest[16] = {};
};

// The MD5 of every job's bytes, into its digest.
void Md5Many(Md5Job* jobs, size_t count);

// How many messages this processor hashes side by side: 8, 4, or 1 without a vector unit for it.
int Md5Lanes();

// Tests and benchmarks: at most this many lanes from now on (1: one message after another);
// 0 restores what the processor offers. Returns the lanes now in use.
int SetMd5LanesForTesting(int lanes);

}  // namespace streaming
