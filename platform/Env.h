// The operating-system layer. Every call the portable core makes to the system goes through the
// one Env instance that the build picked (win32 or posix), so tests can swap in a wrapper that
// injects faults (a full disk, a failing open, a clock that jumps) without touching core code.
//
// Paths are UTF-8 and may use backslashes as separators, as the game's own paths do; the posix
// implementation maps them to slashes. Errors leave a system error code in the calling thread's
// "last error" (see LastError) so that error prompts can show the system's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// --- error codes -----------------------------------------------------------------------------

// The calling thread's last system error (GetLastError on Windows, errno elsewhere).
uint32_t LastError();
void SetLastError(uint32_t code);
// The system's text for an error code exactly as the system gives it (on Windows with its trailing
// CR LF, which the error prompt shows verbatim); empty if it has none.
std::string SystemErrorText(uint32_t code);

// Well-known codes in the platform's own numbering, for code that must tell them apart.
uint32_t ErrorDiskFull();
uint32_t ErrorFileNotFound();
uint32_t ErrorSharingViolation();

// --- files -----------------------------------------------------------------------------------

enum Access : unsigned { kRead = 1, kWrite = 2, kReadWrite = 3 };
// Which other openers are let in while this handle is open (the Windows share modes; the posix
// implementation approximates them with advisory locks where a format depends on them).
enum Share : unsigned { kShareNone = 0, kShareRead = 1, kShareWrite = 2, kShareDelete = 4 };
enum class Disposition {
  kOpenExisting,   // fail if missing
  kCreateAlways,   // create or truncate
  kOpenAlways,     // open or create
  kCreateNew,      // fail if present
};
enum OpenFlags : unsigned {
  kFlagNone = 0,
  kFlagRandomAccess = 1,
  kFlagSequential = 2,
  kFlagWriteThrough = 4,
  // A file that this call creates can be opened by its owner only (a secret key): mode 0600 on
  // posix, a protected access list granting only the owner on Windows.
  kFlagOwnerOnly = 8,
};

class MappedView;
class FileMapping;

// One open file handle with a current position. Not thread-safe; ReadAt/WriteAt do not move the
// current position and may be used from several threads on one handle.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at the current position; *got is the count (0 at end of file).
  virtual bool Read(void* buffer, size_t n, size_t* got) = 0;
  // Writes n bytes at the current position; *put may be less than n when the disk is full.
  virtual bool Write(const void* buffer, size_t n, size_t* put) = 0;
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) = 0;
  virtual bool WriteAt(uint64_t offset, const void* buffer, size_t n, size_t* put) = 0;
  virtual bool Seek(uint64_t offset) = 0;
  virtual bool Tell(uint64_t* offset) = 0;
  // Cuts or extends the file at the current position.
  virtual bool SetEnd() = 0;
  virtual bool Size(uint64_t* size) = 0;
  // Makes every byte written through this handle, and the file's length, durable: once this
  // returns true they survive a power loss (FlushFileBuffers; fdatasync). The file's name in its
  // folder is not covered: a new or renamed file also needs Env::SyncDirectory of its folder.
  virtual bool Flush() = 0;
  // Asks the system to start writing the given bytes to the disk now, without waiting for them
  // (sync_file_range on Linux), so that a later Flush has less left to wait for. Only a hint: it
  // makes nothing durable, and files without such a call ignore it.
  virtual void StartWriteback(uint64_t offset, uint64_t n) {}
  // Copies n bytes of source from sourceOffset to offset of this file, as one request where the
  // system copies between files itself (in the kernel, without the bytes passing through this
  // process), else in large pieces through a buffer. Neither position moves. False when fewer
  // than n bytes were copied.
  virtual bool CopyFrom(File* source, uint64_t sourceOffset, uint64_t offset, uint64_t n);
  // A read-only mapping of the whole file. Fails for an empty file (as the system does).
  virtual std::unique_ptr<FileMapping> MapReadOnly() = 0;
};

// A read-only view of part of a mapping. The system needs views to start at a multiple of the
// allocation granularity; MapView aligns down internally and data() points at the offset asked for.
class MappedView {
 public:
  virtual ~MappedView() = default;
  virtual const uint8_t* data() const = 0;
  virtual size_t size() const = 0;
};

class FileMapping {
 public:
  virtual ~FileMapping() = default;
  virtual uint64_t size() const = 0;
  // View of [offset, offset + length); length 0 means "to the end of the mapping".
  virtual std::unique_ptr<MappedView> MapView(uint64_t offset, size_t length) = 0;
};

