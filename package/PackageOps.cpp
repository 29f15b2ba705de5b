#include "package/PackageOps.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "package/CPK.h"
#include "package/FileUtil.h"
#include "package/ItemPath.h"
#include "package/PackageJournal.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "platform/Text.h"

namespace packageops {

// Sets *error to "file: message" (the file in the system's form), adding what the package store said.
bool Fail(std::string* error, PromptCollector* prompts, const std::string& file, const std::string& message) {
  std::string text = platform::DisplayPath(file) + ": " + message;
  if (prompts) {
    const std::string said = prompts->Take();
    if (!said.empty()) text += " (" + said + ")";
  }
  if (error) *error = text;
  return false;
}


namespace {

// Files larger than this are stored as they are: a compressed item is decompressed whole in
// memory by every reader, which a 32-bit game cannot afford for large files.
constexpr uint64_t kCompressLimit = 64ull << 20;
// Stored files are copied into the package in pieces of this size.
constexpr size_t kCopyChunk = 4u << 20;

// The reason a package did not open: the refusal's own explanation, else what was prompted.
std::string OpenFailure(const CPK& cpk, PromptCollector* prompts) {
  const std::string said = prompts->Take();
  if (!cpk.fault().empty() && !said.empty()) return cpk.fault() + " (" + said + ")";
  if (!cpk.fault().empty()) return cpk.fault();
  return said.empty() ? std::string("cannot open the package") : said;
}

// --- progress ------------------------------------------------------------------------------------

class Progress {
 public:
  Progress(const Options& options, const char* verb) : options_(options), verb_(verb) {}
  ~Progress() { Finish(); }
  void Update(uint64_t items, uint64_t totalItems, uint64_t bytes) {
    if (!options_.progress) return;
    const uint64_t now = platform::GetEnv()->TickMs();
    if (shown_ && now - lastMs_ < 200) return;
    lastMs_ = now;
    shown_ = true;
    std::string line = platform::StringPrintf("%s %" PRIu64, verb_, items);
    if (totalItems) line += platform::StringPrintf("/%" PRIu64, totalItems);
    line += platform::StringPrintf(" items, %.1f MB", static_cast<double>(bytes) / 1e6);
    options_.progress(line);
  }
  void Finish() {
    if (shown_ && options_.progress) options_.progress(std::string());
    shown_ = false;
  }

