// Reading and decompressing every item of a package against `lzop -d` of the same data.
//
// About 1 GiB of real files (programs, libraries, text and data under /usr) is cut into items of
// 64 KiB to 1 MiB, each LZO1X-1 compressed into one package, as cpktool packs game data. The same
// bytes, as one file, are compressed once with lzop (LZO1X-1, no checksums). Both are read from the
// page cache: lzop decompresses to /dev/null; this program opens the package and views every item
// with OpenFP, which maps the record and decompresses it into a buffer; cpktool verify and extract
// read, digest and decompress on one thread per core (and on one thread). The item contents are
// checked against the source once before anything is timed. Contenders are measured in turn for
// several rounds (LAUNCHER_BENCH_ROUNDS, default 5), with medians, spread, cores used and the load
// average.
// An optional first argument (or LAUNCHER_BENCH_MIB) sets the data size in MiB.
#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchUtil.h"
#include "bench/Rounds.h"
#include "package/CPK.h"
#include "package/FileUtil.h"
#include "package/PackageOps.h"
#include "platform/Env.h"

namespace {


// Cuts the source into items of 64 KiB to 1 MiB and packs them (LZO1X-1 where it helps) into a
// new package, in 64 folders. Returns the item paths in source order.
bool BuildPackage(const std::string& source, const std::string& package, std::vector<std::string>* items) {
  platform::Env* env = platform::GetEnv();
  auto in = env->OpenFile(source, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!in || !in->Size(&size)) return false;
  env->DeleteFile(package);
  CPK cpk;
  if (!cpk.Create(package)) return false;
  cpk.BeginBatch();
  EnsureLzoReady();
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  std::mt19937 rng(7);
  std::string data, packed;
  for (uint64_t offset = 0; offset < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>((64u << 10) + rng() % (960u << 10), size - offset));
    data.resize(n);
    size_t got = 0;
    if (!in->ReadAt(offset, &data[0], n, &got) || got != n) return false;
    offset += n;
    packed.resize(n + n / 16 + 64 + 3);
    lzo_uint length = packed.size();
    lzo1x_1_compress(reinterpret_cast<const uint8_t*>(data.data()), n, reinterpret_cast<uint8_t*>(&packed[0]),
                     &length, work.data());
    const bool compressed = length < n;
    const std::string& stored = compressed ? packed.substr(0, length) : data;
    const std::string folder = "dir" + std::to_string(items->size() % 64);
    const std::string name = "item" + std::to_string(items->size()) + ".bin";
    const int64_t parent = cpk.AddDirectory(folder, 0);
    if (parent < 0) return false;
    CPKEntry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.flags = CPK_ITEM_USED;
    entry.method = compressed ? CPK_METHOD_LZO : CPK_METHOD_STORED;
    entry.storedSize = static_cast<uint32_t>(stored.size());
    entry.fullSize = static_cast<uint32_t>(n);
    entry.tailSize = static_cast<uint32_t>(name.size()) + kCpkTailExtra;
    const int j = cpk.AddItem(name, static_cast<uint32_t>(parent), entry);
    if (j < 0) return false;
    Md5Context md5;
    uint8_t digest[16];
    Md5Buffer(stored.data(), stored.size(), &md5, digest);
    std::string tail = name + std::string(42, '\0') + std::string(reinterpret_cast<const char*>(digest), 16);
    if (!cpk.WriteRecord(j, 0, stored.data(), stored.size()) ||
        !cpk.WriteRecord(j, stored.size(), tail.data(), tail.size()) || !cpk.CompleteAdd(j)) {
      return false;
    }
    items->push_back(folder + "\\" + name);
  }
  return cpk.EndBatch() && cpk.Close();
}