struct DirEntry {
  std::string name;  // no path
  bool isDirectory = false;
  uint64_t size = 0;
  bool isLink = false;      // a symbolic link (or other reparse point); the fields above describe its target
  bool isSpecial = false;   // neither a regular file nor a folder: a FIFO, socket or device
  bool brokenLink = false;  // a symbolic link to nothing (ListDirectoryWithLinks only)
};

enum class PathKind { kNone, kFile, kDirectory };

// A named mutex visible to every process of the log-on session. Released when destroyed.
class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
  // True when another handle of the same name was open before this one was created.
  virtual bool AlreadyExisted() const = 0;
};

struct CalendarTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0, dayOfWeek = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // Files and directories.
  virtual std::unique_ptr<File> OpenFile(const std::string& path, unsigned access, unsigned share,
                                         Disposition disposition, unsigned flags = kFlagNone) = 0;
  virtual PathKind GetPathKind(const std::string& path) = 0;
  virtual bool DeleteFile(const std::string& path) = 0;
  virtual bool RemoveDirectory(const std::string& path) = 0;
  virtual bool CreateDirectory(const std::string& path) = 0;  // one level; true if it now exists
  virtual bool ListDirectory(const std::string& path, std::vector<DirEntry>* entries) = 0;
  // As ListDirectory, but a symbolic link to nothing is listed (brokenLink) instead of failing the
  // listing, for callers that report such links and go on.
  virtual bool ListDirectoryWithLinks(const std::string& path, std::vector<DirEntry>* entries) {
    return ListDirectory(path, entries);
  }
  // Clears a file's read-only attribute so that it can be replaced or deleted. True when the file
  // is now writable; systems without such an attribute (where deleting needs no such step) keep
  // this default.
  virtual bool SetFileWritable(const std::string& path) { return true; }
  // Renames, replacing an existing target atomically where the system allows it.
  virtual bool MoveFile(const std::string& from, const std::string& to) = 0;
  // Makes the entries of a folder durable: the files created, renamed or deleted in it survive a
  // power loss once this returns true (fsync of the folder on posix; on Windows the folder is
  // flushed where the file system allows it, and its log is committed by write-through renames
  // and file flushes otherwise).
  virtual bool SyncDirectory(const std::string& path) = 0;
  virtual bool CopyFile(const std::string& from, const std::string& to) = 0;  // overwrites
  // Bytes available to the caller on the volume holding path ("" = the current directory).
  virtual bool FreeDiskSpace(const std::string& path, uint64_t* bytes) = 0;
  virtual uint32_t AllocationGranularity() = 0;

  // Process, current directory, module path.
  virtual std::string ModulePath() = 0;  // full path of the running program
  virtual std::string CurrentDirectory() = 0;
  virtual bool SetCurrentDirectory(const std::string& path) = 0;
  virtual uint32_t CurrentProcessId() = 0;
  // Starts a program. commandLine holds the program path (quoted when it has blanks) and its
  // arguments, as Windows takes it. *pid receives the new process id when not null.
  virtual bool StartProcess(const std::string& program, const std::string& arguments,
                            const std::string& workingDirectory, uint32_t* pid) = 0;
  // Waits until the process ends; true at once when pid names no running process.
  // timeoutMs < 0 waits without limit; false when the time ran out.
  virtual bool WaitForProcess(uint32_t pid, int64_t timeoutMs) = 0;
  virtual std::unique_ptr<NamedMutex> CreateNamedMutex(const std::string& name) = 0;
  // True when some process holds a named mutex of this name.
  virtual bool NamedMutexExists(const std::string& name) = 0;
  // Opens a document, page or program with the system's default handler.
  virtual bool ShellOpen(const std::string& target) = 0;

  // Time.
  virtual uint64_t TickMs() = 0;  // monotonic milliseconds
  virtual CalendarTime LocalTime() = 0;
  virtual CalendarTime UtcTime() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
  // Seconds that turn a local standard time (daylight saving left out) into UTC: UTC = local +
  // bias, as the system's time zone says (west of Greenwich positive).
  virtual int32_t StandardTimeBiasSeconds() { return 0; }
  // The time of the last write of a file or folder, in UTC; false when it cannot be read.
  virtual bool FileWriteTime(const std::string& path, CalendarTime* utc) { return false; }
};

// The Env of this build. Never null.
Env* GetEnv();
// Replaces the Env for tests; returns the previous one. Not thread-safe: call before threads start.
Env* SetEnvForTesting(Env* env);

