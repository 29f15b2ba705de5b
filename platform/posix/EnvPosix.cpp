// The Env of the native (Linux) build.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/Env.h"
#include "platform/Text.h"
#include "platform/posix/PosixCalls.h"

extern char** environ;

// File sizes and offsets are 64-bit on every target, the 32-bit ones included; the build defines
// _FILE_OFFSET_BITS=64 (and _TIME_BITS=64) so that the system's own types follow.
static_assert(sizeof(off_t) == 8, "off_t must be 64-bit: build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "time_t must be 64-bit: build with _TIME_BITS=64");

namespace platform {

namespace posix {
PosixCalls& Calls() {
  static PosixCalls calls{&::readdir, &::stat};
  return calls;
}
}  // namespace posix

uint32_t LastError() { return static_cast<uint32_t>(errno); }
void SetLastError(uint32_t code) { errno = static_cast<int>(code); }
std::string SystemErrorText(uint32_t code) {
  if (code == 0) return std::string();
  char buffer[256];
  // GNU strerror_r returns the text; XSI fills the buffer.
  auto result = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  if constexpr (std::is_same<decltype(result), char*>::value) return std::string(result);
  else return result == 0 ? std::string(buffer) : std::string();
}
uint32_t ErrorDiskFull() { return ENOSPC; }
uint32_t ErrorFileNotFound() { return ENOENT; }
uint32_t ErrorSharingViolation() { return EBUSY; }

namespace {

std::string NativePath(const std::string& path) {
  std::string out = path;
  for (char& c : out) if (c == '\\') c = '/';
  return out;
}

class PosixView : public MappedView {
 public:
  PosixView(void* base, size_t mapped, const uint8_t* data, size_t size)
      : base_(base), mapped_(mapped), data_(data), size_(size) {}
  ~PosixView() override { munmap(base_, mapped_); }
  const uint8_t* data() const override { return data_; }
  size_t size() const override { return size_; }

 private:
  void* base_;
  size_t mapped_;
  const uint8_t* data_;
  size_t size_;
};

class PosixMapping : public FileMapping {
 public:
  PosixMapping(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~PosixMapping() override { close(fd_); }
  uint64_t size() const override { return size_; }
  std::unique_ptr<MappedView> MapView(uint64_t offset, size_t length) override {
    if (offset >= size_) { errno = EINVAL; return nullptr; }
    if (length == 0) {
      // "To the end" of a file larger than the address space can hold is refused, not cut.
      const uint64_t rest = size_ - offset;
      if (rest > SIZE_MAX) { errno = ENOMEM; return nullptr; }
      length = static_cast<size_t>(rest);
    }
    if (length > size_ - offset) { errno = EINVAL; return nullptr; }
    const uint64_t granularity = GetEnv()->AllocationGranularity();
    const uint64_t start = offset / granularity * granularity;
    const size_t lead = static_cast<size_t>(offset - start);
    if (length > SIZE_MAX - lead) { errno = ENOMEM; return nullptr; }
    const size_t mapped = lead + length;
    void* base = mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
    if (base == MAP_FAILED) return nullptr;
    return std::make_unique<PosixView>(base, mapped, static_cast<uint8_t*>(base) + (offset - start), length);
  }

 private:
  int fd_;  // own descriptor, so the mapping outlives the File as on Windows
  uint64_t size_;
};

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { close(fd_); }

  bool Read(void* buffer, size_t n, size_t* got) override {
    size_t total = 0;
    while (total < n) {
      ssize_t r = ::read(fd_, static_cast<char*>(buffer) + total, n - total);
      if (r < 0) { if (errno == EINTR) continue; if (got) *got = total; return false; }
      if (r == 0) break;
      total += static_cast<size_t>(r);
    }
    if (got) *got = total;
    return true;
  }
  bool Write(const void* buffer, size_t n, size_t* put) override {
    size_t total = 0;
    while (total < n) {
      ssize_t r = ::write(fd_, static_cast<const char*>(buffer) + total, n - total);
      if (r < 0) { if (errno == EINTR) continue; if (put) *put = total; return false; }
      total += static_cast<size_t>(r);
    }
    if (put) *put = total;
    return true;
  }
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override {
    size_t total = 0;
    while (total < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buffer) + total, n - total, static_cast<off_t>(offset + total));
      if (r < 0) { if (errno == EINTR) continue; if (got) *got = total; return false; }
      if (r == 0) break;
      total += static_cast<size_t>(r);
    }
    if (got) *got = total;
    return true;
  }
  bool WriteAt(uint64_t offset, const void* buffer, size_t n, size_t* put) override {
    size_t total = 0;
    while (total < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buffer) + total, n - total, static_cast<off_t>(offset + total));
      if (r < 0) { if (errno == EINTR) continue; if (put) *put = total; return false; }
      total += static_cast<size_t>(r);
    }
    if (put) *put = total;
    return true;
  }
  bool Seek(uint64_t offset) override { return lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(-1); }
  bool Tell(uint64_t* offset) override {
    off_t r = lseek(fd_, 0, SEEK_CUR);
    if (r < 0) return false;
    *offset = static_cast<uint64_t>(r);
    return true;
  }
  bool SetEnd() override {
    off_t r = lseek(fd_, 0, SEEK_CUR);
    return r >= 0 && ftruncate(fd_, r) == 0;
  }
  bool Size(uint64_t* size) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  // fdatasync covers the data and the length (what reading the file back needs), not the times.
  bool Flush() override {
    for (;;) {
      if (fdatasync(fd_) == 0) return true;
      if (errno != EINTR) return false;
    }
  }
  void StartWriteback(uint64_t offset, uint64_t n) override {
#ifdef SYNC_FILE_RANGE_WRITE
    sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#endif
  }
  bool CopyFrom(File* source, uint64_t sourceOffset, uint64_t offset, uint64_t n) override {
    // The kernel copies between two of our own files (and may share blocks where the file
    // system can); anything else, or a kernel or file system that cannot, goes through a buffer.
    auto* from = dynamic_cast<PosixFile*>(source);
    uint64_t done = 0;
    while (from != nullptr && done < n) {
      loff_t in = static_cast<loff_t>(sourceOffset + done), out = static_cast<loff_t>(offset + done);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, 1u << 30));
      const ssize_t r = copy_file_range(from->fd_, &in, fd_, &out, want, 0);
      if (r > 0) {
        done += static_cast<uint64_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EBADF) {
        return false;
      }
      break;  // end of the source (r == 0) or no kernel copy here: the rest through a buffer
    }
    return done == n || File::CopyFrom(source, sourceOffset + done, offset + done, n - done);
  }
  std::unique_ptr<FileMapping> MapReadOnly() override {
    uint64_t size = 0;
    if (!Size(&size)) return nullptr;
    if (size == 0) { errno = EINVAL; return nullptr; }
    int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixMapping>(fd, size);
  }

 private:
  int fd_;
};

