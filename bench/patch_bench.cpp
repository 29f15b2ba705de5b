// Patch application: a patch of 10,000 items merged into game packages that already hold more
// than 5000 entries each, against copying the same bytes with cp in the same run.
//
// The patch replaces half of the items of two packages and adds as many new ones; item sizes are
// spread between 1 and 48 KiB by default (about 24 KiB on average, so 10,000 items are about
// 240 MiB).
// "The same bytes" is the patch package file itself, which holds every item record once: cp
// copies it once into a fresh file, the merge writes each record once into the packages.
//
//   patch_bench [items [max-KiB]]   number of patch items (default 10000) and the largest item size
//                                    in KiB (default 48; sizes are spread from 1 KiB up to it)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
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

  const std::string copyTarget = root + "/copy.bin";
  const int runs = 3;
  double applySeconds = 1e30, copySeconds = 1e30;
  for (int r = 0; r < runs; ++r) {
    if (!reset()) return 1;
    env->SetCurrentDirectory(work);
    engine::PatchContext context;
    context.journalPath = "launcher\\patch.journal";
    engine::PatchApplier applier(context);
    const double start = bench::NowSeconds();
    if (!applier.Merge("launcher\\patch.cpk")) {
      std::fprintf(stderr, "merge failed\n");
      return 1;
    }
    const double elapsed = bench::NowSeconds() - start;
    env->SetCurrentDirectory(root);
    if (elapsed < applySeconds) applySeconds = elapsed;

    bench::RunShell("rm -f '" + copyTarget + "'");
    const double copyStart = bench::NowSeconds();
    if (bench::RunShell("cp '" + root + "/launcher/patch.cpk' '" + copyTarget + "'") != 0) return 1;
    const double copyElapsed = bench::NowSeconds() - copyStart;
    if (copyElapsed < copySeconds) copySeconds = copyElapsed;
  }

  std::printf("patch of %d items (%.1f MiB of item data) into 2 packages of %d entries each\n", 2 * perPackage,
              static_cast<double>(patchBytes) / (1 << 20), existing);
  std::printf("  apply: %.3f s, %.0f items/s\n", applySeconds, 2 * perPackage / applySeconds);
  bench::Report("patch file", patchFileBytes, "apply patch (merge)", applySeconds, "cp of the patch file", copySeconds);
  std::printf("  time ratio apply/cp: %.2f (goal: at most 2)\n", applySeconds / copySeconds);
  bench::RunShell("rm -rf '" + root + "'");
  return 0;
}