// Views and decompresses every item; feeds the contents to ctx (in source order) when given.
bool ReadAll(const std::string& package, const std::vector<std::string>& items, Md5Context* ctx, uint64_t* total) {
  CPK cpk;
  if (!cpk.Open(package, CPK::Access::kReadOnly)) return false;
  *total = 0;
  for (const std::string& item : items) {
    const int index = cpk.FindIndex(PathKey(item));
    if (index < 0) return false;
    CPKFP* fp = cpk.OpenFP(index, 0, false);
    if (!fp) return false;
    if (ctx) Md5Update(ctx, fp->output, fp->fullSize);
    *total += fp->fullSize;
    cpk.CloseFP(fp);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = bench::SizeFromArgs(argc, argv, 1024);
  platform::Env* env = platform::GetEnv();
  const std::string source = bench::ScratchPath("cpk-read-source.bin");
  const std::string packed = bench::ScratchPath("cpk-read-source.lzo");
  const std::string package = bench::ScratchPath("cpk-read.cpk");
  auto cleanup = [&] {
    env->DeleteFile(source);
    env->DeleteFile(packed);
    env->DeleteFile(package);
  };
  std::vector<std::string> items;
  if (!bench::WriteSystemFiles(source, size)) {
    std::fprintf(stderr, "cannot gather %llu bytes of data\n", static_cast<unsigned long long>(size));
    cleanup();
    return 1;
  }
  if (bench::RunShell("lzop -q -f -F -o '" + packed + "' '" + source + "'") != 0) {
    std::fprintf(stderr, "lzop failed (is lzop installed?)\n");
    cleanup();
    return 1;
  }
  if (!BuildPackage(source, package, &items)) {
    std::fprintf(stderr, "cannot build the package\n");
    cleanup();
    return 1;
  }
  // The package holds exactly the source, in order.
  Md5Context ctx, fileCtx;
  uint8_t got[16], want[16];
  uint64_t total = 0;
  Md5Init(&ctx);
  if (!ReadAll(package, items, &ctx, &total) || total != size || !Md5File(source, &fileCtx, want)) {
    std::fprintf(stderr, "reading the package failed\n");
    cleanup();
    return 1;
  }
  Md5Final(&ctx, got);
  if (std::memcmp(got, want, 16) != 0) {
    std::fprintf(stderr, "the package's items differ from the source\n");
    cleanup();
    return 1;
  }
  uint64_t packageSize = 0, lzoSize = 0;
  if (auto f = env->OpenFile(package, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting)) f->Size(&packageSize);
  if (auto f = env->OpenFile(packed, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting)) f->Size(&lzoSize);

  // Every contender once per round, in turn: a load that comes and goes falls on all of them alike.
  // cpktool verify (digest and decompression of every item) and extract (every item written to
  // a folder) decompress on one thread per core, and on one thread as before.
  const std::string extracted = bench::ScratchPath("cpk-read-extract");
  const char* roundsText = std::getenv("LAUNCHER_BENCH_ROUNDS");
  const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 5;
  packageops::Options options, single;
  single.threads = 1;
  std::string error;
  bench::Contender lzop("lzop -d (peer)"), ours("CPK OpenFP (map + decompress each item)"),
      verify("cpktool verify"), verifySingle("cpktool verify --threads 1"), extract("cpktool extract"),
      extractSingle("cpktool extract --threads 1");
  auto verifyWith = [&](const packageops::Options& o) {
    std::vector<std::string> faults;
    return packageops::VerifyPackage(package, o, &faults, &error) && faults.empty();
  };
  // Extraction writes 1 GiB: the previous one's files go (and reach the disk) before the clock starts.
  auto extractWith = [&](bench::Contender* c, const packageops::Options& o) {
    bench::RunShell("rm -rf '" + extracted + "' && sync");
    c->Measure([&] { return packageops::ExtractPackage(package, extracted, {}, o, &error); });
  };
  std::printf("cpk_read: %zu items, package %.1f MiB, lzop file %.1f MiB, %.1f MiB decompressed, %d rounds\n",
              items.size(), static_cast<double>(packageSize) / (1 << 20), static_cast<double>(lzoSize) / (1 << 20),
              static_cast<double>(size) / (1 << 20), rounds);
  bench::PrintMachine("before");
  for (int round = 0; round < rounds; ++round) {
    lzop.Measure([&] { return bench::RunShell("lzop -d -c -F '" + packed + "' > /dev/null") == 0; });
    ours.Measure([&] { return ReadAll(package, items, nullptr, &total); });
    verify.Measure([&] { return verifyWith(options); });
    extractWith(&extract, options);
    if (round < 3) {
      verifySingle.Measure([&] { return verifyWith(single); });
      extractWith(&extractSingle, single);
    }
  }
  bench::RunShell("rm -rf '" + extracted + "'");
  bench::PrintMachine("after");
  std::printf("  verify and extract use %u threads\n", packageops::ThreadCount(options));
  std::printf("  %-40s %7s   %-22s %10s %10s %10s %s\n", "", "median", "(spread, runs)", "", "MB/s", "items/s",
              "ratio");
  for (const bench::Contender* c : {&lzop, &ours, &verify, &extract, &verifySingle, &extractSingle}) {
    std::printf("  %s %10.1f %10.0f  %.2f\n", c->Summary().c_str(), bench::MBps(size, c->Median()),
                items.size() / c->Median(), lzop.Median() / c->Median());
  }
  std::printf("  round by round against lzop -d (median, range): verify %s, extract %s\n",
              bench::PairedRatio(lzop, verify).c_str(), bench::PairedRatio(lzop, extract).c_str());
  std::printf("  (ratio: throughput against lzop -d, from the medians; goal: verify and extract at least 2.0\n"
              "   with 4 or more cores)\n");
  cleanup();
  return 0;
}