class PosixNamedMutex : public NamedMutex {
 public:
  PosixNamedMutex(int fd, bool existed) : fd_(fd), existed_(existed) {}
  ~PosixNamedMutex() override { if (fd_ >= 0) close(fd_); }
  bool AlreadyExisted() const override { return existed_; }

 private:
  int fd_;
  bool existed_;
};

struct flock FirstByte(short type) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

// Named mutexes are lock files in one folder per log-on session: the user's runtime folder, or
// the folder LAUNCHER_MUTEX_DIR names, which a test run sets so that its mutexes are its own and
// two runs on one machine do not see each other's "game is running".
std::string MutexPath(const std::string& name) {
  std::string base;
  if (const char* own = getenv("LAUNCHER_MUTEX_DIR"); own && *own) {
    base = own;
    // Made on first use; when it cannot be, opening the lock file in it fails and says why.
    const int saved = errno;
    mkdir(base.c_str(), 0700);
    errno = saved;
  } else {
    const char* dir = getenv("XDG_RUNTIME_DIR");
    base = (dir && *dir) ? dir : "/tmp";
  }
  std::string safe;
  for (char c : name) safe += (isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  return base + "/launcher-mutex-" + std::to_string(getuid()) + "-" + safe + ".lock";
}

CalendarTime FromTm(const struct tm& t, long nanoseconds) {
  CalendarTime c;
  c.year = t.tm_year + 1900;
  c.month = t.tm_mon + 1;
  c.day = t.tm_mday;
  c.hour = t.tm_hour;
  c.minute = t.tm_min;
  c.second = t.tm_sec;
  c.millisecond = static_cast<int>(nanoseconds / 1000000);
  c.dayOfWeek = t.tm_wday;
  return c;
}

class PosixEnv : public Env {
 public:
  std::unique_ptr<File> OpenFile(const std::string& path, unsigned access, unsigned share,
                                 Disposition disposition, unsigned flags) override {
    int oflags = O_CLOEXEC;
    if ((access & kReadWrite) == kReadWrite) oflags |= O_RDWR;
    else if (access & kWrite) oflags |= O_WRONLY;
    else oflags |= O_RDONLY;
    switch (disposition) {
      case Disposition::kOpenExisting: break;
      case Disposition::kCreateAlways: oflags |= O_CREAT | O_TRUNC; break;
      case Disposition::kOpenAlways: oflags |= O_CREAT; break;
      case Disposition::kCreateNew: oflags |= O_CREAT | O_EXCL; break;
    }
    const std::string native = NativePath(path);
    struct stat st;
    if (stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) { errno = EISDIR; return nullptr; }
    int fd = ::open(native.c_str(), oflags, (flags & kFlagOwnerOnly) ? 0600 : 0644);
    if (fd < 0) return nullptr;
    // Writers that exclude other writers take an advisory lock, so two of our own processes
    // cannot both write one package; readers that share writes take none.
    if ((access & kWrite) && !(share & kShareWrite)) {
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) { close(fd); errno = EBUSY; return nullptr; }
    }
    if (flags & kFlagRandomAccess) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    if (flags & kFlagSequential) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    errno = 0;
    return std::make_unique<PosixFile>(fd);
  }
  PathKind GetPathKind(const std::string& path) override {
    struct stat st;
    if (stat(NativePath(path).c_str(), &st) != 0) return PathKind::kNone;
    return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kFile;
  }
  bool DeleteFile(const std::string& path) override {
    const std::string native = NativePath(path);
    struct stat st;
    if (lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) { errno = EISDIR; return false; }
    return unlink(native.c_str()) == 0;
  }
  bool RemoveDirectory(const std::string& path) override { return rmdir(NativePath(path).c_str()) == 0; }
  bool CreateDirectory(const std::string& path) override {
    const std::string native = NativePath(path);
    if (mkdir(native.c_str(), 0755) == 0) return true;
    if (errno == EEXIST) {
      struct stat st;
      return stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
  }
  bool ListDirectory(const std::string& path, std::vector<DirEntry>* entries) override {
    return List(path, entries, false);
  }
  bool ListDirectoryWithLinks(const std::string& path, std::vector<DirEntry>* entries) override {
    return List(path, entries, true);
  }
  bool List(const std::string& path, std::vector<DirEntry>* entries, bool keepBrokenLinks) {
    entries->clear();
    const std::string native = NativePath(path);
    DIR* dir = opendir(native.c_str());
    if (!dir) return false;
    const posix::PosixCalls& calls = posix::Calls();
    std::vector<DirEntry> found;
    int error = 0;
    for (;;) {
      // readdir gives null both at the end and on an error; only errno tells them apart.
      errno = 0;
      struct dirent* e = calls.readdir(dir);
      if (!e) { error = errno; break; }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.name = name;
      const std::string child = native + "/" + name;
      struct stat st;
      if (calls.stat(child.c_str(), &st) != 0) {
        const int statError = errno;
        // An entry removed since readdir saw it is simply no longer there; anything else (a link
        // to nothing, no access, a size the call cannot give) makes the listing fail, since a
        // guessed kind or size would be taken for the truth.
        struct stat link;
        if (statError == ENOENT && lstat(child.c_str(), &link) != 0 && errno == ENOENT) continue;
        if (keepBrokenLinks && statError == ENOENT && lstat(child.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
          entry.isLink = true;
          entry.brokenLink = true;
          found.push_back(std::move(entry));
          continue;
        }
        error = statError;
        break;
      }
      struct stat link;
      entry.isLink = lstat(child.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
      entry.isSpecial = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
      entry.isDirectory = S_ISDIR(st.st_mode);
      entry.size = entry.isDirectory ? 0 : static_cast<uint64_t>(st.st_size);
      found.push_back(std::move(entry));
    }
    closedir(dir);
    if (error != 0) { errno = error; return false; }
    *entries = std::move(found);
    errno = 0;
    return true;
  }
  bool MoveFile(const std::string& from, const std::string& to) override {
    return rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
  }
  bool SyncDirectory(const std::string& path) override {
    const int fd = ::open(NativePath(path.empty() ? std::string(".") : path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int r;
    do {
      r = fsync(fd);
    } while (r != 0 && errno == EINTR);
    const int e = errno;
    close(fd);
    errno = r == 0 ? 0 : e;
    return r == 0;
  }
  bool CopyFile(const std::string& from, const std::string& to) override {
    int in = ::open(NativePath(from).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    fstat(in, &st);
    int out = ::open(NativePath(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) { int e = errno; close(in); errno = e; return false; }
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
      ssize_t r = ::read(in, buffer.data(), buffer.size());
      if (r < 0) { if (errno == EINTR) continue; ok = false; break; }
      if (r == 0) break;
      ssize_t done = 0;
      while (done < r) {
        ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(r - done));
        if (w < 0) { if (errno == EINTR) continue; ok = false; break; }
        done += w;
      }
      if (!ok) break;
    }
    int e = errno;
    close(in);
    if (close(out) != 0) ok = false;
    errno = ok ? 0 : e;
    return ok;
  }
  bool FreeDiskSpace(const std::string& path, uint64_t* bytes) override {
    struct statvfs s;
    const std::string native = path.empty() ? std::string(".") : NativePath(path);
    if (statvfs(native.c_str(), &s) != 0) return false;
    *bytes = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
    return true;
  }
  uint32_t AllocationGranularity() override {
    static const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    return page;
  }
  std::string ModulePath() override {
    char buffer[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
  }
  std::string CurrentDirectory() override {
    char buffer[PATH_MAX + 1];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
  }
  bool SetCurrentDirectory(const std::string& path) override { return chdir(NativePath(path).c_str()) == 0; }
  uint32_t CurrentProcessId() override { return static_cast<uint32_t>(getpid()); }
  bool StartProcess(const std::string& program, const std::string& arguments,
                    const std::string& workingDirectory, uint32_t* pid) override {
    // Arguments are split at blanks, with double quotes grouping, as a Windows program would.
    std::vector<std::string> args{NativePath(program)};
    std::string current;
    bool quoted = false, any = false;
    for (char c : arguments) {
      if (c == '"') { quoted = !quoted; any = true; continue; }
      if (c == ' ' && !quoted) { if (any) args.push_back(current); current.clear(); any = false; continue; }
      current += c;
      any = true;
    }
    if (any) args.push_back(current);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // fork + exec so the child can change directory; children are reaped by a detached waiter.
    // A close-on-exec pipe carries the child's errno back when chdir or exec fails, so a missing
    // program is a failure here as it is on Windows.
    const std::string directory = NativePath(workingDirectory);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    pid_t child = fork();
    if (child < 0) {
      const int e = errno;
      close(report[0]);
      close(report[1]);
      errno = e;
      return false;
    }
    if (child == 0) {
      close(report[0]);
      if (workingDirectory.empty() || chdir(directory.c_str()) == 0) execv(argv[0], argv.data());
      const int e = errno;
      ssize_t ignored = ::write(report[1], &e, sizeof e);
      (void)ignored;
      _exit(127);
    }
    close(report[1]);
    int childError = 0;
    ssize_t r;
    do {
      r = ::read(report[0], &childError, sizeof childError);
    } while (r < 0 && errno == EINTR);
    close(report[0]);
    if (r == static_cast<ssize_t>(sizeof childError)) {
      int status;
      waitpid(child, &status, 0);
      errno = childError;
      return false;
    }
    if (pid) *pid = static_cast<uint32_t>(child);
    std::thread([child] { int status; waitpid(child, &status, 0); }).detach();
    return true;
  }
  bool WaitForProcess(uint32_t pid, int64_t timeoutMs) override {
    const uint64_t start = TickMs();
    for (;;) {
      if (pid == 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) return true;
      // A zombie child has ended even though it still has an id.
      char path[64];
      snprintf(path, sizeof path, "/proc/%u/stat", pid);
      if (FILE* f = fopen(path, "r")) {
        char state = 0;
        int r = fscanf(f, "%*d %*s %c", &state);
        fclose(f);
        if (r == 1 && (state == 'Z' || state == 'X')) return true;
      }
      if (timeoutMs >= 0 && TickMs() - start >= static_cast<uint64_t>(timeoutMs)) return false;
      SleepMs(10);
    }
  }
  // A named mutex is a lock file: every holder keeps a shared lock on its first byte (an open
  // file description lock, so threads of one process hold it apart, as handles do on Windows).
  std::unique_ptr<NamedMutex> CreateNamedMutex(const std::string& name) override {
    int fd = ::open(MutexPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // An exclusive lock that cannot be had means another holder exists. It is turned into the
    // shared lock in one step; a shared lock waits only while another creator makes that probe.
    struct flock lock = FirstByte(F_WRLCK);
    bool existed = fcntl(fd, F_OFD_SETLK, &lock) != 0;
    lock = FirstByte(F_RDLCK);
    while (fcntl(fd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
    }
    errno = 0;
    return std::make_unique<PosixNamedMutex>(fd, existed);
  }
  // Asks whether a lock is held without taking one, so probing never makes the mutex exist for
  // anyone else, not even for a moment.
  bool NamedMutexExists(const std::string& name) override {
    int fd = ::open(MutexPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock = FirstByte(F_WRLCK);
    const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    errno = 0;
    return held;
  }
  bool ShellOpen(const std::string& target) override {
    uint32_t pid = 0;
    return StartProcess("/usr/bin/xdg-open", "\"" + target + "\"", std::string(), &pid);
  }
  uint64_t TickMs() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }
  CalendarTime LocalTime() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    localtime_r(&ts.tv_sec, &t);
    return FromTm(t, ts.tv_nsec);
  }
  CalendarTime UtcTime() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    gmtime_r(&ts.tv_sec, &t);
    return FromTm(t, ts.tv_nsec);
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  int32_t StandardTimeBiasSeconds() override {
    tzset();
    return static_cast<int32_t>(timezone);  // seconds west of UTC, standard time
  }
  bool FileWriteTime(const std::string& path, CalendarTime* utc) override {
    struct stat st;
    if (stat(NativePath(path).c_str(), &st) != 0) return false;
    struct tm t;
    if (gmtime_r(&st.st_mtim.tv_sec, &t) == nullptr) return false;
    *utc = FromTm(t, st.st_mtim.tv_nsec);
    return true;
  }
};

}  // namespace

Env* DefaultEnv() {
  static PosixEnv env;
  return &env;
}

}  // namespace platform