 private:
  const Options& options_;
  const char* verb_;
  uint64_t lastMs_ = 0;
  bool shown_ = false;
};

// --- paths ---------------------------------------------------------------------------------------

std::string LowerPath(const std::string& path) { return platform::AsciiLower(path); }

std::string JoinItem(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "\\" + name;
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

unsigned ThreadCount(const Options& options) {
  if (options.threads != 0) return std::min(options.threads, kMaxThreads);
  const unsigned cores = std::thread::hardware_concurrency();
  return std::max(1u, std::min(cores, kDefaultThreadCap));
}

bool EndsWithCpk(const std::string& name) {
  return name.size() >= 4 && LowerPath(name.substr(name.size() - 4)) == ".cpk";
}

namespace {

// Checks that an item path can be written into a package and read back by every reader.
bool CheckItemPath(const std::string& itemPath, std::string* why) {
  if (!engine::IsSafeItemPath(itemPath, why)) return false;
  if (itemPath.find('/') != std::string::npos) {
    *why = "a name holds a slash";
    return false;
  }
  if (itemPath.size() >= kCpkViewPathSize) {
    *why = platform::StringPrintf("the path has %zu bytes, more than the %zu an item path can have",
                                  itemPath.size(), kCpkViewPathSize - 1);
    return false;
  }
  return true;
}

// A command-line item path: slashes become backslashes, separators at the ends go.
std::string NormalizeItemPath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  while (!path.empty() && path.front() == '\\') path.erase(path.begin());
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// Lists everything under root (folders before their contents, names in byte order). Names that
// cannot be package items are all collected in *problems (one line each, nothing else is refused
// on the way), so that one run lists every one of them; special files (FIFOs, sockets, devices)
// and symbolic links that are not followed are skipped with a notice. False only when a folder
// cannot be read.
bool ScanTree(const std::string& root, const std::string& rootItem, const Options& options,
              std::vector<TreeEntry>* entries, std::vector<std::string>* problems, std::string* error,
              const std::function<void(const TreeEntry&)>& found, int depth = 0) {
  constexpr int kMaxDepth = 64;
  platform::Env* env = platform::GetEnv();
  std::vector<platform::DirEntry> children;
  if (!env->ListDirectoryWithLinks(root, &children)) {
    return Fail(error, nullptr, platform::DisplayPath(root), "cannot read the folder: " +
                                                                 platform::SystemErrorText(platform::LastError()));
  }
  std::sort(children.begin(), children.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  auto notice = [&](const std::string& line) {
    if (options.notice) options.notice(line);
  };
  // Package paths are keyed without regard to letter case: two names of one folder that differ
  // only in case would be one item.
  std::map<std::string, std::string> byLowerName;
  for (const platform::DirEntry& child : children) {
    const std::string native = platform::JoinPath(root, child.name);
    const std::string shown = platform::DisplayPath(native);
    if (child.brokenLink) {
      notice("warning: skipped " + shown + ": a symbolic link to nothing");
      continue;
    }
    if (child.isLink && !options.followLinks) {
      notice("warning: skipped " + shown + ": a symbolic link (--follow-links packs what it points to)");
      continue;
    }
    if (child.isSpecial) {
      notice("warning: skipped " + shown + ": not a regular file or folder (a FIFO, socket or device)");
      continue;
    }
    if (child.name.find('\\') != std::string::npos) {
      problems->push_back(shown + ": a name with a backslash cannot be a package item");
      continue;
    }
    TreeEntry entry;
    entry.itemPath = JoinItem(rootItem, platform::Utf8ToAnsi(child.name));
    entry.nativePath = native;
    entry.directory = child.isDirectory;
    entry.size = child.size;
    std::string why;
    if (!engine::IsSafeFileName(child.name, &why) || !CheckItemPath(entry.itemPath, &why)) {
      problems->push_back(shown + ": cannot be a package item: " + why);
      continue;
    }
    auto claimed = byLowerName.emplace(LowerPath(entry.itemPath), child.name);
    if (!claimed.second) {
      problems->push_back(shown + ": differs from \"" + claimed.first->second +
                          "\" only in letter case, and a package tells names apart without it");
      continue;
    }
    if (entry.directory && depth >= kMaxDepth) {
      problems->push_back(shown + ": folders nested too deeply (a loop of symbolic links?)");
      continue;
    }
    entries->push_back(entry);
    if (found) found(entry);
    if (entry.directory && !ScanTree(native, entry.itemPath, options, entries, problems, error, found, depth + 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ScanWholeTree(const std::string& root, const Options& options, std::vector<TreeEntry>* entries,
                   std::string* error, const std::function<void(const TreeEntry&)>& found) {
  std::vector<std::string> problems;
  if (!ScanTree(root, std::string(), options, entries, &problems, error, found)) return false;
  if (problems.empty()) return true;
  std::string text = platform::StringPrintf("%s: %zu name%s cannot be package items; nothing was written",
                                            platform::DisplayPath(root).c_str(), problems.size(),
                                            problems.size() == 1 ? "" : "s");
  for (const std::string& p : problems) text += "\n" + p;
  if (error) *error = text;
  return false;
}

namespace {

// --- reading and writing items -------------------------------------------------------------------

std::unique_ptr<platform::File> OpenForRead(const std::string& path) {
  return platform::GetEnv()->OpenFile(path, platform::kRead, platform::kShareRead,
                                      platform::Disposition::kOpenExisting, platform::kFlagSequential);
}

bool ReadAllAt(platform::File* file, uint64_t offset, void* buffer, size_t n) {
  size_t got = 0;
  return n == 0 || (file->ReadAt(offset, buffer, n, &got) && got == n);
}

// The name tail of a record: name, two zero bytes, 40 reserved zero bytes and the digest.
std::string NameTail(const std::string& name, const uint8_t digest[16]) {
  std::string tail = name;
  tail.append(2 + 40, '\0');
  tail.append(reinterpret_cast<const char*>(digest), 16);
  return tail;
}

// A file read, compressed when that makes it smaller, and digested, ready to be added.
struct PreparedFile {
  bool inMemory = false;  // stored holds the record's data; otherwise it is copied from the file
  std::unique_ptr<uint8_t[]> stored;
  size_t storedSize = 0;
  uint16_t method = CPK_METHOD_STORED;
  uint64_t fullSize = 0;
  uint8_t digest[16] = {};
  std::string error;      // why the file could not be read
};

// Reads the file whole unless it is too large to be compressed (then only its size). Shows no
// prompt and touches no shared state, so several files may be prepared at once. The buffers are
// not cleared first: every byte of them is read or compressed into.
void PrepareFile(const std::string& nativePath, const Options& options, PreparedFile* out) {
  std::unique_ptr<platform::File> in = OpenForRead(nativePath);
  uint64_t size = 0;
  if (!in || !in->Size(&size)) {
    out->error = "cannot read the file";
    return;
  }
  out->fullSize = size;
  if (size > kCompressLimit) return;
  const size_t n = static_cast<size_t>(size);
  std::unique_ptr<uint8_t[]> data(new uint8_t[n ? n : 1]);
  if (!ReadAllAt(in.get(), 0, data.get(), n)) {
    out->error = "cannot read the file";
    return;
  }
  in.reset();
  size_t stored = n;
  if (!options.store && n != 0) {
    thread_local std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
    std::unique_ptr<uint8_t[]> packed(new uint8_t[n + n / 16 + 64 + 3]);
    lzo_uint length = n + n / 16 + 64 + 3;
    if (lzo1x_1_compress(data.get(), n, packed.get(), &length, work.data()) == LZO_E_OK && length < n) {
      out->method = CPK_METHOD_LZO;
      data.swap(packed);
      stored = length;
    }
  }
  Md5Context md5;
  Md5Buffer(data.get(), stored, &md5, out->digest);
  out->stored.swap(data);
  out->storedSize = stored;
  out->inMemory = true;
}

// Adds a prepared file as item itemPath under parentKey.
bool AddPreparedFile(CPK* cpk, const std::string& nativePath, PreparedFile* file, const std::string& itemPath,
                     uint32_t parentKey, const Options& options, PromptCollector* prompts, uint64_t* storedBytes,
                     std::string* error) {
  if (!file->error.empty()) return Fail(error, prompts, nativePath, file->error);
  const std::string name = LastComponent(itemPath);
  const uint64_t storedSize = file->inMemory ? file->storedSize : file->fullSize;
  if (storedSize + name.size() + kCpkTailExtra > 0xFFFFFFFFull) {
    return Fail(error, prompts, nativePath, "the file is too large for a package item (4 GiB)");
  }
  CPKEntry source;
  std::memset(&source, 0, sizeof source);
  source.flags = CPK_ITEM_USED;
  source.method = file->method;
  source.fullSize = static_cast<uint32_t>(file->fullSize);
  source.storedSize = static_cast<uint32_t>(storedSize);
  source.tailSize = static_cast<uint32_t>(name.size()) + kCpkTailExtra;
  if (source.method == CPK_METHOD_STORED && file->fullSize > options.windowedOver) source.flags |= CPK_ITEM_WINDOWED;

  const int j = cpk->AddItem(itemPath, parentKey, source);
  if (j < 0) return Fail(error, prompts, cpk->path(), "cannot add " + itemPath);
  if (file->inMemory) {
    if (!cpk->WriteRecord(j, 0, file->stored.get(), file->storedSize)) {
      return Fail(error, prompts, cpk->path(), "cannot write " + itemPath);
    }
  } else {
    // Too large to hold: copied piece by piece, digested on the way.
    std::unique_ptr<platform::File> in = OpenForRead(nativePath);
    if (!in) return Fail(error, prompts, nativePath, "cannot read the file");
    Md5Context md5;
    Md5Init(&md5);
    std::vector<uint8_t> chunk(kCopyChunk);
    for (uint64_t done = 0; done < storedSize;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), storedSize - done));
      if (!ReadAllAt(in.get(), done, chunk.data(), n)) return Fail(error, prompts, nativePath, "cannot read the file");
      Md5Update(&md5, chunk.data(), n);
      if (!cpk->WriteRecord(j, done, chunk.data(), n)) return Fail(error, prompts, cpk->path(), "cannot write " + itemPath);
      done += n;
    }
    Md5Final(&md5, file->digest);
  }
  const std::string tail = NameTail(name, file->digest);
  if (!cpk->WriteRecord(j, source.storedSize, tail.data(), tail.size())) {
    return Fail(error, prompts, cpk->path(), "cannot write " + itemPath);
  }
  if (!cpk->CompleteAdd(j)) return Fail(error, prompts, cpk->path(), "cannot add " + itemPath);
  if (storedBytes) *storedBytes += source.storedSize;
  return true;
}

// Adds the file at nativePath as item itemPath under parentKey.
bool AddFileItem(CPK* cpk, const std::string& nativePath, const std::string& itemPath, uint32_t parentKey,
                 const Options& options, PromptCollector* prompts, uint64_t* storedBytes, std::string* error) {
  PreparedFile file;
  PrepareFile(nativePath, options, &file);
  return AddPreparedFile(cpk, nativePath, &file, itemPath, parentKey, options, prompts, storedBytes, error);
}

// Prepares files (read, compressed, digested) on worker threads ahead of the thread that adds
// them in order, so that reading and compressing go on while the tree is still being listed and
// while the package is written; the package is the same whatever the number of workers. Files are
// handed over with Add in the order they are to be added. With no workers (one thread asked for,
// or none could be started) each file is prepared by Take on the calling thread.
//
// Memory: a worker starts on a file only while the files prepared or being prepared ahead of the
// one being added come to less than kAheadBytes (the first one not yet added may always start),
// and at most kAheadFiles of them. A file being compressed needs its content and a buffer of
// about the same size; files over kCompressLimit are not read here at all. So the preparer holds
// at most about 2 x (kAheadBytes + kCompressLimit) = 256 MiB however many threads there are, and
// far less for trees of small files. Every thread is joined when the object goes.
class FilePreparer {
 public:
  explicit FilePreparer(const Options& options) : options_(options) {
    EnsureLzoReady();  // before the threads: its one prompt (if any) is shown from this thread
    const unsigned threads = ThreadCount(options);
    for (unsigned k = 0; threads > 1 && k < threads; ++k) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // the threads started so far do the work (none: Take does)
      }
    }
  }
  ~FilePreparer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // The next file to be added.
  void Add(const TreeEntry& file) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      files_.emplace_back();
      files_.back().nativePath = file.nativePath;
      files_.back().size = file.size;
    }
    room_.notify_one();
  }
  // File i (of those added), once prepared. Files are taken in order, each once.
  PreparedFile* Take(size_t i) {
    if (threads_.empty()) {
      PrepareFile(files_[i].nativePath, options_, &files_[i].prepared);
      return &files_[i].prepared;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return files_[i].ready; });
    return &files_[i].prepared;
  }
  // File i has been added: its memory goes and the workers may go further.
  void Release(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (!threads_.empty()) lock.lock();
    files_[i].prepared = PreparedFile();
    if (threads_.empty()) return;
    ahead_ -= Cost(files_[i]);
    taken_ = i + 1;
    lock.unlock();
    room_.notify_all();
  }

 private:
  static constexpr size_t kAheadFiles = 1024;
  static constexpr uint64_t kAheadBytes = 64ull << 20;

  struct Job {
    std::string nativePath;
    uint64_t size = 0;
    PreparedFile prepared;
    bool ready = false;
  };

  static uint64_t Cost(const Job& job) { return std::min<uint64_t>(job.size, kCompressLimit) + 1; }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // The next file may start once it has been added and is within the window (the first one
      // not yet added always is).
      room_.wait(lock, [&] {
        return stop_ || (next_ < files_.size() && next_ < taken_ + kAheadFiles &&
                         (ahead_ < kAheadBytes || next_ == taken_));
      });
      if (stop_) return;
      const size_t i = next_++;
      Job& job = files_[i];  // stays in place while files are added (a deque)
      ahead_ += Cost(job);
      lock.unlock();
      PreparedFile file;
      PrepareFile(job.nativePath, options_, &file);
      lock.lock();
      job.prepared = std::move(file);
      job.ready = true;
      done_.notify_all();
    }
  }