// An Env that forwards every call to another; tests derive from it and override what they fault.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  std::unique_ptr<File> OpenFile(const std::string& p, unsigned a, unsigned s, Disposition d,
                                 unsigned f) override { return target_->OpenFile(p, a, s, d, f); }
  PathKind GetPathKind(const std::string& p) override { return target_->GetPathKind(p); }
  bool DeleteFile(const std::string& p) override { return target_->DeleteFile(p); }
  bool RemoveDirectory(const std::string& p) override { return target_->RemoveDirectory(p); }
  bool CreateDirectory(const std::string& p) override { return target_->CreateDirectory(p); }
  bool ListDirectory(const std::string& p, std::vector<DirEntry>* e) override { return target_->ListDirectory(p, e); }
  bool ListDirectoryWithLinks(const std::string& p, std::vector<DirEntry>* e) override {
    return target_->ListDirectoryWithLinks(p, e);
  }
  bool SetFileWritable(const std::string& p) override { return target_->SetFileWritable(p); }
  bool MoveFile(const std::string& a, const std::string& b) override { return target_->MoveFile(a, b); }
  bool SyncDirectory(const std::string& p) override { return target_->SyncDirectory(p); }
  bool CopyFile(const std::string& a, const std::string& b) override { return target_->CopyFile(a, b); }
  bool FreeDiskSpace(const std::string& p, uint64_t* b) override { return target_->FreeDiskSpace(p, b); }
  uint32_t AllocationGranularity() override { return target_->AllocationGranularity(); }
  std::string ModulePath() override { return target_->ModulePath(); }
  std::string CurrentDirectory() override { return target_->CurrentDirectory(); }
  bool SetCurrentDirectory(const std::string& p) override { return target_->SetCurrentDirectory(p); }
  uint32_t CurrentProcessId() override { return target_->CurrentProcessId(); }
  bool StartProcess(const std::string& p, const std::string& a, const std::string& w, uint32_t* pid) override {
    return target_->StartProcess(p, a, w, pid);
  }
  bool WaitForProcess(uint32_t pid, int64_t t) override { return target_->WaitForProcess(pid, t); }
  std::unique_ptr<NamedMutex> CreateNamedMutex(const std::string& n) override { return target_->CreateNamedMutex(n); }
  bool NamedMutexExists(const std::string& n) override { return target_->NamedMutexExists(n); }
  bool ShellOpen(const std::string& t) override { return target_->ShellOpen(t); }
  uint64_t TickMs() override { return target_->TickMs(); }
  CalendarTime LocalTime() override { return target_->LocalTime(); }
  CalendarTime UtcTime() override { return target_->UtcTime(); }
  void SleepMs(uint32_t ms) override { target_->SleepMs(ms); }
  int32_t StandardTimeBiasSeconds() override { return target_->StandardTimeBiasSeconds(); }
  bool FileWriteTime(const std::string& p, CalendarTime* t) override { return target_->FileWriteTime(p, t); }

 protected:
  Env* target() const { return target_; }

 private:
  Env* target_;
};

// A File that forwards every call to another, owned or not; tests derive from it and override
// what they fault or watch. CopyFrom and StartWriteback are the base class's: a copy goes through
// this object's ReadAt and WriteAt, so whatever a derived class does there applies to copies too.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target) : owned_(std::move(target)), target_(owned_.get()) {}
  explicit FileWrapper(File* target) : target_(target) {}  // not owned
  bool Read(void* b, size_t n, size_t* got) override { return target_->Read(b, n, got); }
  bool Write(const void* b, size_t n, size_t* put) override { return target_->Write(b, n, put); }
  bool ReadAt(uint64_t o, void* b, size_t n, size_t* got) override { return target_->ReadAt(o, b, n, got); }
  bool WriteAt(uint64_t o, const void* b, size_t n, size_t* put) override { return target_->WriteAt(o, b, n, put); }
  bool Seek(uint64_t o) override { return target_->Seek(o); }
  bool Tell(uint64_t* o) override { return target_->Tell(o); }
  bool SetEnd() override { return target_->SetEnd(); }
  bool Size(uint64_t* s) override { return target_->Size(s); }
  bool Flush() override { return target_->Flush(); }
  std::unique_ptr<FileMapping> MapReadOnly() override { return target_->MapReadOnly(); }

 protected:
  File* target() const { return target_; }

 private:
  std::unique_ptr<File> owned_;
  File* target_;
};

// Convenience over GetEnv().
bool MakeDirectories(const std::string& path);  // every missing level
// The folder that holds path: the text before its last separator ("." when there is none).
std::string ParentDirectory(const std::string& path);
// SyncDirectory of the folder that holds path.
bool SyncParentDirectory(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);  // one backslash between
// A path as people on this system write it, for messages: the system's own separator throughout.
std::string DisplayPath(const std::string& path);
// Whether stream is a terminal (a console), and how many columns it shows (0: unknown or none).
bool IsTerminal(FILE* stream);
int TerminalColumns(FILE* stream);
// Makes stream pass bytes unchanged (no line-end translation), for binary output to a pipe.
void SetBinaryMode(FILE* stream);

}  // namespace platform
