// Digests of the records of fetched runs: messages hashed side by side in the processor's vector
// lanes (Md5Many) against one after another, on record sizes as the streaming benchmark makes
// them (16 KiB to 1 MiB), in runs of up to 2 MiB as a fetch worker checks them.
//
//   md5_lanes_bench [MiB]          (or LAUNCHER_BENCH_MIB)
//
// LAUNCHER_BENCH_RUN_MIB=n makes the runs up to n MiB long (many records each: the lanes' own
// speed).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "bench/BenchUtil.h"
#include "package/FileUtil.h"
#include "streaming/Md5Lanes.h"

int main(int argc, char** argv) {
  const uint64_t size = bench::SizeFromArgs(argc, argv, 512);
  std::vector<uint8_t> data(static_cast<size_t>(size));
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint8_t& byte : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<uint8_t>(x);
  }
  // The runs: neighbouring records up to 2 MiB, as the fetch workers claim them.
  std::vector<std::vector<streaming::Md5Job>> runs(1);
  uint32_t seed = 7;
  uint64_t inRun = 0;
  for (uint64_t at = 0; at < size;) {
    seed = seed * 1103515245u + 12345u;
    const uint64_t n = std::min<uint64_t>(16384 + (seed >> 8) % (1 << 20), size - at);
    static const char* runMiB = std::getenv("LAUNCHER_BENCH_RUN_MIB");
    static const uint64_t runBytes = runMiB && std::atoi(runMiB) > 0 ? std::atoi(runMiB) * 1048576ull : 0x200000;
    if (inRun + n > runBytes && !runs.back().empty()) {
      runs.emplace_back();
      inRun = 0;
    }
    streaming::Md5Job job;
    job.data = data.data() + at;
    job.length = n;
    runs.back().push_back(job);
    inRun += n;
    at += n;
  }
  // The digests must not depend on the lanes.
  std::vector<std::vector<streaming::Md5Job>> expected = runs;
  for (auto& run : expected) {
    for (streaming::Md5Job& job : run) {
      Md5Context ctx;
      Md5Buffer(job.data, static_cast<size_t>(job.length), &ctx, job.digest);
    }
  }
  auto hashAll = [&] {
    for (auto& run : runs) streaming::Md5Many(run.data(), run.size());
    for (size_t r = 0; r < runs.size(); ++r) {
      for (size_t i = 0; i < runs[r].size(); ++i) {
        if (std::memcmp(runs[r][i].digest, expected[r][i].digest, 16) != 0) return false;
      }
    }
    return true;
  };
  const int processor = streaming::SetMd5LanesForTesting(0);
  size_t records = 0;
  for (auto& run : runs) records += run.size();
  std::printf("%zu runs, %.1f records per run; the processor hashes %d messages side by side\n", runs.size(),
              static_cast<double>(records) / runs.size(), processor);
  double one = 0;
  for (int lanes : {1, 4, 8}) {
    if (lanes > processor) break;
    streaming::SetMd5LanesForTesting(lanes);
    const double s = bench::BestSeconds(3, hashAll);
    if (lanes == 1) one = s;
    std::printf("  %d lane%s: %.3f s, %.1f MB/s on one core (%.2fx)\n", lanes, lanes == 1 ? " " : "s", s,
                bench::MBps(size, s), one / s);
  }
  streaming::SetMd5LanesForTesting(0);
  return 0;
}