  const Options& options_;
  std::mutex mutex_;  // guards everything below (while there are workers)
  std::condition_variable done_, room_;
  std::deque<Job> files_;  // a worker reads its job's path and size without the lock: set before it starts
  size_t next_ = 0;    // the next file a worker takes
  size_t taken_ = 0;   // files before this have been added
  uint64_t ahead_ = 0; // bytes of the files being prepared or waiting to be added
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Directory keys by lower-cased item path, made on demand one component at a time (never with
// MakeDirectories, which stops at a dot).
class DirectoryMaker {
 public:
  explicit DirectoryMaker(CPK* cpk) : cpk_(cpk) {}
  // The key of the directory itemPath ("" = the root, key 0), adding what is missing. -1 on failure.
  int64_t Ensure(const std::string& itemPath) {
    if (itemPath.empty()) return 0;
    const std::string lower = LowerPath(itemPath);
    auto found = keys_.find(lower);
    if (found != keys_.end()) return found->second;
    const size_t slash = itemPath.rfind('\\');
    const int64_t parent = Ensure(slash == std::string::npos ? std::string() : itemPath.substr(0, slash));
    if (parent < 0) return -1;
    const int64_t key = cpk_->AddDirectory(LastComponent(itemPath), static_cast<uint32_t>(parent));
    if (key >= 0) keys_[lower] = key;
    return key;
  }

 private:
  CPK* cpk_;
  std::map<std::string, int64_t> keys_;
};

// Guards against two different paths of one package having the same key: the second would
// silently replace the first.
class KeyRegistry {
 public:
  bool Claim(const std::string& itemPath, std::string* other) {
    const uint32_t key = PathKey(itemPath);
    auto inserted = paths_.emplace(key, itemPath);
    if (inserted.second || LowerPath(inserted.first->second) == LowerPath(itemPath)) return true;
    *other = inserted.first->second;
    return false;
  }

 private:
  std::map<uint32_t, std::string> paths_;
};

// Feeds the item's content (decompressed) to sink, one view at a time.
bool ReadContent(CPK* cpk, int index, const std::function<bool(const uint8_t*, size_t)>& sink) {
  const CPKEntry e = cpk->entry(index);
  CPKFP* fp = cpk->OpenFP(index, 0, false);
  if (!fp) return false;
  if (e.method == CPK_METHOD_STORED && fp->available < e.fullSize) {
    // A windowed item: 8 MiB at a time.
    uint64_t done = 0;
    for (;;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(e.fullSize - done, fp->available));
      const bool ok = sink(fp->output, n);
      done += n;
      cpk->CloseFP(fp);
      if (!ok) return false;
      if (done >= e.fullSize) return true;
      fp = cpk->OpenFP(index, static_cast<uint32_t>(done), false);
      if (!fp || fp->available == 0) {
        if (fp) cpk->CloseFP(fp);
        return false;
      }
    }
  }
  const bool ok = sink(fp->output, e.fullSize);
  cpk->CloseFP(fp);
  return ok;
}

// Feeds the whole record (stored data, name tail) to sink, one view at a time.
bool ReadRecord(CPK* cpk, int index, const std::function<bool(uint64_t, const uint8_t*, size_t)>& sink) {
  const CPKEntry e = cpk->entry(index);
  const uint64_t total = static_cast<uint64_t>(e.storedSize) + e.tailSize;
  for (uint64_t done = 0; done < total;) {
    CPKFP* fp = cpk->OpenFP(index, static_cast<uint32_t>(done), true);
    if (!fp) return false;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(fp->available, total - done));
    const bool ok = n != 0 && sink(done, fp->data, n);
    cpk->CloseFP(fp);
    if (!ok) return false;
    done += n;
  }
  return true;
}

// Runs work(i) for every i below n on up to `threads` threads (the calling one among them; with
// one, in order on the calling thread) and stops handing out work once a call returns false; every
// thread is joined before this returns.
bool ParallelFor(size_t n, unsigned threads, const std::function<bool(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto run = [&] {
    for (size_t i = next++; i < n && !failed; i = next++) {
      if (!work(i)) failed = true;
    }
  };
  const size_t helpers = std::min<size_t>(threads > 1 ? threads - 1 : 0, n);
  std::vector<std::thread> started;
  for (size_t k = 0; k < helpers; ++k) {
    try {
      started.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer threads do the same work
    }
  }
  run();
  for (std::thread& t : started) t.join();
  return !failed;
}

// Buffers of one reading thread, kept from item to item.
struct RecordBuffers {
  std::vector<uint8_t> stored;
  std::vector<uint8_t> content;
};

// The memory that the reading threads of extract and verify hold for records. Each thread keeps
// buffers of up to kept() bytes each from item to item (stored items are read in pieces of that
// size); a compressed item that needs larger ones (its stored bytes and its content at once) first
// reserves what it needs from a budget that all the threads share, and gives its buffers back
// after it. kept() shrinks as threads are added (8 MiB up to 16 threads), so the threads hold at
// most kKeptTotal + kRecordBudget = 512 MiB however many there are, or one item larger than the
// budget, which is read while no other large one is.
class RecordMemory {
 public:
  static constexpr uint64_t kKeptTotal = 256ull << 20;
  static constexpr uint64_t kRecordBudget = 256ull << 20;

  explicit RecordMemory(unsigned threads)
      : kept_(static_cast<size_t>(std::max<uint64_t>(64u << 10, std::min<uint64_t>(kCpkWindowSize, kKeptTotal / 2 / std::max(threads, 1u))))) {}
  // The largest buffer a thread keeps, and the size of the pieces stored items are read in.
  size_t kept() const { return kept_; }

  // Held while one item is read into buffers.
  class Use {
   public:
    Use(RecordMemory* memory, RecordBuffers* buffers, const CPKEntry& e) : memory_(memory), buffers_(buffers) {
      if (e.method != CPK_METHOD_STORED && (e.storedSize > memory->kept() || e.fullSize > memory->kept())) {
        reserved_ = static_cast<uint64_t>(e.storedSize) + e.fullSize;
        memory_->Acquire(reserved_);
      }
    }
    ~Use() {
      if (reserved_ == 0) return;
      std::vector<uint8_t>().swap(buffers_->stored);
      std::vector<uint8_t>().swap(buffers_->content);
      memory_->Release(reserved_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    RecordMemory* memory_;
    RecordBuffers* buffers_;
    uint64_t reserved_ = 0;
  };

 private:
  void Acquire(uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return used_ == 0 || used_ + n <= kRecordBudget; });
    used_ += n;
  }
  void Release(uint64_t n) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      used_ -= n;
    }
    room_.notify_all();
  }

  const size_t kept_;
  std::mutex mutex_;  // guards used_
  std::condition_variable room_;
  uint64_t used_ = 0;
};

