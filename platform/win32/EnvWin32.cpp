// The Env of the Windows build. Paths and names arrive as UTF-8 and cross into the system as
// UTF-16; forward slashes in paths become backslashes so that the long-path and UNC forms work.
#include "platform/win32/Win32.h"

#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/Env.h"
#include "platform/Text.h"

namespace platform {

uint32_t LastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

// The launcher's error prompt shows this text verbatim after "Info:", so it is kept exactly as the
// system gives it, trailing CR LF included.
std::string SystemErrorText(uint32_t code) {
  const DWORD saved = ::GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    text = Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(buffer), n));
  }
  if (buffer != nullptr) LocalFree(buffer);
  ::SetLastError(saved);
  return text;
}

uint32_t ErrorDiskFull() { return ERROR_DISK_FULL; }
uint32_t ErrorFileNotFound() { return ERROR_FILE_NOT_FOUND; }
uint32_t ErrorSharingViolation() { return ERROR_SHARING_VIOLATION; }

namespace {

std::wstring Wide(const std::string& utf8) {
  const std::u16string u16 = Utf8ToUtf16(utf8);
  return std::wstring(u16.begin(), u16.end());
}

std::string Narrow(const wchar_t* text, size_t n) {
  return Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(text), n));
}

// A path for the file functions: UTF-16 with backslashes.
std::wstring WidePath(const std::string& utf8) {
  std::wstring path = Wide(utf8);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

// ReadFile and WriteFile take a DWORD count; larger requests go in pieces.
constexpr size_t kMaxChunk = size_t(1) << 30;

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o = {};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

class Win32View : public MappedView {
 public:
  Win32View(void* base, const uint8_t* data, size_t size) : base_(base), data_(data), size_(size) {}
  ~Win32View() override { UnmapViewOfFile(base_); }
  const uint8_t* data() const override { return data_; }
  size_t size() const override { return size_; }

 private:
  void* base_;  // start of the aligned view, as UnmapViewOfFile wants it
  const uint8_t* data_;
  size_t size_;
};

class Win32Mapping : public FileMapping {
 public:
  Win32Mapping(HANDLE mapping, uint64_t size, uint32_t granularity)
      : mapping_(mapping), size_(size), granularity_(granularity) {}
  ~Win32Mapping() override { CloseHandle(mapping_); }
  uint64_t size() const override { return size_; }

  std::unique_ptr<MappedView> MapView(uint64_t offset, size_t length) override {
    if (offset >= size_) { ::SetLastError(ERROR_INVALID_PARAMETER); return nullptr; }
    if (length == 0) {
      const uint64_t rest = size_ - offset;
      if (rest > SIZE_MAX) { ::SetLastError(ERROR_NOT_ENOUGH_MEMORY); return nullptr; }
      length = static_cast<size_t>(rest);
    }
    if (length > size_ - offset) { ::SetLastError(ERROR_INVALID_PARAMETER); return nullptr; }
    // Views must start at a multiple of the allocation granularity: map from the boundary below
    // and hand out a pointer to the byte asked for.
    const uint64_t start = offset / granularity_ * granularity_;
    const size_t lead = static_cast<size_t>(offset - start);
    if (length > SIZE_MAX - lead) { ::SetLastError(ERROR_NOT_ENOUGH_MEMORY); return nullptr; }
    void* base = MapViewOfFile(mapping_, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start & 0xFFFFFFFFu), lead + length);
    if (base == nullptr) return nullptr;
    return std::make_unique<Win32View>(base, static_cast<const uint8_t*>(base) + lead, length);
  }

 private:
  HANDLE mapping_;  // keeps the file open on its own, so the mapping may outlive the File
  uint64_t size_;
  uint32_t granularity_;
};

// Every transfer names its offset (OVERLAPPED on a synchronous handle), so ReadAt and WriteAt
// never depend on the handle's own file pointer and may run on several threads at once. The
// current position of Read, Write, Seek and SetEnd is kept here instead.
class Win32File : public File {
 public:
  Win32File(HANDLE handle, uint32_t granularity) : handle_(handle), granularity_(granularity) {}
  ~Win32File() override { CloseHandle(handle_); }

