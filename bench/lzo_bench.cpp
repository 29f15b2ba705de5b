// LZO1X decompression: RunCompression over the blocks of an lzop file against `lzop -d`.
//
// The data is about 1 GiB of real files (programs, libraries, text and data under /usr),
// compressed once with `lzop -F` (default level, no checksums, so that neither side spends time
// on checksums). Both contenders read the same compressed file from the page cache and write the
// decompressed bytes to /dev/null: lzop through its own block loop, this program through the
// platform file layer, one RunCompression request per lzop block (256 KiB of output each).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "package/FileUtil.h"
#include "platform/Env.h"

namespace {


// Reads an lzop file block by block.
class LzopReader {
 public:
  explicit LzopReader(std::unique_ptr<platform::File> file) : file_(std::move(file)) {}

  bool ReadHeader() {
    static const uint8_t kMagic[9] = {0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A};
    uint8_t magic[9];
    if (!Bytes(magic, 9) || std::memcmp(magic, kMagic, 9) != 0) return false;
    uint32_t version, unused, method, flags, nameLength;
    if (!Be(2, &version) || !Be(2, &unused)) return false;
    if (version >= 0x0940 && !Be(2, &unused)) return false;
    if (!Be(1, &method)) return false;
    if (version >= 0x0940 && !Be(1, &unused)) return false;
    if (!Be(4, &flags)) return false;
    if ((flags & kFilter) && !Be(4, &unused)) return false;
    if (!Be(4, &unused) || !Be(4, &unused)) return false;  // mode, mtime
    if (version >= 0x0940 && !Be(4, &unused)) return false;
    if (!Be(1, &nameLength) || !Skip(nameLength) || !Be(4, &unused)) return false;
    if (flags & kExtraField) {
      uint32_t extra;
      if (!Be(4, &extra) || !Skip(extra) || !Be(4, &unused)) return false;
    }
    flags_ = flags;
    return method >= 1 && method <= 3;  // the LZO1X methods
  }

  // Next block: false at the end marker or on a damaged file (*ok false).
  bool NextBlock(std::vector<uint8_t>* stored, uint32_t* fullSize, bool* ok) {
    *ok = false;
    uint32_t dst, src, unused;
    if (!Be(4, &dst)) return false;
    if (dst == 0) { *ok = true; return false; }
    if (!Be(4, &src) || dst > (64u << 20) || src > dst) return false;
    if ((flags_ & kAdler32D) && !Be(4, &unused)) return false;
    if ((flags_ & kCrc32D) && !Be(4, &unused)) return false;
    if (src < dst && (flags_ & kAdler32C) && !Be(4, &unused)) return false;
    if (src < dst && (flags_ & kCrc32C) && !Be(4, &unused)) return false;
    stored->resize(src);
    if (!Bytes(stored->data(), src)) return false;
    *fullSize = dst;
    *ok = true;
    return true;
  }

 private:
  static constexpr uint32_t kAdler32D = 0x1, kAdler32C = 0x2, kExtraField = 0x40, kCrc32D = 0x100,
                            kCrc32C = 0x200, kFilter = 0x800;
  bool Bytes(void* p, size_t n) {
    size_t got = 0;
    return file_->Read(p, n, &got) && got == n;
  }
  bool Be(int n, uint32_t* v) {
    uint8_t b[4];
    if (!Bytes(b, static_cast<size_t>(n))) return false;
    *v = 0;
    for (int i = 0; i < n; ++i) *v = (*v << 8) | b[i];
    return true;
  }
  bool Skip(uint32_t n) {
    std::vector<uint8_t> scratch(n);
    return n == 0 || Bytes(scratch.data(), n);
  }
  std::unique_ptr<platform::File> file_;
  uint32_t flags_ = 0;
};

// Decompresses the lzop file; writes the output to `out` and, when ctx is set, digests it.
bool Decompress(const std::string& path, platform::File* out, Md5Context* ctx, uint64_t* total) {
  auto file = platform::GetEnv()->OpenFile(path, platform::kRead, platform::kShareRead,
                                           platform::Disposition::kOpenExisting, platform::kFlagSequential);
  if (!file) return false;
  LzopReader reader(std::move(file));
  if (!reader.ReadHeader()) return false;
  std::vector<uint8_t> stored, output;
  uint32_t fullSize = 0;
  bool ok = false;
  *total = 0;
  while (reader.NextBlock(&stored, &fullSize, &ok)) {
    const uint8_t* data = stored.data();
    if (stored.size() < fullSize) {
      if (output.size() < fullSize) output.resize(fullSize);
      CompressionRequest r;
      r.method = 2;
      r.input = stored.data();
      r.inputSize = r.inputLength = static_cast<uint32_t>(stored.size());
      r.output = output.data();
      r.outputCapacity = fullSize;
      r.ok = 0;
      EnsureLzoReady();
      RunCompression(&r);
      if (!r.ok || r.outputLength != fullSize) return false;
      data = output.data();
    }
    size_t put = 0;
    if (!out->Write(data, fullSize, &put) || put != fullSize) return false;
    if (ctx) Md5Update(ctx, data, fullSize);
    *total += fullSize;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = bench::SizeFromArgs(argc, argv, 1024);
  platform::Env* env = platform::GetEnv();
  const std::string source = bench::ScratchPath("lzo-source.bin");
  const std::string packed = bench::ScratchPath("lzo-source.lzo");
  auto cleanup = [&] {
    env->DeleteFile(source);
    env->DeleteFile(packed);
  };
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
  auto devNull = env->OpenFile("/dev/null", platform::kWrite, platform::kShareRead | platform::kShareWrite,
                               platform::Disposition::kOpenExisting);
  if (!devNull) {
    cleanup();
    return 1;
  }
  // Check the in-process result against the original before timing anything.
  Md5Context ctx, fileCtx;
  uint8_t got[16], want[16];
  uint64_t total = 0;
  Md5Init(&ctx);
  if (!Decompress(packed, devNull.get(), &ctx, &total) || total != size || !Md5File(source, &fileCtx, want)) {
    std::fprintf(stderr, "in-process decompression failed\n");
    cleanup();
    return 1;
  }
  Md5Final(&ctx, got);
  if (std::memcmp(got, want, 16) != 0) {
    std::fprintf(stderr, "decompressed data differs from the original\n");
    cleanup();
    return 1;
  }
  const uint64_t packedSize = [&] {
    auto f = env->OpenFile(packed, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting);
    uint64_t s = 0;
    if (f) f->Size(&s);
    return s;
  }();
  env->DeleteFile(source);

  const int runs = 3;
  const double oursSeconds = bench::BestSeconds(runs, [&] {
    uint64_t n = 0;
    return Decompress(packed, devNull.get(), nullptr, &n) && n == size;
  });
  const double peerSeconds =
      bench::BestSeconds(runs, [&] { return bench::RunShell("lzop -d -c '" + packed + "' >/dev/null") == 0; });
  std::printf("compressed size %.1f MiB (%.1f%% of the original)\n", static_cast<double>(packedSize) / (1 << 20),
              100.0 * static_cast<double>(packedSize) / static_cast<double>(size));
  bench::Report("LZO1X decompression to /dev/null (best of 3, MB/s of output)", size,
                "RunCompression per block", oursSeconds, "lzop -d -c", peerSeconds);
  cleanup();
  return 0;
}