// Reads n bytes at offset into *buffer with positioned reads (several threads may read one file
// at once). Reading into memory costs less than viewing: a view made and unmade per item from
// many threads stalls them all on the process's address space.
bool ReadPiece(platform::File* file, uint64_t offset, size_t n, std::vector<uint8_t>* buffer) {
  try {
    if (buffer->size() < n) buffer->resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t got = 0;
  return n == 0 || (file->ReadAt(offset, buffer->data(), n, &got) && got == n);
}

// Decompresses an LZO1X record with the checked decompressor, which never writes past fullSize,
// into *content; false unless it gives exactly fullSize bytes.
bool DecompressRecord(const uint8_t* stored, size_t n, uint32_t fullSize, std::vector<uint8_t>* content) {
  try {
    if (content->size() < fullSize) content->resize(fullSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  lzo_uint produced = fullSize;
  const int code = lzo1x_decompress_safe(stored, n, content->data(), &produced, nullptr);
  return code == LZO_E_OK && produced == fullSize;
}

// Feeds the content of a live file entry to sink, reading its record from the package file with
// positioned reads only (no state of the CPK object), so that several threads may read items of
// one package at once. Stored items go in pieces of at most `piece` bytes; compressed ones are read
// whole and decompressed. False when the record cannot be read, the data does not decompress to
// exactly fullSize, or sink returns false.
bool ReadContentShared(platform::File* file, const CPKEntry& e, size_t piece, RecordBuffers* buffers,
                       const std::function<bool(const uint8_t*, size_t)>& sink) {
  if (e.method == CPK_METHOD_STORED) {
    if (e.fullSize == 0) return sink(nullptr, 0);
    for (uint64_t done = 0; done < e.fullSize;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, e.fullSize - done));
      if (!ReadPiece(file, e.offset + done, n, &buffers->stored) || !sink(buffers->stored.data(), n)) return false;
      done += n;
    }
    return true;
  }
  if (e.method != CPK_METHOD_LZO) return false;
  if (e.fullSize == 0) return sink(nullptr, 0);
  if (e.storedSize == 0 || !ReadPiece(file, e.offset, e.storedSize, &buffers->stored)) return false;
  if (!DecompressRecord(buffers->stored.data(), e.storedSize, e.fullSize, &buffers->content)) return false;
  return sink(buffers->content.data(), e.fullSize);
}

// Copies the record of a live item of source into target as itemPath (raw: compressed items stay
// compressed).
bool CopyItem(CPK* source, int index, CPK* target, const std::string& itemPath, uint32_t parentKey,
              PromptCollector* prompts, std::string* error) {
  const int j = target->AddItem(itemPath, parentKey, source->entry(index));
  if (j < 0) return Fail(error, prompts, target->path(), "cannot add " + itemPath);
  const bool copied = ReadRecord(source, index, [&](uint64_t at, const uint8_t* data, size_t n) {
    return target->WriteRecord(j, at, data, n);
  });
  if (!copied) return Fail(error, prompts, source->path(), "cannot copy " + itemPath);
  if (!target->CompleteAdd(j)) return Fail(error, prompts, target->path(), "cannot add " + itemPath);
  return true;
}

// The live items reachable from the root, folders before their contents, each with its path.
struct PackageItem {
  std::string path;
  int index;
};

bool WalkPackage(CPK* cpk, std::vector<PackageItem>* items) {
  std::map<uint32_t, std::vector<int>> children;
  for (uint32_t i = 0; i < cpk->header().usedCount; ++i) {
    const CPKEntry& e = cpk->entry(static_cast<int>(i));
    if (IsLiveEntry(e)) children[e.parentKey].push_back(static_cast<int>(i));
  }
  std::vector<std::pair<uint32_t, std::string>> pending{{0u, std::string()}};
  while (!pending.empty()) {
    const std::pair<uint32_t, std::string> at = pending.back();
    pending.pop_back();
    auto found = children.find(at.first);
    if (found == children.end()) continue;
    std::vector<PackageItem> level;
    for (int index : found->second) {
      std::string path;
      if (!cpk->GetFullPath(cpk->entry(index).key, &path)) return false;
      level.push_back({path, index});
    }
    std::sort(level.begin(), level.end(), [](const PackageItem& a, const PackageItem& b) { return a.path > b.path; });
    for (const PackageItem& item : level) {
      items->push_back(item);
      // A key that is its own parent would never end; opening the package refuses such tables.
      if (IsDirectoryEntry(cpk->entry(item.index)) && cpk->entry(item.index).key != at.first) {
        pending.push_back({cpk->entry(item.index).key, item.path});
      }
    }
  }
  std::sort(items->begin(), items->end(), [](const PackageItem& a, const PackageItem& b) { return a.path < b.path; });
  return true;
}

// Writes a new package at path through a temporary file that replaces path only when complete.
class NewPackage {
 public:
  explicit NewPackage(const std::string& path) : path_(path), temporary_(path + ".partial") {}
  ~NewPackage() {
    if (!done_) {
      cpk_.Close();
      platform::GetEnv()->DeleteFile(temporary_);
    }
  }
  bool Start() {
    platform::Env* env = platform::GetEnv();
    if (env->GetPathKind(temporary_) == platform::PathKind::kFile) env->DeleteFile(temporary_);
    if (!cpk_.Create(temporary_)) return false;
    cpk_.BeginBatch();
    return true;
  }
  bool Finish() {
    // Durable before it takes the name, and the name durable before this reports success.
    platform::Env* env = platform::GetEnv();
    if (!cpk_.EndBatch()) return false;
    const uint64_t flushStart = env->TickMs();
    const bool flushed = cpk_.Flush();
    flushMs_ = env->TickMs() - flushStart;
    if (!flushed || !cpk_.Close()) return false;
    if (!env->MoveFile(temporary_, path_)) return false;
    done_ = true;
    return platform::SyncParentDirectory(path_);
  }
  CPK* cpk() { return &cpk_; }
  // How long Finish waited for the package to reach the disk.
  uint64_t flushMs() const { return flushMs_; }

 private:
  std::string path_;
  std::string temporary_;
  CPK cpk_;
  bool done_ = false;
  uint64_t flushMs_ = 0;
};

// A package's journal lives beside it and names the package by its file name, relative to the
// package's folder (a journal names nothing outside the folder it governs).
engine::PackageJournal JournalFor(const std::string& package) {
  const size_t cut = package.find_last_of("/\\");
  return engine::PackageJournal(package + ".journal", cut == std::string::npos ? std::string() : package.substr(0, cut + 1));
}
std::string JournalName(const std::string& package) {
  const size_t cut = package.find_last_of("/\\");
  return cut == std::string::npos ? package : package.substr(cut + 1);
}

// Undoes a change of this tool that was cut short, before the package is used.
bool RecoverPackage(const std::string& package, std::string* error) {
  engine::PackageJournal journal = JournalFor(package);
  if (!journal.Recover()) return Fail(error, nullptr, package, "an interrupted change cannot be undone");
  return true;
}

bool SameFileContent(const std::string& a, const std::string& b, bool* same) {
  std::unique_ptr<platform::File> fa = OpenForRead(a), fb = OpenForRead(b);
  uint64_t sa = 0, sb = 0;
  if (!fa || !fb || !fa->Size(&sa) || !fb->Size(&sb)) return false;
  *same = sa == sb;
  std::vector<uint8_t> ba(1 << 20), bb(1 << 20);
  for (uint64_t done = 0; *same && done < sa;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(ba.size(), sa - done));
    if (!ReadAllAt(fa.get(), done, ba.data(), n) || !ReadAllAt(fb.get(), done, bb.data(), n)) return false;
    *same = std::memcmp(ba.data(), bb.data(), n) == 0;
    done += n;
  }
  return true;
}

