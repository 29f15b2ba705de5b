#include "package/FileUtil.h"

#include <lzo/lzo1x.h>

#include <atomic>
#include <cinttypes>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Env.h"
#include "platform/Prompter.h"
#include "platform/Text.h"
#include "text/ErrorPrompt.h"

// --- decompression -----------------------------------------------------------------------------

void EnsureLzoReady() {
  // The result is not kept: a failed initialisation is reported once and decompression then
  // fails request by request.
  static std::once_flag once;
  std::call_once(once, [] {
    if (lzo_init() != LZO_E_OK) {
      platform::SetLastError(0);  // not a system error; show no stale system text
      ShowErrorPrompt("Lzo init failed");
    }
  });
}

void RunCompression(CompressionRequest* request) {
  if (request->method == 1) {
    // Stored items are used in place by the caller.
    request->outputLength = request->inputLength;
    request->ok = 1;
    return;
  }
  if (request->method != 2 || request->direction != 0) return;

  int code = LZO_E_ERROR;
  lzo_uint produced = request->outputCapacity;
  if ((request->input != nullptr || request->inputLength == 0) &&
      (request->output != nullptr || request->outputCapacity == 0)) {
    // The safe decompressor checks every input read and output write against the two lengths, so
    // a hostile stream ends in an error code instead of a write past outputCapacity.
    // An empty input or output may come without a buffer; the decompressor still does pointer
    // arithmetic on what it is given, so it always gets a real (if empty) one.
    static const unsigned char kNoInput[1] = {0};
    unsigned char noOutput[1];
    const unsigned char* input = request->input != nullptr ? request->input : kNoInput;
    unsigned char* output = request->output != nullptr ? request->output : noOutput;
    code = lzo1x_decompress_safe(input, request->inputLength, output, &produced, nullptr);
  }
  if (code == LZO_E_OK) {
    request->outputLength = static_cast<uint32_t>(produced);
    request->ok = 1;
    return;
  }
  request->ok = 0;
  platform::SetLastError(0);
  ShowErrorPrompt("MiniLzo decompression failed: %d\n", code);
}

// --- digests of files --------------------------------------------------------------------------

uint64_t Md5FileViewBytes() {
  const uint64_t granularity = platform::GetEnv()->AllocationGranularity();
  if (granularity == 0 || granularity > 0x8000000) return granularity ? granularity : 0x8000000;
  return (0x8000000 / granularity) * granularity;
}

namespace {

// Touches every page of a freshly mapped view from a second thread, ahead of the digest. The
// first access to each page of a new mapping costs a page fault (and, in virtual machines, a
// shadow page-table fill) that is far slower than hashing the page; taken on another core, that
// cost overlaps the hashing instead of adding to it. Small views and single-core machines go
// without. The thread is joined before the view is unmapped.
class ViewPrefaulter {
 public:
  ViewPrefaulter(const uint8_t* data, size_t size) {
    static const unsigned cores = std::thread::hardware_concurrency();
    if (size < kMinimumBytes || cores < 2) return;
    try {
      thread_ = std::thread([this, data, size] {
        const volatile uint8_t* p = data;
        unsigned sum = 0;
        for (size_t offset = 0; offset < size; offset += kPageStep) {
          if ((offset & (kCheckEvery - 1)) == 0 && stop_.load(std::memory_order_relaxed)) break;
          sum += p[offset];
        }
        sink_ = sum;
      });
    } catch (const std::system_error&) {
      // No thread to spare: the digest takes the page faults itself.
    }
  }
  ~ViewPrefaulter() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kMinimumBytes = 8u << 20;
  static constexpr size_t kPageStep = 4096;
  static constexpr size_t kCheckEvery = 1u << 20;
  std::atomic<bool> stop_{false};
  unsigned sink_ = 0;
  std::thread thread_;
};

}  // namespace

bool Md5File(const std::string& path, Md5Context* ctx, uint8_t digest[16]) {
  return Md5FileInViews(path, Md5FileViewBytes(), ctx, digest);
}

bool Md5FileInViews(const std::string& path, uint64_t viewBytes, Md5Context* ctx, uint8_t digest[16]) {
  if (path.empty() || viewBytes == 0) return false;
  // The views are read front to back once, so the sequential hint is the one that helps the
  // system's read-ahead.
  std::unique_ptr<platform::File> file = platform::GetEnv()->OpenFile(
      path, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting,
      platform::kFlagSequential);
  if (!file) return false;
  // An empty file cannot be mapped and so has no digest.
  std::unique_ptr<platform::FileMapping> mapping = file->MapReadOnly();
  if (!mapping) return false;
  const uint64_t size = mapping->size();
  Md5Init(ctx);
  for (uint64_t offset = 0; offset < size;) {
    const uint64_t length = size - offset < viewBytes ? size - offset : viewBytes;
    std::unique_ptr<platform::MappedView> view = mapping->MapView(offset, static_cast<size_t>(length));
    if (!view || view->size() != length) return false;
    {
      ViewPrefaulter prefaulter(view->data(), static_cast<size_t>(length));
      Md5Update(ctx, view->data(), static_cast<size_t>(length));
    }
    offset += length;
  }
  Md5Final(ctx, digest);
  return true;
}

// --- file helpers --------------------------------------------------------------------------------

