// Adding items to a package against `cp -r` of the same files.
//
// 10,000 files of 4-64 KiB (text-like data that LZO1X-1 roughly halves) in 100 folders, read
// from the page cache. Contenders:
//   - cp -r of the folder, and cp -r followed by sync -f of the copy's file system (cpktool
//     create makes its package durable before it takes its name);
//   - cpktool create (items LZO1X-1 compressed when that makes them smaller), and with --store;
//   - the same files added one by one to a package, each add written at once (record, header and
//     the whole table), as a patch merges items into a game package.
// An optional first argument (or LAUNCHER_BENCH_ITEMS) sets the number of files.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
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

// Best time of `runs` calls of body, each after an untimed prepare.
template <typename Prepare, typename Body>
double Best(int runs, Prepare prepare, Body body) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    prepare();
    const double start = bench::NowSeconds();
    if (!body()) {
      std::fprintf(stderr, "benchmark step failed\n");
      std::exit(1);
    }
    best = std::min(best, bench::NowSeconds() - start);
  }
  return best;
}

void Line(const char* what, int items, uint64_t bytes, double seconds, double peerSeconds) {
  std::printf("  %-44s %8.3f s  %9.0f items/s  %8.1f MB/s  ratio %.2f\n", what, seconds, items / seconds,
              bench::MBps(bytes, seconds), peerSeconds / seconds);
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
  // Alternating rounds, the best of each contender: a machine whose load changes during the run
  // affects all alike.
  std::string error;
  packageops::Options compress, store;
  store.store = true;
  uint64_t packageSize = 0;
  const std::string tarball = bench::ScratchPath("cpk-add.tar");
  auto removeTar = [&] { env->DeleteFile(tarball); };
  double cp = 1e30, cpSync = 1e30, tar = 1e30, created = 1e30, stored = 1e30, oneByOne = 1e30;
  for (int round = 0; round < 3; ++round) {
    cp = std::min(cp, Best(1, removeCopy, [&] { return bench::RunShell("cp -r '" + root + "' '" + copy + "'") == 0; }));
    removeCopy();
    bench::RunShell("sync");
    cpSync = std::min(cpSync, Best(1, removeCopy, [&] {
      return bench::RunShell("cp -r '" + root + "' '" + copy + "' && sync -f '" + copy + "'") == 0;
    }));
    removeCopy();
    // The peer that does the same kind of work: one archive from many files.
    tar = std::min(tar, Best(1, removeTar, [&] { return bench::RunShell("tar -cf '" + tarball + "' -C '" + root + "' .") == 0; }));
    removeTar();
    created = std::min(created, Best(1, removePackage, [&] { return packageops::CreatePackage(package, root, compress, &error); }));
    if (auto f = env->OpenFile(package, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting)) {
      f->Size(&packageSize);
    }
    stored = std::min(stored, Best(1, removePackage, [&] { return packageops::CreatePackage(package, root, store, &error); }));
    if (round == 0) oneByOne = Best(1, removePackage, [&] { return AddOneByOne(package, root, files); });
  }
  if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());

  std::printf("cpk_add: %d files, %.1f MiB (package with compression: %.1f MiB)\n", count,
              static_cast<double>(bytes) / (1 << 20), static_cast<double>(packageSize) / (1 << 20));
  Line("cp -r (peer)", count, bytes, cp, cp);
  Line("cp -r + sync (peer)", count, bytes, cpSync, cp);
  Line("tar -cf (peer)", count, bytes, tar, cp);
  Line("cpktool create", count, bytes, created, cp);
  Line("cpktool create --store", count, bytes, stored, cp);
  Line("one add at a time, header and table each", count, bytes, oneByOne, cp);
  std::printf("  (ratio: throughput against cp -r; higher is better; goal for cpktool create: at least 1.0)\n");
  std::printf("  cpktool create against tar -cf: %.2f, with --store: %.2f\n", tar / created, tar / stored);
  std::printf("  cpktool create against cp -r + sync: %.2f, with --store: %.2f\n", cpSync / created, cpSync / stored);
  cleanup();
  return 0;
}