bool ContentDigest(CPK* cpk, int index, uint8_t digest[16]) {
  Md5Context md5;
  Md5Init(&md5);
  if (!ReadContent(cpk, index, [&](const uint8_t* data, size_t n) {
        Md5Update(&md5, data, n);
        return true;
      })) {
    return false;
  }
  Md5Final(&md5, digest);
  return true;
}

// Whether two package items hold the same content (compared through their data, never through
// the digests their records claim).
bool SameItemContent(CPK* a, int ia, CPK* b, int ib, bool* same) {
  const CPKEntry& ea = a->entry(ia);
  const CPKEntry& eb = b->entry(ib);
  if (ea.fullSize != eb.fullSize) {
    *same = false;
    return true;
  }
  uint8_t da[16], db[16];
  if (!ContentDigest(a, ia, da) || !ContentDigest(b, ib, db)) return false;
  *same = std::memcmp(da, db, 16) == 0;
  return true;
}

// --- patch building ------------------------------------------------------------------------------

class PatchBuilder {
 public:
  PatchBuilder(const std::string& oldDir, const std::string& newDir, const Options& options, PatchReport* report,
               PromptCollector* prompts, std::string* error)
      : oldDir_(oldDir), newDir_(newDir), options_(options), report_(report), prompts_(prompts), error_(error),
        progress_(options, "compared") {}

  bool Build(CPK* patch) {
    patch_ = patch;
    directories_.reset(new DirectoryMaker(patch));
    std::vector<TreeEntry> oldEntries, newEntries;
    if (!ScanWholeTree(newDir_, options_, &newEntries, error_)) return false;
    if (!ScanWholeTree(oldDir_, options_, &oldEntries, error_)) return false;
    std::map<std::string, const TreeEntry*> oldByPath;
    for (const TreeEntry& e : oldEntries) oldByPath[LowerPath(e.itemPath)] = &e;
    std::set<std::string> newPaths;
    uint64_t done = 0;
    for (const TreeEntry& e : newEntries) {
      newPaths.insert(LowerPath(e.itemPath));
      auto found = oldByPath.find(LowerPath(e.itemPath));
      const TreeEntry* old = found == oldByPath.end() ? nullptr : found->second;
      bool ok;
      if (e.directory) ok = NewDirectory(e, old);
      else if (EndsWithCpk(e.itemPath)) ok = NewPackageFile(e, old);
      else ok = NewPlainFile(e, old);
      if (!ok) return false;
      progress_.Update(++done, newEntries.size(), bytes_);
    }
    for (const TreeEntry& e : oldEntries) {
      if (!newPaths.count(LowerPath(e.itemPath))) report_->removed.push_back(e.itemPath);
    }
    progress_.Finish();
    return true;
  }

 private:
  bool Claim(const std::string& itemPath, const std::string& where) {
    std::string why, other;
    if (!CheckItemPath(itemPath, &why)) return Fail(error_, prompts_, where, "cannot be a patch item: " + why);
    if (!keys_.Claim(itemPath, &other)) {
      return Fail(error_, prompts_, where, "\"" + itemPath + "\" has the same key as \"" + other + "\"");
    }
    return true;
  }

  bool AddDirectoryPath(const std::string& itemPath, const std::string& where) {
    if (!Claim(itemPath, where)) return false;
    if (directories_->Ensure(itemPath) < 0) return Fail(error_, prompts_, where, "cannot add " + itemPath);
    report_->directories.push_back(itemPath);
    return true;
  }

  uint32_t ParentKey(const std::string& itemPath) {
    const size_t slash = itemPath.rfind('\\');
    if (slash == std::string::npos) return 0;
    return static_cast<uint32_t>(directories_->Ensure(itemPath.substr(0, slash)));
  }

  bool NewDirectory(const TreeEntry& e, const TreeEntry* old) {
    if (EndsWithCpk(e.itemPath)) {
      return Fail(error_, prompts_, e.nativePath,
                  "a folder whose name ends in .cpk would be taken for a package by the patcher");
    }
    if (old && old->directory) return true;
    if (old) report_->removed.push_back(old->itemPath);
    return AddDirectoryPath(e.itemPath, e.nativePath);
  }

  bool NewPlainFile(const TreeEntry& e, const TreeEntry* old) {
    if (old && !old->directory) {
      bool same = false;
      if (!SameFileContent(old->nativePath, e.nativePath, &same)) {
        return Fail(error_, prompts_, e.nativePath, "cannot compare with " + old->nativePath);
      }
      if (same) return true;
    } else if (old) {
      report_->removed.push_back(old->itemPath);
    }
    if (!Claim(e.itemPath, e.nativePath)) return false;
    const int64_t parent = ParentKey(e.itemPath);
    if (parent < 0) return Fail(error_, prompts_, e.nativePath, "cannot add its folder");
    if (!AddFileItem(patch_, e.nativePath, e.itemPath, static_cast<uint32_t>(parent), options_, prompts_, &bytes_,
                     error_)) {
      return false;
    }
    report_->files.push_back(e.itemPath);
    return true;
  }