  bool Read(void* buffer, size_t n, size_t* got) override {
    size_t done = 0;
    const bool ok = ReadAt(position_, buffer, n, &done);
    position_ += done;
    if (got) *got = done;
    return ok;
  }
  bool Write(const void* buffer, size_t n, size_t* put) override {
    size_t done = 0;
    const bool ok = WriteAt(position_, buffer, n, &done);
    position_ += done;
    if (put) *put = done;
    return ok;
  }
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override {
    size_t total = 0;
    bool ok = true;
    while (total < n) {
      const DWORD want = static_cast<DWORD>(std::min(n - total, kMaxChunk));
      OVERLAPPED o = At(offset + total);
      DWORD r = 0;
      if (!ReadFile(handle_, static_cast<char*>(buffer) + total, want, &r, &o)) {
        if (::GetLastError() != ERROR_HANDLE_EOF) ok = false;
        total += r;
        break;
      }
      total += r;
      if (r == 0) break;  // end of file
    }
    if (got) *got = total;
    return ok;
  }
  bool WriteAt(uint64_t offset, const void* buffer, size_t n, size_t* put) override {
    size_t total = 0;
    bool ok = true;
    while (total < n) {
      const DWORD want = static_cast<DWORD>(std::min(n - total, kMaxChunk));
      OVERLAPPED o = At(offset + total);
      DWORD w = 0;
      if (!WriteFile(handle_, static_cast<const char*>(buffer) + total, want, &w, &o)) {
        total += w;  // a full disk may have taken part of it
        ok = false;
        break;
      }
      total += w;
      if (w == 0) { ::SetLastError(ERROR_WRITE_FAULT); ok = false; break; }
    }
    if (put) *put = total;
    return ok;
  }
  bool Seek(uint64_t offset) override {
    if (offset > static_cast<uint64_t>(LLONG_MAX)) { ::SetLastError(ERROR_NEGATIVE_SEEK); return false; }
    position_ = offset;
    return true;
  }
  bool Tell(uint64_t* offset) override {
    *offset = position_;
    return true;
  }
  bool SetEnd() override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(position_);
    return SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle_);
  }
  bool Size(uint64_t* size) override {
    LARGE_INTEGER s;
    if (!GetFileSizeEx(handle_, &s)) return false;
    *size = static_cast<uint64_t>(s.QuadPart);
    return true;
  }
  bool Flush() override { return FlushFileBuffers(handle_) != 0; }
  std::unique_ptr<FileMapping> MapReadOnly() override {
    uint64_t size = 0;
    if (!Size(&size)) return nullptr;
    // The system refuses to map an empty file (ERROR_FILE_INVALID); so do we, for both targets.
    if (size == 0) { ::SetLastError(ERROR_FILE_INVALID); return nullptr; }
    HANDLE mapping = CreateFileMappingW(handle_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return nullptr;
    return std::make_unique<Win32Mapping>(mapping, size, granularity_);
  }

 private:
  HANDLE handle_;
  uint32_t granularity_;
  uint64_t position_ = 0;
};

class Win32NamedMutex : public NamedMutex {
 public:
  Win32NamedMutex(HANDLE handle, bool existed) : handle_(handle), existed_(existed) {}
  ~Win32NamedMutex() override { CloseHandle(handle_); }
  bool AlreadyExisted() const override { return existed_; }

 private:
  HANDLE handle_;
  bool existed_;
};

CalendarTime FromSystemTime(const SYSTEMTIME& t) {
  CalendarTime c;
  c.year = t.wYear;
  c.month = t.wMonth;
  c.day = t.wDay;
  c.hour = t.wHour;
  c.minute = t.wMinute;
  c.second = t.wSecond;
  c.millisecond = t.wMilliseconds;
  c.dayOfWeek = t.wDayOfWeek;
  return c;
}

