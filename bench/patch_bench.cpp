// Patch application: a patch of 10,000 items merged into game packages that already hold more
// than 5000 entries each, against copying the same bytes with cp in the same run.
//
// The patch replaces half of the items of two packages and adds as many new ones; item sizes are
// spread between 1 and 48 KiB by default (about 24 KiB on average, so 10,000 items are about
// 240 MiB).
// "The same bytes" is the patch package file itself, which holds every item record once: cp
// copies it once into a fresh file, the merge writes each record once into the packages. Both are
// measured without flushes and with them (the merge as it runs in the launcher, flushing each
// package once; cp followed by sync of the copy), in turn for several rounds (LAUNCHER_BENCH_ROUNDS,
// default 5), with medians, spread, cores used and the load average. The merged packages are
// checked against the patch after every timed run, so a merge that skipped items cannot look fast.
//
//   patch_bench [items [max-KiB]]   number of patch items (default 10000) and the largest item size
//                                    in KiB (default 48; sizes are spread from 1 KiB up to it)
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "bench/Rounds.h"
#include "engine/PatchApply.h"
#include "package/CPK.h"
#include "package/FileUtil.h"
#include "platform/Env.h"

namespace {

struct Rng {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  uint64_t Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

std::string Bytes(Rng* rng, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng->Next();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

uint32_t EnsureDirectories(CPK* cpk, const std::string& path) {
  int64_t parent = 0;
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '\\') continue;
    parent = cpk->AddDirectory(path.substr(start, i - start), static_cast<uint32_t>(parent));
    if (parent < 0) std::exit(1);
    start = i + 1;
  }
  return static_cast<uint32_t>(parent);
}

// Adds stored items (path inside the package -> size) with random content.
void AddItems(CPK* cpk, const std::vector<std::pair<std::string, size_t>>& items, Rng* rng) {
  cpk->BeginBatch();
  for (const auto& item : items) {
    const uint32_t parent = EnsureDirectories(cpk, item.first);
    const std::string name = item.first.substr(item.first.rfind('\\') + 1);
    const std::string data = Bytes(rng, item.second);
    CPKEntry entry{};
    entry.flags = CPK_ITEM_USED;
    entry.method = CPK_METHOD_STORED;
    entry.storedSize = entry.fullSize = static_cast<uint32_t>(data.size());
    entry.tailSize = static_cast<uint32_t>(name.size()) + kCpkTailExtra;
    std::string record = data + name + std::string(2 + 40, '\0');
    Md5Context md5;
    uint8_t digest[16];
    Md5Buffer(data.data(), data.size(), &md5, digest);
    record.append(reinterpret_cast<const char*>(digest), 16);
    const int j = cpk->AddItem(name, parent, entry);
    if (j < 0 || !cpk->WriteRecord(j, 0, record.data(), record.size()) || !cpk->CompleteAdd(j)) {
      std::fprintf(stderr, "cannot add %s\n", item.first.c_str());
      std::exit(1);
    }
  }
  if (!cpk->EndBatch()) std::exit(1);
}

// Forwards everything but makes flushes and folder syncs no-ops.
class NoFlushFile : public platform::FileWrapper {
 public:
  using FileWrapper::FileWrapper;
  bool Flush() override { return true; }
  bool CopyFrom(platform::File* source, uint64_t from, uint64_t to, uint64_t n) override {
    auto* wrapped = dynamic_cast<NoFlushFile*>(source);
    return target()->CopyFrom(wrapped ? wrapped->target() : source, from, to, n);
  }
};

class NoFlushEnv : public platform::EnvWrapper {
 public:
  explicit NoFlushEnv(platform::Env* target) : EnvWrapper(target) {}
  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s, platform::Disposition d,
                                           unsigned f) override {
    auto file = target()->OpenFile(p, a, s, d, f);
    return file ? std::make_unique<NoFlushFile>(std::move(file)) : nullptr;
  }
  bool SyncDirectory(const std::string&) override { return true; }
};

std::string ItemName(int package, int i) {
  return "obj" + std::to_string(i % 50) + "\\p" + std::to_string(package) + "_item" + std::to_string(i) + ".dat";
}

}  // namespace