bool FileExists(const std::string& path) {
  return !path.empty() && platform::GetEnv()->GetPathKind(path) == platform::PathKind::kFile;
}

bool PathExistsA(const std::string& path) {
  return !path.empty() && platform::GetEnv()->GetPathKind(path) != platform::PathKind::kNone;
}

uint32_t GetFileLength(const std::string& path) {
  std::unique_ptr<platform::File> file = platform::GetEnv()->OpenFile(
      path, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!file || !file->Size(&size)) return 0;
  return static_cast<uint32_t>(size);
}

bool ReadExact(platform::File* file, void* buffer, size_t n) {
  size_t got = 0;
  const bool ok = file->Read(buffer, n, &got);
  if (got < n) {
    ShowErrorPrompt("CE_CANNOT_READ_DISC_FILE");
    return false;
  }
  return ok;
}

namespace {

// Opens the file and reads its size; prompts and returns null on failure.
std::unique_ptr<platform::File> OpenForWholeRead(const std::string& path, uint64_t* size) {
  std::unique_ptr<platform::File> file = platform::GetEnv()->OpenFile(
      path, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting,
      platform::kFlagSequential);
  if (!file) {
    ShowErrorPrompt("Couldn't open file : %s", path.c_str());
    return nullptr;
  }
  if (!file->Size(size)) {
    ShowErrorPrompt("Couldn't get file size : %s", path.c_str());
    return nullptr;
  }
  return file;
}

bool ReadAll(platform::File* file, const std::string& path, void* buffer, uint64_t size) {
  size_t got = 0;
  if (size != 0 && (!file->Read(buffer, static_cast<size_t>(size), &got) || got != size)) {
    ShowErrorPrompt("Couldn't read file : %s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, void* buffer, size_t capacity) {
  uint64_t size = 0;
  std::unique_ptr<platform::File> file = OpenForWholeRead(path, &size);
  if (!file) return false;
  if (size > capacity) {
    // The caller's buffer was sized for a smaller file; reading it all would overrun the buffer.
    platform::SetLastError(0);
    ShowErrorPrompt("Couldn't read file : %s", path.c_str());
    return false;
  }
  return ReadAll(file.get(), path, buffer, size);
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  uint64_t size = 0;
  std::unique_ptr<platform::File> file = OpenForWholeRead(path, &size);
  if (!file) return false;
  if (size > bytes->max_size() || size > SIZE_MAX / 2) {
    platform::SetLastError(0);
    ShowErrorPrompt("Couldn't read file : %s", path.c_str());
    return false;
  }
  std::string data(static_cast<size_t>(size), '\0');
  if (!ReadAll(file.get(), path, size ? &data[0] : nullptr, size)) return false;
  bytes->swap(data);
  return true;
}

uint64_t GetFreeDiskSpace() {
  uint64_t bytes = 0;
  if (!platform::GetEnv()->FreeDiskSpace("", &bytes)) return 0;
  return bytes;
}

namespace {

// EnsureFreeSpace that also tells whether the user was asked.
bool WaitForFreeSpace(uint64_t bytesNeeded, bool* asked) {
  *asked = false;
  platform::Prompt prompt;
  prompt.text = platform::StringPrintf("%s %" PRIu64 " byte, %s", "磁盘空间不足", bytesNeeded,
                                       "建议先释放一部分空间");
  prompt.caption = "警告";
  prompt.buttons = platform::Buttons::kRetryCancel;
  prompt.icon = platform::Icon::kNone;
  while (GetFreeDiskSpace() < bytesNeeded) {
    *asked = true;
    if (platform::GetPrompter()->Ask(prompt) != platform::Answer::kRetry) return false;
  }
  return true;
}

}  // namespace

bool EnsureFreeSpace(uint64_t bytesNeeded) {
  bool asked = false;
  return WaitForFreeSpace(bytesNeeded, &asked);
}

bool WriteWithSpaceRetry(platform::File* file, const void* buffer, size_t n, int64_t retryPosition) {
  size_t put = 0;
  bool ok = file->Write(buffer, n, &put);
  if (ok && put == n) return true;
  while (retryPosition != -1) {
    bool asked = false;
    if (!WaitForFreeSpace(n, &asked)) return false;
    if (retryPosition < 0 || !file->Seek(static_cast<uint64_t>(retryPosition))) return false;
    put = 0;
    ok = file->Write(buffer, n, &put);
    if (ok && put == n) return true;
    // The volume reported room enough and the write still fell short: the cause is not a full
    // disk, and asking again would loop without end.
    if (!asked) return false;
  }
  return false;
}

namespace {

void DeleteTreeIn(platform::Env* env, const std::string& path) {
  std::vector<platform::DirEntry> entries;
  if (env->ListDirectory(path, &entries)) {
    for (const platform::DirEntry& entry : entries) {
      // Names beginning with a dot (including "." and "..") are never deleted.
      if (entry.name.empty() || entry.name[0] == '.') continue;
      const std::string child = platform::JoinPath(path, entry.name);
      if (entry.isDirectory) DeleteTreeIn(env, child);
      else env->DeleteFile(child);
    }
  }
  // One of the two applies; the other fails quietly.
  env->DeleteFile(path);
  env->RemoveDirectory(path);
}

}  // namespace

bool DeleteTree(const std::string& path) {
  if (!path.empty()) DeleteTreeIn(platform::GetEnv(), path);
  return true;
}