  bool NewPackageFile(const TreeEntry& e, const TreeEntry* old) {
    CPK fresh, previous;
    if (!fresh.Open(e.nativePath, CPK::Access::kReadOnly)) {
      return Fail(error_, nullptr, e.nativePath, OpenFailure(fresh, prompts_));
    }
    bool hadOld = false;
    if (old && !old->directory && EndsWithCpk(old->itemPath)) {
      if (!previous.Open(old->nativePath, CPK::Access::kReadOnly)) {
        return Fail(error_, nullptr, old->nativePath, OpenFailure(previous, prompts_));
      }
      hadOld = true;
    } else if (old && old->directory) {
      report_->removed.push_back(old->itemPath);
    }
    std::vector<PackageItem> items;
    if (!WalkPackage(&fresh, &items)) return Fail(error_, prompts_, e.nativePath, "cannot read the item tree");
    // A package that did not exist is created by the patch even when it is empty.
    if (!hadOld && !AddDirectoryPath(e.itemPath, e.nativePath)) return false;
    std::set<uint32_t> freshKeys;
    for (const PackageItem& item : items) {
      const CPKEntry& entry = fresh.entry(item.index);
      freshKeys.insert(entry.key);
      const std::string patchPath = e.itemPath + "\\" + item.path;
      const int oldIndex = hadOld ? previous.FindIndex(entry.key) : -1;
      if (IsDirectoryEntry(entry)) {
        if (oldIndex >= 0 && IsDirectoryEntry(previous.entry(oldIndex))) continue;
        if (!AddDirectoryPath(patchPath, e.nativePath)) return false;
        continue;
      }
      if (oldIndex >= 0 && IsFileEntry(previous.entry(oldIndex))) {
        bool same = false;
        if (!SameItemContent(&previous, oldIndex, &fresh, item.index, &same)) {
          return Fail(error_, prompts_, e.nativePath, "cannot compare " + item.path + " with " + old->nativePath);
        }
        if (same) continue;
      }
      if (!Claim(patchPath, e.nativePath)) return false;
      const int64_t parent = ParentKey(patchPath);
      if (parent < 0) return Fail(error_, prompts_, e.nativePath, "cannot add the folder of " + patchPath);
      if (!CopyItem(&fresh, item.index, patch_, patchPath, static_cast<uint32_t>(parent), prompts_, error_)) {
        return false;
      }
      bytes_ += entry.storedSize;
      report_->items.push_back(patchPath);
    }
    if (hadOld) {
      std::vector<PackageItem> oldItems;
      if (!WalkPackage(&previous, &oldItems)) return Fail(error_, prompts_, old->nativePath, "cannot read the item tree");
      for (const PackageItem& item : oldItems) {
        if (!freshKeys.count(previous.entry(item.index).key)) report_->removed.push_back(e.itemPath + "\\" + item.path);
      }
    }
    return true;
  }

  std::string oldDir_, newDir_;
  const Options& options_;
  PatchReport* report_;
  PromptCollector* prompts_;
  std::string* error_;
  Progress progress_;
  CPK* patch_ = nullptr;
  std::unique_ptr<DirectoryMaker> directories_;
  KeyRegistry keys_;
  uint64_t bytes_ = 0;
};

}  // namespace

// --- commands ------------------------------------------------------------------------------------

bool CreatePackage(const std::string& package, const std::string& dir, const Options& options,
                   std::string* error) {
  PromptCollector prompts;
  const uint64_t startMs = platform::GetEnv()->TickMs();
  if (platform::GetEnv()->GetPathKind(dir) != platform::PathKind::kDirectory) {
    return Fail(error, nullptr, dir, "not a folder");
  }
  // Files are read, compressed and digested on several threads from the moment they are found,
  // and added in order once the whole tree is known to make a package.
  FilePreparer preparer(options);
  std::vector<TreeEntry> entries;
  if (!ScanWholeTree(dir, options, &entries, error, [&](const TreeEntry& e) {
        if (!e.directory) preparer.Add(e);
      })) {
    return false;
  }
  KeyRegistry keys;
  for (const TreeEntry& e : entries) {
    std::string other;
    if (!keys.Claim(e.itemPath, &other)) {
      return Fail(error, nullptr, platform::DisplayPath(e.nativePath),
                  "\"" + e.itemPath + "\" has the same key as \"" + other + "\"");
    }
  }
  NewPackage out(package);
  if (!out.Start()) return Fail(error, nullptr, package, OpenFailure(*out.cpk(), &prompts));
  DirectoryMaker directories(out.cpk());
  Progress progress(options, "packed");
  uint64_t done = 0, bytes = 0, fileBytes = 0;
  size_t nextFile = 0;
  for (const TreeEntry& e : entries) {
    if (e.directory) {
      if (directories.Ensure(e.itemPath) < 0) return Fail(error, &prompts, package, "cannot add " + e.itemPath);
    } else {
      const size_t index = nextFile++;
      PreparedFile* file = preparer.Take(index);
      const size_t slash = e.itemPath.rfind('\\');
      const int64_t parent = directories.Ensure(slash == std::string::npos ? std::string() : e.itemPath.substr(0, slash));
      if (parent < 0) return Fail(error, &prompts, package, "cannot add the folder of " + e.itemPath);
      if (!AddPreparedFile(out.cpk(), e.nativePath, file, e.itemPath, static_cast<uint32_t>(parent), options,
                           &prompts, &bytes, error)) {
        return false;
      }
      fileBytes += file->fullSize;
      preparer.Release(index);
    }
    progress.Update(++done, entries.size(), bytes);
  }
  progress.Finish();
  if (!out.Finish()) return Fail(error, &prompts, package, "cannot complete the package");
  if (options.stats) {
    *options.stats = RunStats{done, fileBytes, (platform::GetEnv()->TickMs() - startMs) / 1000.0, out.flushMs() / 1000.0};
  }
  return true;
}

bool ListPackage(const std::string& package, std::vector<ListedItem>* items, std::string* error) {
  PromptCollector prompts;
  CPK cpk;
  if (!cpk.Open(package, CPK::Access::kReadOnly)) return Fail(error, nullptr, package, OpenFailure(cpk, &prompts));
  items->clear();
  for (uint32_t i = 0; i < cpk.header().usedCount; ++i) {
    const CPKEntry& e = cpk.entry(static_cast<int>(i));
    if (!IsLiveEntry(e)) continue;
    ListedItem item;
    if (!cpk.GetFullPath(e.key, &item.path) || item.path.empty()) {
      item.path = platform::StringPrintf("<item %08X>", e.key);
      prompts.Take();
    }
    item.directory = (e.flags & CPK_ITEM_DIRECTORY) != 0;
    item.flags = e.flags;
    item.method = e.method;
    item.storedSize = e.storedSize;
    item.fullSize = e.fullSize;
    item.offset = e.offset;
    item.present = static_cast<uint64_t>(e.presentSize) == static_cast<uint64_t>(e.storedSize) + e.tailSize;
    items->push_back(item);
  }
  std::sort(items->begin(), items->end(), [](const ListedItem& a, const ListedItem& b) { return a.path < b.path; });
  return true;
}