int main(int argc, char** argv) {
  const int patchItems = argc > 1 ? std::atoi(argv[1]) : 10000;
  const uint64_t maxItemBytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 48) * 1024;
  if (patchItems < 2 || maxItemBytes < 2048) {
    std::fprintf(stderr, "usage: patch_bench [items [max-KiB]]\n");
    return 2;
  }
  const int perPackage = patchItems / 2;            // patch items per package
  const int existing = perPackage > 5200 ? perPackage : 5200;  // entries already in each package
  platform::Env* env = platform::GetEnv();
  const std::string root = bench::ScratchPath("patch");
  const std::string base = root + "/base";
  platform::MakeDirectories(base + "/data");
  platform::MakeDirectories(root + "/launcher");

  Rng rng;
  auto size = [&rng, maxItemBytes]() { return static_cast<size_t>(1024 + rng.Next() % (maxItemBytes - 1024)); };
  // The installation: two packages of `existing` items.
  for (int p = 0; p < 2; ++p) {
    std::vector<std::pair<std::string, size_t>> items;
    for (int i = 0; i < existing; ++i) items.emplace_back(ItemName(p, i), size());
    CPK cpk;
    if (!cpk.Create(base + "/data/pack" + std::to_string(p) + ".cpk")) return 1;
    AddItems(&cpk, items, &rng);
  }
  // The patch: in each package, every other existing item replaced and as many new ones.
  uint64_t patchBytes = 0;
  {
    CPK patch;
    if (!patch.Create(root + "/launcher/patch.cpk")) return 1;
    std::vector<std::pair<std::string, size_t>> items;
    for (int p = 0; p < 2; ++p) {
      for (int k = 0; k < perPackage; ++k) {
        const int i = k % 2 == 0 ? k : existing + k;  // replace or add
        const size_t n = size();
        patchBytes += n;
        items.emplace_back("data\\pack" + std::to_string(p) + ".cpk\\" + ItemName(p, i), n);
      }
    }
    AddItems(&patch, items, &rng);
  }
  uint64_t patchFileBytes = 0;
  {
    auto f = env->OpenFile(root + "/launcher/patch.cpk", platform::kRead, platform::kShareRead,
                           platform::Disposition::kOpenExisting);
    f->Size(&patchFileBytes);
  }

  const std::string work = root + "/work";
  auto reset = [&]() {
    return bench::RunShell("rm -rf '" + work + "' && cp -r '" + base + "' '" + work + "' && cp -r '" + root +
                           "/launcher' '" + work + "/'") == 0;
  };
  // Warm the page cache for both contenders.
  if (!reset() || bench::RunShell("cat '" + root + "/launcher/patch.cpk' > /dev/null") != 0) return 1;

  // The merged packages must hold every patch item with its content: a merge that skipped items
  // must not look fast. Checked after every timed run (untimed).
  auto verify = [&](const std::string& dir) {
    CPK patch;
    if (!patch.Open(root + "/launcher/patch.cpk", CPK::Access::kReadOnly)) return false;
    CPK packages[2];
    for (int p = 0; p < 2; ++p) {
      if (!packages[p].Open(dir + "/data/pack" + std::to_string(p) + ".cpk", CPK::Access::kReadOnly)) return false;
      if (packages[p].header().liveCount < static_cast<uint32_t>(existing + perPackage / 2)) return false;
    }
    for (int p = 0; p < 2; ++p) {
      for (int k = 0; k < perPackage; ++k) {
        const int i = k % 2 == 0 ? k : existing + k;
        const std::string inner = ItemName(p, i);
        const int from = patch.FindIndex(PathKey("data\\pack" + std::to_string(p) + ".cpk\\" + inner));
        const int to = packages[p].FindIndex(PathKey(inner));
        if (from < 0 || to < 0) return false;
        CPKFP* a = patch.OpenFP(from, 0, true);
        CPKFP* b = packages[p].OpenFP(to, 0, true);
        const bool same = a && b && a->available == b->available && std::memcmp(a->data, b->data, a->available) == 0;
        if (a) patch.CloseFP(a);
        if (b) packages[p].CloseFP(b);
        if (!same) return false;
      }
    }
    return true;
  };
  // Flushes and folder syncs made no-ops, for the figure without durability.
  platform::Env* real = env;
  NoFlushEnv noFlush(real);

  const std::string copyTarget = root + "/copy.bin";
  const char* roundsText = std::getenv("LAUNCHER_BENCH_ROUNDS");
  const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 5;
  // [0] without flushes, [1] with; every contender once per round, in turn, each after the
  // previous one's dirty pages reached the disk.
  bench::Contender apply[2] = {bench::Contender("apply without flushes"), bench::Contender("apply with flushes")};
  bench::Contender copy[2] = {bench::Contender("cp of the patch file (peer)"),
                              bench::Contender("cp + sync of the patch file (peer)")};
  std::printf("patch of %d items (%.1f MiB of item data) into 2 packages of %d entries each; merged result checked; "
              "%d rounds\n",
              2 * perPackage, static_cast<double>(patchBytes) / (1 << 20), existing, rounds);
  bench::PrintMachine("before");
  for (int r = 0; r < rounds; ++r) {
    for (int durable = 0; durable < 2; ++durable) {
      if (!reset()) return 1;
      // Dirty pages of the setup reach the disk before the clock starts.
      bench::RunShell("sync");
      real->SetCurrentDirectory(work);
      platform::SetEnvForTesting(durable ? real : static_cast<platform::Env*>(&noFlush));
      {
        engine::PatchContext context;
        context.journalPath = "launcher\\patch.journal";
        engine::PatchApplier applier(context);
        apply[durable].Measure([&] { return applier.Merge("launcher\\patch.cpk"); });
      }
      platform::SetEnvForTesting(real);
      real->SetCurrentDirectory(root);
      if (!verify(work)) {
        std::fprintf(stderr, "the merged packages do not hold the patch's items\n");
        return 1;
      }

      bench::RunShell("rm -f '" + copyTarget + "' && sync");
      const std::string command = "cp '" + root + "/launcher/patch.cpk' '" + copyTarget + "'" +
                                  (durable ? " && sync '" + copyTarget + "'" : std::string());
      copy[durable].Measure([&] { return bench::RunShell(command) == 0; });
    }
  }
  bench::PrintMachine("after");
  std::printf("  %-40s %7s   %-22s %10s %10s %s\n", "", "median", "(spread, runs)", "", "items/s", "time ratio");
  for (int durable = 0; durable < 2; ++durable) {
    std::printf("  %s %10.0f\n", copy[durable].Summary().c_str(), 2 * perPackage / copy[durable].Median());
    std::printf("  %s %10.0f  %.2f\n", apply[durable].Summary().c_str(), 2 * perPackage / apply[durable].Median(),
                apply[durable].Median() / copy[durable].Median());
  }
  std::printf("  round by round, throughput against the peer (median, range): without flushes %s, with flushes %s\n",
              bench::PairedRatio(copy[0], apply[0]).c_str(), bench::PairedRatio(copy[1], apply[1]).c_str());
  std::printf("  (patch file %.1f MiB; time ratio: apply against its peer, from the medians; goal: at most 1.5)\n",
              static_cast<double>(patchFileBytes) / (1 << 20));
  bench::RunShell("rm -rf '" + root + "'");
  return 0;
}
