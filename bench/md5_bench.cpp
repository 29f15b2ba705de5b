// MD5 of a large file: Md5File (mapped views) against md5sum, on the same warm file.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "package/FileUtil.h"
#include "platform/Env.h"

int main(int argc, char** argv) {
  const uint64_t size = bench::SizeFromArgs(argc, argv, 1024);
  const std::string path = bench::ScratchPath("md5.bin");
  if (!bench::WriteRandomFile(path, size)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  // Both contenders read the file from the page cache: one untimed pass each first.
  std::string toolOutput;
  if (bench::RunShell("md5sum '" + path + "'", &toolOutput) != 0 || toolOutput.size() < 32) {
    std::fprintf(stderr, "md5sum failed\n");
    platform::GetEnv()->DeleteFile(path);
    return 1;
  }
  std::string ours;
  Md5Context ctx;
  uint8_t digest[16];
  if (!Md5File(path, &ctx, digest)) return 1;
  DigestToHex(digest, &ours);
  if (ours != toolOutput.substr(0, 32)) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", ours.c_str(), toolOutput.substr(0, 32).c_str());
    platform::GetEnv()->DeleteFile(path);
    return 1;
  }

  const int runs = 3;
  const double oursSeconds = bench::BestSeconds(runs, [&] { return Md5File(path, &ctx, digest); });
  const double peerSeconds =
      bench::BestSeconds(runs, [&] { return bench::RunShell("md5sum '" + path + "' >/dev/null") == 0; });
  bench::Report("MD5 of a file (best of 3, warm page cache)", size, "Md5File (mapped views)", oursSeconds,
                "md5sum", peerSeconds);
  platform::GetEnv()->DeleteFile(path);
  return 0;
}