class Win32Env : public Env {
 public:
  Win32Env() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    granularity_ = info.dwAllocationGranularity ? info.dwAllocationGranularity : 65536;
  }

  std::unique_ptr<File> OpenFile(const std::string& path, unsigned access, unsigned share,
                                 Disposition disposition, unsigned flags) override {
    DWORD desired = 0;
    if (access & kRead) desired |= GENERIC_READ;
    if (access & kWrite) desired |= GENERIC_WRITE;
    DWORD shareMode = 0;
    if (share & kShareRead) shareMode |= FILE_SHARE_READ;
    if (share & kShareWrite) shareMode |= FILE_SHARE_WRITE;
    if (share & kShareDelete) shareMode |= FILE_SHARE_DELETE;
    DWORD creation = OPEN_EXISTING;
    switch (disposition) {
      case Disposition::kOpenExisting: creation = OPEN_EXISTING; break;
      case Disposition::kCreateAlways: creation = CREATE_ALWAYS; break;
      case Disposition::kOpenAlways: creation = OPEN_ALWAYS; break;
      case Disposition::kCreateNew: creation = CREATE_NEW; break;
    }
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (flags & kFlagRandomAccess) attributes |= FILE_FLAG_RANDOM_ACCESS;
    if (flags & kFlagSequential) attributes |= FILE_FLAG_SEQUENTIAL_SCAN;
    if (flags & kFlagWriteThrough) attributes |= FILE_FLAG_WRITE_THROUGH;
    SECURITY_ATTRIBUTES security = {};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (flags & kFlagOwnerOnly) {
      // Only the file's owner (and the system) may open it; inherited entries are not taken.
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        return nullptr;
      }
      security.nLength = sizeof security;
      security.lpSecurityDescriptor = descriptor;
    }
    HANDLE handle = CreateFileW(WidePath(path).c_str(), desired, shareMode, descriptor ? &security : nullptr, creation,
                                attributes, nullptr);
    if (descriptor) {
      const DWORD error = ::GetLastError();
      LocalFree(descriptor);
      ::SetLastError(error);
    }
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // CREATE_ALWAYS and OPEN_ALWAYS report ERROR_ALREADY_EXISTS on success; that is no error.
    ::SetLastError(0);
    return std::make_unique<Win32File>(handle, granularity_);
  }

  PathKind GetPathKind(const std::string& path) override {
    const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kNone;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kDirectory : PathKind::kFile;
  }
  bool DeleteFile(const std::string& path) override { return DeleteFileW(WidePath(path).c_str()) != 0; }
  bool RemoveDirectory(const std::string& path) override { return RemoveDirectoryW(WidePath(path).c_str()) != 0; }
  bool CreateDirectory(const std::string& path) override {
    const std::wstring wide = WidePath(path);
    if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return false;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ::SetLastError(0);
      return true;
    }
    ::SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  bool ListDirectory(const std::string& path, std::vector<DirEntry>* entries) override {
    entries->clear();
    std::wstring pattern = WidePath(path);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
      // An empty drive root has no "." entries; anything else is a real failure.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND && GetPathKind(path) == PathKind::kDirectory) {
        ::SetLastError(0);
        return true;
      }
      return false;
    }
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      DirEntry entry;
      entry.name = Narrow(name.data(), name.size());
      entry.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entry.isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      entry.size = entry.isDirectory ? 0 : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      entries->push_back(std::move(entry));
    } while (FindNextFileW(find, &data));
    const DWORD error = ::GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) {
      ::SetLastError(error);
      return false;
    }
    ::SetLastError(0);
    return true;
  }
  bool SetFileWritable(const std::string& path) override {
    const std::wstring wide = WidePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_READONLY)) return true;
    return SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != 0;
  }
  // Write-through: the rename is on the disk when the call returns, so that what a caller orders
  // after it (the settings file's records after the packages they describe) stays behind it.
  bool MoveFile(const std::string& from, const std::string& to) override {
    return MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  bool SyncDirectory(const std::string& path) override {
    HANDLE folder = CreateFileW(WidePath(path.empty() ? std::string(".") : path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // A folder that may not be opened for writing cannot be flushed by its handle; NTFS logs
      // every change of a folder's entries and commits that log with every file flush and
      // write-through rename, which the callers make anyway. A missing folder is a failure.
      if (error == ERROR_ACCESS_DENIED && GetPathKind(path) == PathKind::kDirectory) {
        ::SetLastError(0);
        return true;
      }
      return false;
    }
    const BOOL flushed = FlushFileBuffers(folder);
    const DWORD error = ::GetLastError();
    CloseHandle(folder);
    if (flushed) return true;
    // File systems that do not flush folders say so; their entries are committed as above.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER) {
      ::SetLastError(0);
      return true;
    }
    ::SetLastError(error);
    return false;
  }
  bool CopyFile(const std::string& from, const std::string& to) override {
    return CopyFileW(WidePath(from).c_str(), WidePath(to).c_str(), FALSE) != 0;
  }
  bool FreeDiskSpace(const std::string& path, uint64_t* bytes) override {
    ULARGE_INTEGER available;
    BOOL ok;
    if (path.empty()) {
      ok = GetDiskFreeSpaceExW(nullptr, &available, nullptr, nullptr);
    } else {
      // The call wants a folder, and a UNC folder with its trailing backslash; a file's own
      // folder answers for the file.
      std::string folder = path;
      if (GetPathKind(folder) == PathKind::kFile) {
        const size_t cut = folder.find_last_of("\\/");
        folder = cut == std::string::npos ? std::string(".") : folder.substr(0, cut + 1);
      }
      std::wstring wide = WidePath(folder);
      if (wide.back() != L'\\') wide += L'\\';
      ok = GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr);
    }
    if (!ok) return false;
    *bytes = available.QuadPart;
    return true;
  }
  uint32_t AllocationGranularity() override { return granularity_; }

  std::string ModulePath() override {
    // The buffer grows until the path fits, so paths longer than MAX_PATH come out whole.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
      if (n == 0) return std::string();
      if (n < buffer.size()) return Narrow(buffer.data(), n);
      if (buffer.size() >= 65536) return std::string();
      buffer.resize(buffer.size() * 2);
    }
  }
  std::string CurrentDirectory() override {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const DWORD need = GetCurrentDirectoryW(0, nullptr);
      if (need == 0) return std::string();
      std::wstring buffer(need, L'\0');
      const DWORD n = GetCurrentDirectoryW(need, &buffer[0]);
      if (n == 0) return std::string();
      if (n < need) return Narrow(buffer.data(), n);
      // Another thread changed the directory to a longer one in between: ask again.
    }
    return std::string();
  }
  bool SetCurrentDirectory(const std::string& path) override {
    return SetCurrentDirectoryW(WidePath(path).c_str()) != 0;
  }
  uint32_t CurrentProcessId() override { return GetCurrentProcessId(); }

  bool StartProcess(const std::string& program, const std::string& arguments,
                    const std::string& workingDirectory, uint32_t* pid) override {
    // The program path is quoted so a path with blanks names one program, and the arguments
    // follow after one blank, as the program's own command-line parser expects.
    std::wstring commandLine = L"\"" + WidePath(program) + L"\"";
    if (!arguments.empty()) commandLine += L" " + Wide(arguments);
    const std::wstring directory = WidePath(workingDirectory);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        workingDirectory.empty() ? nullptr : directory.c_str(), &startup, &info)) {
      return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    if (pid) *pid = info.dwProcessId;
    return true;
  }
  bool WaitForProcess(uint32_t pid, int64_t timeoutMs) override {
    if (pid == 0) return true;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;  // no such process (any more)
    DWORD wait = INFINITE;
    if (timeoutMs >= 0) wait = static_cast<DWORD>(std::min<int64_t>(timeoutMs, INFINITE - 1));
    const DWORD result = WaitForSingleObject(process, wait);
    const DWORD error = ::GetLastError();
    CloseHandle(process);
    if (result == WAIT_OBJECT_0) return true;
    if (result == WAIT_TIMEOUT) ::SetLastError(WAIT_TIMEOUT);
    else ::SetLastError(error);
    return false;
  }
  std::unique_ptr<NamedMutex> CreateNamedMutex(const std::string& name) override {
    HANDLE handle = CreateMutexW(nullptr, FALSE, Wide(name).c_str());
    if (handle == nullptr) return nullptr;
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    ::SetLastError(0);
    return std::make_unique<Win32NamedMutex>(handle, existed);
  }
  bool NamedMutexExists(const std::string& name) override {
    HANDLE handle = OpenMutexW(SYNCHRONIZE, FALSE, Wide(name).c_str());
    if (handle != nullptr) {
      CloseHandle(handle);
      return true;
    }
    // A mutex that we may not open still exists.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  bool ShellOpen(const std::string& target) override {
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", Wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
  }

  uint64_t TickMs() override { return GetTickCount64(); }
  CalendarTime LocalTime() override {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return FromSystemTime(t);
  }
  CalendarTime UtcTime() override {
    SYSTEMTIME t;
    GetSystemTime(&t);
    return FromSystemTime(t);
  }
  void SleepMs(uint32_t ms) override { Sleep(ms); }
  int32_t StandardTimeBiasSeconds() override {
    TIME_ZONE_INFORMATION zone;
    if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
    // The standard bias counts only where the zone names a standard date, as the C library does.
    const LONG minutes = zone.Bias + (zone.StandardDate.wMonth != 0 ? zone.StandardBias : 0);
    return static_cast<int32_t>(minutes) * 60;
  }
  bool FileWriteTime(const std::string& path, CalendarTime* utc) override {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data)) return false;
    SYSTEMTIME t;
    if (!FileTimeToSystemTime(&data.ftLastWriteTime, &t)) return false;
    *utc = FromSystemTime(t);
    return true;
  }

 private:
  uint32_t granularity_;
};

}  // namespace

Env* DefaultEnv() {
  static Win32Env env;
  return &env;
}

}  // namespace platform
