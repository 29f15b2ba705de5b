// Adding items to a package against `cp -r` of the same files.
//
// 10,000 files of 4-64 KiB (text-like data that LZO1X-1 roughly halves) in 100 folders, read
// from the page cache. Contenders, measured in turn for several rounds (LAUNCHER_BENCH_ROUNDS,
// default 5), with medians, spread, cores used and the load average:
//   - cp -r of the folder, and cp -r followed by sync -f of the copy's file system (cpktool
//     create makes its package durable before it takes its name);
//   - tar -cf of the folder (one archive from many files, as create makes);
//   - cpktool create (items LZO1X-1 compressed when that makes them smaller, on one thread per
//     core), with the time its final flush waited for the disk; on one thread; and with --store;
//   - the same files added one by one to a package, each add written at once (record, header and
//     the whole table), as a patch merges items into a game package.
// An optional first argument (or LAUNCHER_BENCH_ITEMS) sets the number of files.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "bench/Rounds.h"
#include "package/CPK.h"
#include "package/FileUtil.h"
#include "package/PackageOps.h"
#include "platform/Env.h"

namespace {

std::string Text(size_t n, std::mt19937* rng) {
  static const char* kWords[] = {"monster", "skill", "level", "map", "npc", "quest", "item", "=", "\r\n", " ",
                                 "0",       "1",     "2",     "3",   "4",   "5",     "6",    "7", "8",    "9"};
  std::string out;
  while (out.size() < n) {
    out += kWords[(*rng)() % 20];
    if ((*rng)() % 4 == 0) out += static_cast<char>('a' + (*rng)() % 26);
  }
  out.resize(n);
  return out;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  auto f = platform::GetEnv()->OpenFile(path, platform::kWrite, platform::kShareRead, platform::Disposition::kCreateAlways);
  size_t put = 0;
  return f && f->Write(bytes.data(), bytes.size(), &put) && put == bytes.size();
}

// Adds every file under the tree as an item of a new package, one committed add at a time.
bool AddOneByOne(const std::string& package, const std::string& root, const std::vector<std::string>& files) {
  CPK cpk;
  if (!cpk.Create(package)) return false;
  std::string data;
  for (const std::string& relative : files) {
    const size_t slash = relative.find('/');
    const int64_t parent = cpk.AddDirectory(relative.substr(0, slash), 0);
    if (parent < 0) return false;
    const std::string name = relative.substr(slash + 1);
    if (!ReadWholeFile(platform::JoinPath(root, relative), &data)) return false;
    CPKEntry source;
    std::memset(&source, 0, sizeof source);
    source.flags = CPK_ITEM_USED;
    source.method = CPK_METHOD_STORED;
    source.storedSize = source.fullSize = static_cast<uint32_t>(data.size());
    source.tailSize = static_cast<uint32_t>(name.size()) + kCpkTailExtra;
    const int j = cpk.AddItem(name, static_cast<uint32_t>(parent), source);
    if (j < 0) return false;
    Md5Context md5;
    std::string tail = name + std::string(42, '\0');
    uint8_t digest[16];
    Md5Buffer(data.data(), data.size(), &md5, digest);
    tail.append(reinterpret_cast<const char*>(digest), 16);
    if (!cpk.WriteRecord(j, 0, data.data(), data.size()) || !cpk.WriteRecord(j, data.size(), tail.data(), tail.size()) ||
        !cpk.CompleteAdd(j)) {
      return false;
    }
  }
  return cpk.Close();
}

}  // namespace