bool ExtractPackage(const std::string& package, const std::string& dir, const std::vector<std::string>& wanted,
                    const Options& options, std::string* error) {
  PromptCollector prompts;
  CPK cpk;
  if (!cpk.Open(package, CPK::Access::kReadOnly)) return Fail(error, nullptr, package, OpenFailure(cpk, &prompts));
  std::vector<PackageItem> all;
  if (!WalkPackage(&cpk, &all)) return Fail(error, &prompts, package, "cannot read the item tree");
  std::vector<PackageItem> chosen;
  if (wanted.empty()) {
    chosen = all;
  } else {
    for (const std::string& raw : wanted) {
      const std::string itemPath = NormalizeItemPath(raw);
      const int index = cpk.FindIndex(PathKey(itemPath));
      if (index < 0) return Fail(error, &prompts, package, "no item " + itemPath);
      std::string path;
      if (!cpk.GetFullPath(cpk.entry(index).key, &path)) return Fail(error, &prompts, package, "no path for " + itemPath);
      const std::string prefix = LowerPath(path) + "\\";
      for (const PackageItem& item : all) {
        const std::string lower = LowerPath(item.path);
        if (lower == LowerPath(path) || lower.compare(0, prefix.size(), prefix) == 0) chosen.push_back(item);
      }
    }
  }
  // Every path is checked before the first file is written.
  for (const PackageItem& item : chosen) {
    std::string why;
    if (!engine::IsSafeItemPath(item.path, &why)) {
      return Fail(error, &prompts, package, "refusing to extract \"" + item.path + "\": " + why);
    }
  }
  platform::Env* env = platform::GetEnv();
  const uint64_t startMs = env->TickMs();
  if (!platform::MakeDirectories(dir)) return Fail(error, nullptr, dir, "cannot create the folder");
  Progress progress(options, "extracted");
  uint64_t done = 0, bytes = 0;
  // The folders first; then the files on several threads, each decompressing its own items.
  std::vector<const PackageItem*> files;
  for (const PackageItem& item : chosen) {
    const std::string target = platform::JoinPath(dir, platform::AnsiToUtf8(item.path));
    if (IsDirectoryEntry(cpk.entry(item.index))) {
      if (!platform::MakeDirectories(target)) return Fail(error, nullptr, target, "cannot create the folder");
      progress.Update(++done, chosen.size(), bytes);
      continue;
    }
    const size_t slash = target.find_last_of("\\/");
    if (slash != std::string::npos && !platform::MakeDirectories(target.substr(0, slash))) {
      return Fail(error, nullptr, target, "cannot create its folder");
    }
    files.push_back(&item);
  }
  std::mutex mutex;  // guards progress, done, bytes, failed and *error
  bool failed = false;
  // The first failure is the one reported (others may follow on threads still busy).
  auto fail = [&](const std::string& file, const std::string& message) {
    if (!failed) Fail(error, nullptr, file, message);
    failed = true;
    return false;
  };
  platform::File* file = cpk.file();
  RecordMemory memory(ThreadCount(options));
  const bool extracted = ParallelFor(files.size(), ThreadCount(options), [&](size_t i) {
    thread_local RecordBuffers buffers;
    const PackageItem& item = *files[i];
    const std::string target = platform::JoinPath(dir, platform::AnsiToUtf8(item.path));
    const CPKEntry& e = cpk.entry(item.index);
    RecordMemory::Use use(&memory, &buffers, e);
    // The file is created once the first piece of its content is at hand (a compressed item's
    // whole content), so that an item that cannot be read does not replace a file of that name.
    std::unique_ptr<platform::File> out;
    uint64_t at = 0;
    bool created = true, written = true;
    const bool read = ReadContentShared(file, e, memory.kept(), &buffers, [&](const uint8_t* data, size_t n) {
      if (!out) {
        out = env->OpenFile(target, platform::kWrite, platform::kShareRead, platform::Disposition::kCreateAlways);
        created = out != nullptr;
        if (!created) return false;
      }
      size_t put = 0;
      written = n == 0 || (out->WriteAt(at, data, n, &put) && put == n);
      at += n;
      return written;
    });
    if (!read && out) {
      // Nothing half-written stays behind to be taken for the item.
      out.reset();
      env->DeleteFile(target);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!created) return fail(target, "cannot create the file");
    if (!written) return fail(target, "cannot write the file");
    if (!read) return fail(package, "cannot read " + item.path + " (it does not decompress to its size)");
    bytes += e.fullSize;
    progress.Update(++done, chosen.size(), bytes);
    return true;
  });
  if (!extracted) return false;
  progress.Finish();
  if (options.stats) *options.stats = RunStats{done, bytes, (env->TickMs() - startMs) / 1000.0, 0};
  return true;
}

bool ExtractItemTo(const std::string& package, const std::string& rawItemPath, FILE* out, std::string* error) {
  PromptCollector prompts;
  CPK cpk;
  if (!cpk.Open(package, CPK::Access::kReadOnly)) return Fail(error, nullptr, package, OpenFailure(cpk, &prompts));
  const std::string itemPath = NormalizeItemPath(rawItemPath);
  const int index = cpk.FindIndex(PathKey(itemPath));
  if (index < 0) return Fail(error, &prompts, package, "no item " + itemPath);
  if (IsDirectoryEntry(cpk.entry(index))) return Fail(error, nullptr, package, itemPath + " is a folder, not a file");
  bool written = true;
  const bool read = ReadContent(&cpk, index, [&](const uint8_t* data, size_t n) {
    written = n == 0 || std::fwrite(data, 1, n, out) == n;
    return written;
  });
  if (!written || std::fflush(out) != 0) return Fail(error, nullptr, package, "cannot write the content of " + itemPath);
  if (!read) return Fail(error, &prompts, package, "cannot read " + itemPath);
  return true;
}

bool AddFile(const std::string& package, const std::string& file, const std::string& rawItemPath,
             const Options& options, std::string* error) {
  PromptCollector prompts;
  const std::string itemPath = NormalizeItemPath(rawItemPath);
  std::string why;
  if (!CheckItemPath(itemPath, &why)) return Fail(error, nullptr, package, "\"" + rawItemPath + "\": " + why);
  platform::Env* env = platform::GetEnv();
  if (env->GetPathKind(file) != platform::PathKind::kFile) return Fail(error, nullptr, file, "not a file");
  if (!RecoverPackage(package, error)) return false;

  engine::PackageJournal journal = JournalFor(package);
  CPK cpk;
  const bool existed = env->GetPathKind(package) != platform::PathKind::kNone;
  if (existed) {
    if (!cpk.Open(package)) return Fail(error, nullptr, package, OpenFailure(cpk, &prompts));
  } else {
    if (!journal.Begin(JournalName(package), false, 0, 0)) return Fail(error, nullptr, package, "cannot write the journal");
    if (!cpk.Create(package)) {
      journal.Recover();
      return Fail(error, nullptr, package, OpenFailure(cpk, &prompts));
    }
  }
  // Undo whatever this change wrote when it does not complete.
  // A change is durable (flushed) before its journal goes.
  auto undo = [&](bool result) {
    if (result && (!cpk.IsOpen() || cpk.Flush())) return journal.Commit(), true;
    cpk.Close();
    journal.Recover();
    return false;
  };
  const uint32_t key = PathKey(itemPath);
  const int existing = cpk.FindIndex(key);
  if (existing >= 0) {
    std::string path;
    if (!cpk.GetFullPath(key, &path)) return Fail(error, &prompts, package, "cannot read the path of " + itemPath);
    if (LowerPath(path) != LowerPath(itemPath)) {
      return Fail(error, nullptr, package, "\"" + itemPath + "\" has the same key as \"" + path + "\"");
    }
    if (IsDirectoryEntry(cpk.entry(existing))) return Fail(error, nullptr, package, itemPath + " is a directory");
    // The old item goes in a change of its own, so that the new record never lands in space the
    // journal's table still gives to the old one.
    if (!journal.Begin(JournalName(package), true, cpk.header().tableOffset, cpk.header().endOffset)) {
      return Fail(error, nullptr, package, "cannot write the journal");
    }
    if (!undo(cpk.DeleteItem(key))) return Fail(error, &prompts, package, "cannot replace " + itemPath);
  }
  if (existed && !journal.Begin(JournalName(package), true, cpk.header().tableOffset, cpk.header().endOffset)) {
    return Fail(error, nullptr, package, "cannot write the journal");
  }
  DirectoryMaker directories(&cpk);
  const size_t slash = itemPath.rfind('\\');
  const int64_t parent = directories.Ensure(slash == std::string::npos ? std::string() : itemPath.substr(0, slash));
  if (parent < 0) {
    undo(false);
    return Fail(error, &prompts, package, "cannot add the folder of " + itemPath);
  }
  if (!AddFileItem(&cpk, file, itemPath, static_cast<uint32_t>(parent), options, &prompts, nullptr, error)) {
    undo(false);
    return false;
  }
  if (!cpk.Flush() || !cpk.Close()) {
    undo(false);
    return Fail(error, &prompts, package, "cannot complete the change");
  }
  undo(true);
  return true;
}

