// Reading a patch information document of many sections: the time to count the patch chain and
// to select every patch of it, for documents of doubling size. The sections are listed in the
// reverse order of the chain (the worst case for a search from the first section), so a reader
// that searched the document for every step would take time that grows with the square of its
// size; the ratio column shows how the time grows when the document doubles (2.0: linear). The
// largest document (eight times the smallest) stays under the size limit of profile files.
//
//   patchinfo_bench [sections]    the smallest document (default 25000 sections)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchUtil.h"
#include "engine/PatchInfo.h"
#include "platform/Env.h"
#include "platform/Notifier.h"
#include "platform/Text.h"

namespace {

class NullNotifier : public platform::Notifier {
 public:
  void Post(uint32_t, uint32_t, int32_t) override {}
  void PostText(uint32_t, const std::string&, int32_t) override {}
  void SendText(uint32_t, const std::string&) override {}
};

bool WriteDocument(const std::string& path, int sections) {
  std::string text = platform::StringPrintf("[version]\r\nlatest_launch=L1\r\nlatest_game=v%d\r\n", sections);
  for (int n = 0; n < sections; ++n) {
    const int from = sections - 1 - n;
    text += platform::StringPrintf(
        "[patch_%d]\r\nfrom=v%d\r\nto=v%d\r\nurl=http://u/%d.cpk\r\n", n, from, from + 1, from);
  }
  auto file = platform::GetEnv()->OpenFile(path, platform::kWrite, platform::kShareRead,
                                           platform::Disposition::kCreateAlways);
  size_t put = 0;
  return file && file->Write(text.data(), text.size(), &put) && put == text.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int smallest = argc > 1 ? std::atoi(argv[1]) : 25000;
  if (smallest <= 0) {
    std::fprintf(stderr, "usage: patchinfo_bench [sections]\n");
    return 2;
  }
  const std::string path = bench::ScratchPath("patchinfo.ini");
  NullNotifier notifier;
  std::printf("%10s %12s %12s %8s\n", "sections", "count (s)", "walk (s)", "ratio");
  double previous = 0;
  for (int sections = smallest; sections <= smallest * 8; sections *= 2) {
    if (!WriteDocument(path, sections)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    // Counting reads and indexes the document; walking selects every patch of the chain, as a
    // run that installs them all does.
    engine::PatchInfo info(path);
    const double start = bench::NowSeconds();
    const int count = info.CountPatches("v0");
    const double counted = bench::NowSeconds();
    int selected = 0;
    for (int v = 0; info.SelectNextPatch(platform::StringPrintf("v%d", v), &notifier) == 1; ++v) ++selected;
    const double walked = bench::NowSeconds();
    if (count != sections || selected != sections) {
      std::fprintf(stderr, "wrong chain: %d counted, %d selected of %d\n", count, selected, sections);
      return 1;
    }
    const double total = walked - start;
    std::printf("%10d %12.3f %12.3f %8.2f\n", sections, counted - start, walked - counted,
                previous > 0 ? total / previous : 0.0);
    previous = total;
  }
  platform::GetEnv()->DeleteFile(path);
  return 0;
}