int main(int argc, char** argv) {
  const char* countText = argc > 1 ? argv[1] : std::getenv("LAUNCHER_BENCH_ITEMS");
  const int count = countText && std::atoi(countText) > 0 ? std::atoi(countText) : 10000;
  platform::Env* env = platform::GetEnv();
  const std::string root = bench::ScratchPath("cpk-add-src");
  const std::string copy = bench::ScratchPath("cpk-add-copy");
  const std::string package = bench::ScratchPath("cpk-add.cpk");
  auto cleanup = [&] {
    bench::RunShell("rm -rf '" + root + "' '" + copy + "'");
    env->DeleteFile(package);
  };

  // The files, written once.
  std::mt19937 rng(12345);
  std::vector<std::string> files;
  uint64_t bytes = 0;
  env->CreateDirectory(root);
  for (int i = 0; i < count; ++i) {
    const std::string folder = "dir" + std::to_string(i % 100);
    if (i < 100) env->CreateDirectory(platform::JoinPath(root, folder));
    const std::string relative = folder + "/file" + std::to_string(i) + ".dat";
    const size_t size = 4096 + rng() % (60 * 1024 + 1);
    if (!WriteFile(platform::JoinPath(root, relative), Text(size, &rng))) {
      std::fprintf(stderr, "cannot write the files\n");
      cleanup();
      return 1;
    }
    files.push_back(relative);
    bytes += size;
  }

  auto removeCopy = [&] { bench::RunShell("rm -rf '" + copy + "'"); };
  auto removePackage = [&] { env->DeleteFile(package); };
  const std::string tarball = bench::ScratchPath("cpk-add.tar");
  auto removeTar = [&] { env->DeleteFile(tarball); };
  const char* roundsText = std::getenv("LAUNCHER_BENCH_ROUNDS");
  const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 5;

  // Every contender once per round, in turn, each on a cold target and with the previous one's
  // dirty pages written out first: a load that comes and goes falls on all of them alike.
  std::string error;
  packageops::Options compress, store, single;
  store.store = true;
  single.threads = 1;
  packageops::RunStats stats;
  compress.stats = &stats;
  uint64_t packageSize = 0;
  bench::Contender cp("cp -r (peer)"), cpSync("cp -r + sync -f (peer)"), tar("tar -cf (peer)"),
      created("cpktool create"), flushed("  of which waiting for the disk (flush)"),
      createdSingle("cpktool create --threads 1"), stored("cpktool create --store"),
      oneByOne("one add at a time, header and table each");
  auto before = [&](const std::function<void()>& remove) {
    remove();
    bench::RunShell("sync");
  };
  std::printf("cpk_add: %d files, %.1f MiB, %d rounds\n", count, static_cast<double>(bytes) / (1 << 20), rounds);
  bench::PrintMachine("before");
  for (int round = 0; round < rounds; ++round) {
    before(removeCopy);
    cp.Measure([&] { return bench::RunShell("cp -r '" + root + "' '" + copy + "'") == 0; });
    before(removeCopy);
    cpSync.Measure([&] { return bench::RunShell("cp -r '" + root + "' '" + copy + "' && sync -f '" + copy + "'") == 0; });
    before(removeCopy);
    // The peer that does the same kind of work: one archive from many files.
    tar.Measure([&] { return bench::RunShell("tar -cf '" + tarball + "' -C '" + root + "' .") == 0; });
    before(removeTar);
    created.Measure([&] { return packageops::CreatePackage(package, root, compress, &error); });
    flushed.Add(stats.flushSeconds);
    if (auto f = env->OpenFile(package, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting)) {
      f->Size(&packageSize);
    }
    before(removePackage);
    createdSingle.Measure([&] { return packageops::CreatePackage(package, root, single, &error); });
    before(removePackage);
    stored.Measure([&] { return packageops::CreatePackage(package, root, store, &error); });
    before(removePackage);
    if (round == 0) {
      oneByOne.Measure([&] { return AddOneByOne(package, root, files); });
      before(removePackage);
    }
  }
  if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
  bench::PrintMachine("after");

  std::printf("  package with compression: %.1f MiB; create uses %u threads\n",
              static_cast<double>(packageSize) / (1 << 20), packageops::ThreadCount(compress));
  std::printf("  %-40s %7s   %-22s %10s %12s %s\n", "", "median", "(spread, runs)", "", "items/s", "ratio");
  for (const bench::Contender* c : {&cp, &cpSync, &tar, &created, &flushed, &createdSingle, &stored, &oneByOne}) {
    if (c == &flushed) {
      std::printf("  %s\n", c->Summary().substr(0, c->Summary().find(" runs)") + 6).c_str());
      continue;
    }
    std::printf("  %s %9.0f  %.2f\n", c->Summary().c_str(), count / c->Median(), cp.Median() / c->Median());
  }
  std::printf("  (ratio: throughput against cp -r, from the medians; higher is better; goal for cpktool create:\n"
              "   at least 1.0. cp -r leaves its copy in the page cache, create makes its package durable\n"
              "   before it takes its name)\n");
  std::printf("  round by round (median, range): create against cp -r %s, against cp -r + sync %s, against tar -cf %s\n",
              bench::PairedRatio(cp, created).c_str(), bench::PairedRatio(cpSync, created).c_str(),
              bench::PairedRatio(tar, created).c_str());
  std::printf("  cpktool create against tar -cf: %.2f, with --store: %.2f\n", tar.Median() / created.Median(),
              tar.Median() / stored.Median());
  std::printf("  cpktool create against cp -r + sync: %.2f, with --store: %.2f\n", cpSync.Median() / created.Median(),
              cpSync.Median() / stored.Median());
  std::printf("  cpktool create without its flush against cp -r: %.2f\n",
              cp.Median() / (created.Median() - flushed.Median()));
  cleanup();
  return 0;
}