bool DeleteItemPath(const std::string& package, const std::string& rawItemPath, std::string* error) {
  PromptCollector prompts;
  const std::string itemPath = NormalizeItemPath(rawItemPath);
  if (!RecoverPackage(package, error)) return false;
  CPK cpk;
  if (!cpk.Open(package)) return Fail(error, nullptr, package, OpenFailure(cpk, &prompts));
  const uint32_t key = PathKey(itemPath);
  if (cpk.FindIndex(key) < 0) return Fail(error, nullptr, package, "no item " + itemPath);
  engine::PackageJournal journal = JournalFor(package);
  if (!journal.Begin(JournalName(package), true, cpk.header().tableOffset, cpk.header().endOffset)) {
    return Fail(error, nullptr, package, "cannot write the journal");
  }
  if (!cpk.DeleteItem(key) || !cpk.Flush() || !cpk.Close()) {
    cpk.Close();
    journal.Recover();
    return Fail(error, &prompts, package, "cannot delete " + itemPath);
  }
  journal.Commit();
  return true;
}

bool VerifyPackage(const std::string& package, const Options& options, std::vector<std::string>* faults,
                   std::string* error) {
  PromptCollector prompts;
  Progress progress(options, "checked");
  const uint64_t startMs = platform::GetEnv()->TickMs();
  uint64_t checked = 0, bytes = 0;
  CPK cpk;
  faults->clear();
  if (!cpk.Open(package, CPK::Access::kReadOnly)) return Fail(error, nullptr, package, OpenFailure(cpk, &prompts));
  // Faults by table index, so that they are reported in table order although the records are
  // checked on several threads.
  std::vector<std::vector<std::string>> found(cpk.header().usedCount);
  auto fault = [&](uint32_t i, const std::string& what, const std::string& text) {
    std::string line = what + ": " + text;
    const std::string said = prompts.Take();
    if (!said.empty()) line += " (" + said + ")";
    found[i].push_back(line);
  };
  // Paths, keys and name tails here; the digest and the decompression of each file's record below.
  struct Job {
    uint32_t index;
    std::string path;
    uint8_t digest[16];
  };
  std::vector<Job> jobs;
  for (uint32_t i = 0; i < cpk.header().usedCount; ++i) {
    const int index = static_cast<int>(i);
    const CPKEntry e = cpk.entry(index);
    if (!IsLiveEntry(e)) continue;
    std::string path;
    const std::string label = platform::StringPrintf("entry %u (key %08X)", i, e.key);
    if (!cpk.GetFullPath(e.key, &path) || path.empty()) {
      fault(i, label, "its path cannot be built");
      continue;
    }
    if (PathKey(path) != e.key) {
      fault(i, path, platform::StringPrintf("the key %08X is not the key of its path (%08X)", e.key, PathKey(path)));
    }
    std::vector<uint8_t> tail(e.tailSize);
    if (!ReadAllAt(cpk.file(), static_cast<uint64_t>(e.offset) + e.storedSize, tail.data(), tail.size())) {
      fault(i, path, "its record cannot be read");
      continue;
    }
    const std::string name = LastComponent(path);
    if (e.tailSize != name.size() + kCpkTailExtra || tail[name.size()] != 0 || tail[name.size() + 1] != 0) {
      fault(i, path, "its name tail is malformed");
      continue;
    }
    if (IsDirectoryEntry(e)) {
      progress.Update(++checked, cpk.header().liveCount, bytes);
      continue;
    }
    Job job;
    job.index = i;
    job.path = path;
    std::memcpy(job.digest, tail.data() + tail.size() - 16, 16);
    jobs.push_back(std::move(job));
  }
  std::mutex mutex;  // guards progress, checked and bytes
  platform::File* file = cpk.file();
  RecordMemory memory(ThreadCount(options));
  ParallelFor(jobs.size(), ThreadCount(options), [&](size_t k) {
    thread_local RecordBuffers buffers;
    const Job& job = jobs[k];
    const CPKEntry& e = cpk.entry(static_cast<int>(job.index));
    RecordMemory::Use use(&memory, &buffers, e);
    std::vector<std::string>& out = found[job.index];
    // A compressed record is read once, digested and decompressed; a stored one is digested in
    // pieces.
    const bool whole = e.method != CPK_METHOD_STORED;
    Md5Context md5;
    Md5Init(&md5);
    bool read = true;
    for (uint64_t done = 0; done < e.storedSize && read;) {
      const size_t n = static_cast<size_t>(whole ? e.storedSize : std::min<uint64_t>(memory.kept(), e.storedSize - done));
      read = ReadPiece(file, e.offset + done, n, &buffers.stored);
      if (read) Md5Update(&md5, buffers.stored.data(), n);
      done += n;
    }
    uint8_t digest[16];
    Md5Final(&md5, digest);
    if (!read) {
      out.push_back(job.path + ": its record cannot be read");
    } else if (std::memcmp(digest, job.digest, 16) != 0) {
      out.push_back(job.path + ": the stored data does not match the digest in its trailer");
    } else if (whole && !(e.method == CPK_METHOD_LZO &&
                          (e.fullSize == 0 || (e.storedSize != 0 && DecompressRecord(buffers.stored.data(), e.storedSize,
                                                                                     e.fullSize, &buffers.content))))) {
      out.push_back(job.path + ": it does not decompress to its full size");
    }
    std::lock_guard<std::mutex> lock(mutex);
    bytes += e.storedSize;
    progress.Update(++checked, cpk.header().liveCount, bytes);
    return true;
  });
  for (std::vector<std::string>& lines : found) {
    for (std::string& line : lines) faults->push_back(std::move(line));
  }
  progress.Finish();
  if (options.stats) {
    *options.stats = RunStats{checked, bytes, (platform::GetEnv()->TickMs() - startMs) / 1000.0, 0};
  }
  return true;
}

bool MakePatch(const std::string& oldDir, const std::string& newDir, const std::string& patch,
               const Options& options, PatchReport* report, std::string* error) {
  PromptCollector prompts;
  *report = PatchReport();
  platform::Env* env = platform::GetEnv();
  if (env->GetPathKind(oldDir) != platform::PathKind::kDirectory) return Fail(error, nullptr, oldDir, "not a folder");
  if (env->GetPathKind(newDir) != platform::PathKind::kDirectory) return Fail(error, nullptr, newDir, "not a folder");
  NewPackage out(patch);
  if (!out.Start()) return Fail(error, nullptr, patch, OpenFailure(*out.cpk(), &prompts));
  PatchBuilder builder(oldDir, newDir, options, report, &prompts, error);
  if (!builder.Build(out.cpk())) return false;
  if (!out.Finish()) return Fail(error, &prompts, patch, "cannot complete the patch");
  return true;
}

}  // namespace packageops
