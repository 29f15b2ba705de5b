#include "package/PackageJournal.h"

#include <cstring>
#include <memory>
#include <vector>

#include "package/ItemPath.h"
#include "package/FileUtil.h"
#include "platform/Env.h"
#include "platform/Text.h"

namespace engine {

namespace {

constexpr char kMagic[8] = {'L', 'P', 'K', 'J', 'R', 'N', 'L', '1'};
constexpr uint32_t kHeaderBytes = 128;
// Larger than any table a package can have keeps a damaged journal from asking for gigabytes.
constexpr uint32_t kMaxTableBytes = 512u * 1024 * 1024;

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads from a byte string with bounds checks; every getter fails once the data runs out.
class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  bool U32(uint32_t* v) {
    if (data_.size() - pos_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t* v) {
    if (data_.size() - pos_ < 8) return false;
    *v = 0;
    for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return true;
  }
  bool Bytes(size_t n, std::string* out) {
    if (data_.size() - pos_ < n) return false;
    out->assign(data_, pos_, n);
    pos_ += n;
    return true;
  }
  size_t position() const { return pos_; }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

bool ReadRange(platform::File* file, uint64_t offset, size_t n, std::string* out) {
  out->assign(n, '\0');
  size_t got = 0;
  return n == 0 || (file->ReadAt(offset, &(*out)[0], n, &got) && got == n);
}

bool WriteAll(platform::File* file, uint64_t offset, const std::string& bytes) {
  size_t put = 0;
  return bytes.empty() || (file->WriteAt(offset, bytes.data(), bytes.size(), &put) && put == bytes.size());
}

std::string Digest(const std::string& bytes) {
  Md5Context ctx;
  uint8_t digest[16];
  Md5Buffer(bytes.data(), bytes.size(), &ctx, digest);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

bool ReadJournalFile(const std::string& path, std::string* bytes) {
  auto file = platform::GetEnv()->OpenFile(path, platform::kRead, platform::kShareRead,
                                           platform::Disposition::kOpenExisting);
  if (!file) return false;
  uint64_t size = 0;
  if (!file->Size(&size) || size > kMaxTableBytes + 4096) return false;
  return ReadRange(file.get(), 0, static_cast<size_t>(size), bytes);
}

// What a journal may name: a package inside the root, checked as patch items are.
bool IsJournalPackagePath(const std::string& packagePath, std::string* why) {
  if (!IsSafeItemPath(packagePath, why)) return false;
  const size_t dot = packagePath.rfind('.');
  if (dot == std::string::npos || !platform::AsciiEqualNoCase(packagePath.substr(dot), ".cpk")) {
    *why = "not a package";
    return false;
  }
  return true;
}

}  // namespace

PackageJournal::PackageJournal(std::string journalPath, std::string root)
    : path_(std::move(journalPath)), root_(std::move(root)) {}

std::string PackageJournal::PackageFile(const std::string& packagePath) const {
  return root_.empty() ? packagePath : platform::JoinPath(root_, packagePath);
}

bool PackageJournal::SetAside(const std::string& why, std::string* setAside) {
  platform::Env* env = platform::GetEnv();
  if (!env->MoveFile(path_, rejectedPath())) return false;
  if (setAside) {
    *setAside = platform::StringPrintf("The record of an unfinished update (%s) was not used: %s. It was set aside as %s "
                                       "and no game file was changed.",
                                       path_.c_str(), why.c_str(), rejectedPath().c_str());
  }
  return true;
}

bool PackageJournal::Begin(const std::string& packagePath, bool existed, uint32_t tableOffset,
                           uint32_t endOffset) {
  platform::Env* env = platform::GetEnv();
  std::string why;
  if (!IsJournalPackagePath(packagePath, &why)) return false;
  const std::string packageFile = PackageFile(packagePath);
  std::string record(kMagic, sizeof kMagic);
  PutU32(&record, existed ? 1 : 0);
  PutU32(&record, static_cast<uint32_t>(packagePath.size()));
  record += packagePath;
  if (existed) {
    if (endOffset < tableOffset || endOffset - tableOffset > kMaxTableBytes || tableOffset < kHeaderBytes) {
      return false;
    }
    auto package = env->OpenFile(packageFile, platform::kRead, platform::kShareRead | platform::kShareWrite,
                                 platform::Disposition::kOpenExisting);
    if (!package) return false;
    uint64_t length = 0;
    std::string header, table;
    if (!package->Size(&length) || !ReadRange(package.get(), 0, kHeaderBytes, &header)) return false;
    // The table may reach past the end of the file when it has grown in memory only; the part
    // that exists on disk is what a restore needs.
    uint64_t tableEnd = endOffset;
    if (tableEnd > length) tableEnd = length < tableOffset ? tableOffset : length;
    if (!ReadRange(package.get(), tableOffset, static_cast<size_t>(tableEnd - tableOffset), &table)) return false;
    PutU64(&record, length);
    PutU32(&record, tableOffset);
    PutU32(&record, static_cast<uint32_t>(table.size()));
    record += header;
    record += table;
  }
  record += Digest(record);

  const std::string temporary = path_ + ".tmp";
  {
    auto file = env->OpenFile(temporary, platform::kWrite, platform::kShareNone,
                              platform::Disposition::kCreateAlways);
    if (!file) return false;
    size_t put = 0;
    // Flushed before the rename: a journal in place is complete after a power cut as well.
    if (!file->Write(record.data(), record.size(), &put) || put != record.size() || !file->Flush()) {
      file.reset();
      env->DeleteFile(temporary);
      return false;
    }
  }
  if (!env->MoveFile(temporary, path_)) {
    env->DeleteFile(temporary);
    return false;
  }
  // In place for good before the package's first change.
  return platform::SyncParentDirectory(path_);
}

bool PackageJournal::Commit() {
  platform::Env* env = platform::GetEnv();
  if (!env->DeleteFile(path_) && env->GetPathKind(path_) != platform::PathKind::kNone) return false;
  // A deletion that a power cut undid would have the next run undo the committed change.
  return platform::SyncParentDirectory(path_);
}

bool PackageJournal::Pending() const {
  return platform::GetEnv()->GetPathKind(path_) == platform::PathKind::kFile;
}

bool PackageJournal::Recover(std::string* setAside) {
  platform::Env* env = platform::GetEnv();
  // A journal that was still being written never took effect: the package was not touched yet.
  if (env->GetPathKind(path_ + ".tmp") == platform::PathKind::kFile) env->DeleteFile(path_ + ".tmp");
  if (env->GetPathKind(path_) != platform::PathKind::kFile) return true;

  std::string bytes;
  if (!ReadJournalFile(path_, &bytes)) return false;
  // Journals are renamed into place complete, so a bad one was damaged from outside; it cannot
  // be used, and keeping it in place would block every later update.
  if (bytes.size() < sizeof kMagic + 16 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      Digest(bytes.substr(0, bytes.size() - 16)) != bytes.substr(bytes.size() - 16)) {
    return SetAside("it is damaged", setAside);
  }
  bytes.resize(bytes.size() - 16);
  Reader reader(bytes);
  std::string magic, packagePath;
  uint32_t existed = 0, pathLength = 0;
  if (!reader.Bytes(sizeof kMagic, &magic) || !reader.U32(&existed) || !reader.U32(&pathLength) ||
      !reader.Bytes(pathLength, &packagePath)) {
    return SetAside("it is incomplete", setAside);
  }
  std::string why;
  if (!IsJournalPackagePath(packagePath, &why)) {
    return SetAside("the file it names, \"" + packagePath + "\", is no game package (" + why + ")", setAside);
  }
  const std::string packageFile = PackageFile(packagePath);
  if (!existed) {
    if (env->GetPathKind(packageFile) == platform::PathKind::kFile) {
      // Gone for good before the journal that says so.
      if (!env->DeleteFile(packageFile) || !platform::SyncParentDirectory(packageFile)) return false;
    }
    return Commit();
  }
  uint64_t length = 0;
  uint32_t tableOffset = 0, tableBytes = 0;
  std::string header, table;
  if (!reader.U64(&length) || !reader.U32(&tableOffset) || !reader.U32(&tableBytes) ||
      !reader.Bytes(kHeaderBytes, &header) || !reader.Bytes(tableBytes, &table)) {
    return SetAside("it is incomplete", setAside);
  }
  {
    auto package = env->OpenFile(packageFile, platform::kReadWrite, platform::kShareRead,
                                 platform::Disposition::kOpenAlways);
    if (!package) return false;
    if (!WriteAll(package.get(), 0, header) || !WriteAll(package.get(), tableOffset, table)) return false;
    if (!package->Seek(length) || !package->SetEnd()) return false;
    // The restored package is durable before the journal that restores it goes.
    if (!package->Flush()) return false;
  }
  return Commit();
}

}  // namespace engine
