#include "package/CPK.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "package/FileUtil.h"
#include "platform/Text.h"
#include "text/ErrorPrompt.h"
#include "text/var_container.h"

namespace {

// --- little-endian fields ------------------------------------------------------------------------

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// --- the key function ----------------------------------------------------------------------------

struct CrcTable {
  uint32_t t[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
  }
};

const CrcTable& Crc() {
  static const CrcTable table;
  return table;
}

// --- prompts -------------------------------------------------------------------------------------

// True when the conversions of a table text are exactly `kinds` in order ('s' a string, 'u' a
// 32-bit number), so that the text can be used as the format of those arguments. A text from the
// table that asks for anything else is not used as a format.
bool ConversionsMatch(const std::string& text, const char* kinds) {
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    ++i;
    if (i < text.size() && text[i] == '%') continue;
    while (i < text.size() && text[i] != '\0' && std::strchr("-+ #0", text[i])) ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    }
    if (i >= text.size()) return false;
    const char c = text[i];
    char kind = 0;
    if (c == 's') kind = 's';
    else if (c != '\0' && std::strchr("diuxX", c)) kind = 'u';
    if (kind == 0 || kinds[next] != kind) return false;
    ++next;
  }
  return kinds[next] == '\0';
}

std::string FormatText(const char* format, ...) LAUNCHER_PRINTF(1, 2);
std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    out.assign(buffer.data(), static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

// The text of a key from the string table, or, when the table has none usable, the key itself
// followed by the arguments.
std::string PromptFormat(const char* key, const char* kinds) {
  std::string text = TableText(key);
  if (!text.empty() && ConversionsMatch(text, kinds)) return text;
  std::string fallback = key;
  for (const char* k = kinds; *k; ++k) fallback += (*k == 's') ? (k == kinds ? ": %s" : " %s") : " %u";
  return fallback;
}

// A format without conversions as printf prints it: "%%" gives "%" (PromptFormat lets no other
// conversion through when no arguments are given).
std::string PlainText(const std::string& format) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    out += format[i];
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') ++i;
  }
  return out;
}

// Prompts for a failure the system did not cause: no stale system error text is shown.
void PromptKey(const char* key) {
  const std::string message = PlainText(PromptFormat(key, ""));
  platform::SetLastError(0);
  ShowErrorPrompt("%s", message.c_str());
}

void PromptKey(const char* key, const std::string& s) {
  const std::string message = FormatText(PromptFormat(key, "s").c_str(), s.c_str());
  platform::SetLastError(0);
  ShowErrorPrompt("%s", message.c_str());
}

// Prompts for a failed system call: the system's error text is shown with it.
void PromptSystem(const char* key, const std::string& s) {
  const uint32_t code = platform::LastError();
  const std::string message = FormatText(PromptFormat(key, "s").c_str(), s.c_str());
  platform::SetLastError(code);
  ShowErrorPrompt("%s", message.c_str());
}

void PromptShortRead() {
  platform::SetLastError(0);
  ShowErrorPrompt("CE_CANNOT_READ_DISC_FILE");
}

bool WriteAll(platform::File* file, uint64_t offset, const void* data, size_t n) {
  size_t put = 0;
  return n == 0 || (file->WriteAt(offset, data, n, &put) && put == n);
}

bool ReadAll(platform::File* file, uint64_t offset, void* data, size_t n) {
  size_t got = 0;
  return n == 0 || (file->ReadAt(offset, data, n, &got) && got == n);
}

// A batch gathers record bytes up to this much before it writes them.
constexpr size_t kGatherBytes = 4u << 20;
// Pieces larger than this are written (or copied) on their own.
constexpr size_t kGatherPieceLimit = 1u << 20;
// Long copies between files are made in pieces of this size, each handed to the disk at once.
constexpr uint64_t kCopyPiece = 8u << 20;

std::string LastComponent(const std::string& name) {
  const size_t slash = name.rfind('\\');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// --- layouts -------------------------------------------------------------------------------------

// The header is 32 words in field order (the layout is checked by static_assert).
void LoadCPKHeader(const uint8_t bytes[kCpkHeaderSize], CPKHeader* header) {
  uint32_t words[kCpkHeaderSize / 4];
  for (size_t i = 0; i < kCpkHeaderSize / 4; ++i) words[i] = GetU32(bytes + 4 * i);
  std::memcpy(header, words, sizeof words);
}

void StoreCPKHeader(const CPKHeader& header, uint8_t bytes[kCpkHeaderSize]) {
  uint32_t words[kCpkHeaderSize / 4];
  std::memcpy(words, &header, sizeof words);
  for (size_t i = 0; i < kCpkHeaderSize / 4; ++i) PutU32(bytes + 4 * i, words[i]);
}

void LoadCPKEntry(const uint8_t bytes[kCpkEntrySize], CPKEntry* e) {
  e->key = GetU32(bytes);
  e->flags = GetU16(bytes + 4);
  e->method = GetU16(bytes + 6);
  e->parentKey = GetU32(bytes + 8);
  e->offset = GetU32(bytes + 12);
  e->storedSize = GetU32(bytes + 16);
  e->fullSize = GetU32(bytes + 20);
  e->tailSize = GetU32(bytes + 24);
  e->presentSize = GetU32(bytes + 28);
  e->remoteOffset = GetU32(bytes + 32);
  e->reserved = GetU32(bytes + 36);
}

void StoreCPKEntry(const CPKEntry& e, uint8_t bytes[kCpkEntrySize]) {
  PutU32(bytes, e.key);
  PutU16(bytes + 4, e.flags);
  PutU16(bytes + 6, e.method);
  PutU32(bytes + 8, e.parentKey);
  PutU32(bytes + 12, e.offset);
  PutU32(bytes + 16, e.storedSize);
  PutU32(bytes + 20, e.fullSize);
  PutU32(bytes + 24, e.tailSize);
  PutU32(bytes + 28, e.presentSize);
  PutU32(bytes + 32, e.remoteOffset);
  PutU32(bytes + 36, e.reserved);
}

// --- free functions ------------------------------------------------------------------------------

uint32_t HashPath(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0xFFFFFFFFu;
  const CrcTable& crc = Crc();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  uint32_t r = 0;
  size_t i = 0;
  for (; i < 4; ++i) {
    r <<= 8;
    if (p[i] == 0) {
      r <<= 8 * (3 - i);
      break;
    }
    r |= p[i];
  }
  r = ~r;
  if (i == 4) {
    for (const uint8_t* b = p + 4; *b; ++b) r = ((r << 8) | *b) ^ crc.t[r >> 24];
  }
  return ~r;
}

uint32_t HashPath(const std::string& path) { return HashPath(path.c_str()); }

uint32_t PathKey(const std::string& path) { return HashPath(platform::AsciiLower(path)); }

bool SplitPackagePath(const std::string& path, std::string* packagePath, std::string* innerPath) {
  const char* p = path.c_str();
  for (size_t i = 0; p[i] != '\0' && i < 500; ++i) {
    if (p[i] != '\\' || i < 5) continue;
    if (p[i - 4] == '.' && (p[i - 3] | 0x20) == 'c' && (p[i - 2] | 0x20) == 'p' && (p[i - 1] | 0x20) == 'k') {
      if (packagePath) packagePath->assign(p, i);
      if (innerPath) innerPath->assign(p + i + 1);
      return true;
    }
  }
  return false;
}

// --- CPK -----------------------------------------------------------------------------------------

CPK::CPK() : granularity_(platform::GetEnv()->AllocationGranularity()) {
  if (granularity_ == 0) granularity_ = 1;
  std::memset(&header_, 0, sizeof header_);
  ResetArrays(kCpkTableStep);
}

CPK::~CPK() { Close(); }

void CPK::ResetArrays(size_t length) {
  CPKEntry zero;
  std::memset(&zero, 0, sizeof zero);
  table_.assign(length, zero);
  freeList_.assign(length, -1);
  freeIndex_.assign(length, -1);
}

bool CPK::Close() {
  if (!open_) return true;
  bool ok = true;
  // A batch is written now, unless an item is still reserved: its table would not add up.
  if (batch_ && dirty_ && !broken_ && pendingAdd_ < 0) {
    SortBatch();
    ok = FlushHeaderAndTable();
  } else if (!broken_ && pendingAdd_ < 0) {
    ok = WriteGathered();
  }
  gathered_ = 0;
  gather_.reset();
  copyLength_ = 0;
  copySource_ = nullptr;
  batchKeys_.clear();
  dirPaths_.clear();
  mapping_.reset();
  file_.reset();
  std::memset(&header_, 0, sizeof header_);
  path_.clear();
  CPKEntry zero;
  std::memset(&zero, 0, sizeof zero);
  std::fill(table_.begin(), table_.end(), zero);
  std::fill(freeList_.begin(), freeList_.end(), -1);
  std::fill(freeIndex_.begin(), freeIndex_.end(), -1);
  liveKeys_.clear();
  spare_.reset();
  spareSize_ = 0;
  writtenTable_.clear();  // keeps the memory for the next package
  tableBytes_.clear();
  pendingAdd_ = -1;
  batch_ = dirty_ = broken_ = false;
  reusableHoles_ = UINT32_MAX;
  open_ = writable_ = false;
  return ok;
}

bool CPK::Refuse(const char* key, const std::string& why) {
  fault_ = why;
  PromptKey(key, path_);
  Close();
  return false;
}

bool CPK::Create(const std::string& path) {
  if (!Close()) return false;
  liveKeys_.clear();
  fault_.clear();
  if (platform::GetEnv()->GetPathKind(path) != platform::PathKind::kNone) return Open(path);

  path_ = path;
  std::memset(&header_, 0, sizeof header_);
  header_.magic = kCpkMagic;
  header_.version = kCpkVersion;
  header_.tableOffset = kCpkHeaderSize;
  header_.reserved12 = kCpkHeaderSize;
  header_.reserved24 = kCpkHeaderSize;
  header_.capacity = kCpkTableStep;
  header_.endOffset = kCpkHeaderSize + kCpkTableStep * kCpkEntrySize;

  file_ = platform::GetEnv()->OpenFile(path, platform::kReadWrite, platform::kShareNone,
                                       platform::Disposition::kOpenAlways, platform::kFlagRandomAccess);
  if (!file_) {
    fault_ = "cannot create the file";
    PromptSystem("OpenFileFailed", path);
    path_.clear();
    return false;
  }
  open_ = writable_ = true;
  ResetArrays(std::max<size_t>(table_.size(), kCpkTableStep));
  writtenTable_.clear();
  tableBytes_.clear();
  if (!FlushHeaderAndTable()) {
    fault_ = "cannot write the new package";
    Close();
    return false;
  }
  mapping_ = file_->MapReadOnly();
  if (!mapping_) {
    fault_ = "cannot map the file";
    PromptSystem("CreateFileMappingFailed", path);
    Close();
    return false;
  }
  return true;
}

bool CPK::Open(const std::string& path, Access access) {
  if (!Close()) return false;
  liveKeys_.clear();
  fault_.clear();
  if (platform::GetEnv()->GetPathKind(path) == platform::PathKind::kNone) {
    fault_ = "no such file";
    return false;
  }
  path_ = path;
  const bool readOnly = access == Access::kReadOnly;
  file_ = platform::GetEnv()->OpenFile(path, readOnly ? platform::kRead : platform::kReadWrite,
                                       platform::kShareRead | platform::kShareWrite,
                                       platform::Disposition::kOpenExisting, platform::kFlagRandomAccess);
  if (!file_) {
    fault_ = "cannot open the file";
    PromptSystem("OpenFileFailed", path);
    path_.clear();
    return false;
  }
  open_ = true;
  writable_ = !readOnly;
  if (!LoadAndCheck()) return false;
  mapping_ = file_->MapReadOnly();
  if (!mapping_) {
    fault_ = "cannot map the file";
    PromptSystem("CreateFileMappingFailed", path);
    Close();
    return false;
  }
  return true;
}

bool CPK::LoadAndCheck() {
  uint8_t bytes[kCpkHeaderSize];
  std::memset(bytes, 0, sizeof bytes);
  size_t got = 0;
  if (!file_->ReadAt(0, bytes, sizeof bytes, &got) || got != sizeof bytes) {
    // Loading goes on; the rest of the header stays zero, so the magic test refuses it.
    PromptShortRead();
  }
  cipher_.Decipher(bytes, sizeof bytes, bytes, sizeof bytes);
  LoadCPKHeader(bytes, &header_);
  if (header_.magic != kCpkMagic) return Refuse("UnknowCPKFormat", "not a package, or made with another key");

  uint64_t fileSize = 0;
  if (!file_->Size(&fileSize)) fileSize = 0;
  const CPKHeader& h = header_;
  if (h.capacity == 0 || h.capacity > kCpkMaxCapacity) {
    return Refuse("UnknowCPKFormat", FormatText("table capacity %u is out of range", h.capacity));
  }
  if (h.tableOffset < kCpkHeaderSize || h.tableOffset > fileSize) {
    fault_ = FormatText("table offset %u is outside the file", h.tableOffset);
    const std::string message = FormatText(PromptFormat("CPKSeekError", "su").c_str(), path_.c_str(), h.tableOffset);
    platform::SetLastError(0);
    ShowErrorPrompt("%s", message.c_str());
    Close();
    return false;
  }
  const uint64_t tableBytes = static_cast<uint64_t>(h.capacity) * kCpkEntrySize;
  const uint64_t tableEnd = h.tableOffset + tableBytes;
  if (tableEnd > fileSize) {
    return Refuse("ReadCPKTableFailed", FormatText("the table (%u entries at %u) runs past the end of the file",
                                                   h.capacity, h.tableOffset));
  }
  if (h.endOffset < tableEnd || h.endOffset > fileSize) {
    return Refuse("UnknowCPKFormat", FormatText("end offset %u does not match the table and file", h.endOffset));
  }
  if (h.usedCount > h.capacity || h.liveCount > h.usedCount || h.freeCount > h.usedCount ||
      static_cast<uint64_t>(h.liveCount) + h.freeCount != h.usedCount) {
    return Refuse("UnknowCPKFormat", FormatText("counts do not add up (live %u, holes %u, used %u, capacity %u)",
                                                h.liveCount, h.freeCount, h.usedCount, h.capacity));
  }

  if (table_.size() < h.capacity) ResetArrays(h.capacity);
  // The whole table in one read call.
  tableBytes_.assign(static_cast<size_t>(tableBytes), 0);
  if (!ReadAll(file_.get(), h.tableOffset, tableBytes_.data(), tableBytes_.size())) {
    return Refuse("ReadCPKTableFailed", "the table cannot be read whole");
  }
  writtenTable_.resize(h.capacity);
  uint8_t plain[kCpkEntrySize];
  for (uint32_t i = 0; i < h.capacity; ++i) {
    cipher_.Decipher(&tableBytes_[static_cast<size_t>(i) * kCpkEntrySize], kCpkEntrySize, plain, sizeof plain);
    LoadCPKEntry(plain, &table_[i]);
    writtenTable_[i] = table_[i];
  }
  if (!CheckTable()) return false;

  // Live keys and the free list, rebuilt from the table.
  uint32_t holes = 0;
  for (uint32_t i = 0; i < h.capacity; ++i) {
    const CPKEntry& e = table_[i];
    if (IsLiveEntry(e)) liveKeys_[e.key] = static_cast<int>(i);
    if (e.flags & CPK_ITEM_DELETED) {
      freeList_[holes] = static_cast<int>(i);
      freeIndex_[i] = static_cast<int>(holes);
      ++holes;
    } else {
      freeIndex_[i] = -1;
    }
  }
  return true;
}

bool CPK::CheckTable() {
  const CPKHeader& h = header_;
  uint32_t live = 0, holes = 0;
  struct Span {
    uint64_t begin, end;
    uint32_t index;
  };
  std::vector<Span> spans;
  std::map<uint32_t, uint32_t> keys;  // live key -> index
  for (uint32_t i = 0; i < h.capacity; ++i) {
    const CPKEntry& e = table_[i];
    if (i >= h.usedCount) {
      if (e.flags & (CPK_ITEM_USED | CPK_ITEM_DELETED)) {
        return Refuse("UnknowCPKFormat", FormatText("entry %u beyond the used entries is in use", i));
      }
      continue;
    }
    if (!(e.flags & CPK_ITEM_USED)) {
      return Refuse("UnknowCPKFormat", FormatText("used entry %u is not marked as used", i));
    }
    if (i > 0 && e.key < table_[i - 1].key) {
      return Refuse("UnknowCPKFormat", FormatText("the table is not sorted at entry %u", i));
    }
    if (e.flags & CPK_ITEM_DELETED) {
      ++holes;
      if (e.storedSize != 0) spans.push_back({e.offset, static_cast<uint64_t>(e.offset) + e.storedSize, i});
      continue;
    }
    ++live;
    if (!keys.emplace(e.key, i).second) {
      return Refuse("UnknowCPKFormat", FormatText("two live entries share the key %08X", e.key));
    }
    if (e.tailSize < kCpkTailExtra) {
      return Refuse("UnknowCPKFormat", FormatText("entry %u has a name tail of %u bytes", i, e.tailSize));
    }
    if (IsFileEntry(e) && e.method == CPK_METHOD_STORED && e.fullSize > e.storedSize) {
      return Refuse("UnknowCPKFormat", FormatText("stored entry %u claims more bytes than it stores", i));
    }
    spans.push_back({e.offset, static_cast<uint64_t>(e.offset) + e.storedSize + e.tailSize, i});
  }
  if (live != h.liveCount || holes != h.freeCount) {
    return Refuse("UnknowCPKFormat", FormatText("the header counts %u live items and %u holes, the table %u and %u",
                                                h.liveCount, h.freeCount, live, holes));
  }
  // Records and holes lie in the data area, between the header and the table, apart from each
  // other.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  uint64_t previousEnd = kCpkHeaderSize;
  uint32_t previousIndex = 0;
  bool first = true;
  for (const Span& s : spans) {
    if (s.begin < kCpkHeaderSize || s.end > h.tableOffset) {
      return Refuse("UnknowCPKFormat", FormatText("the record of entry %u lies outside the data area", s.index));
    }
    if (!first && s.begin < previousEnd) {
      return Refuse("UnknowCPKFormat",
                    FormatText("the records of entries %u and %u overlap", previousIndex, s.index));
    }
    previousEnd = s.end;
    previousIndex = s.index;
    first = false;
  }
  // Every chain of parents ends: at the root, or at a key no live item has.
  std::vector<uint8_t> state(h.usedCount, 0);  // 0 unseen, 1 on the current chain, 2 ends
  std::vector<uint32_t> chain;
  for (uint32_t i = 0; i < h.usedCount; ++i) {
    if (!IsLiveEntry(table_[i]) || state[i] != 0) continue;
    chain.clear();
    uint32_t at = i;
    for (;;) {
      if (state[at] == 2) break;
      if (state[at] == 1) {
        return Refuse("UnknowCPKFormat", FormatText("the parents of entry %u form a loop", at));
      }
      state[at] = 1;
      chain.push_back(at);
      const uint32_t parent = table_[at].parentKey;
      if (parent == 0) break;
      auto found = keys.find(parent);
      if (found == keys.end()) break;
      at = found->second;
    }
    for (uint32_t c : chain) state[c] = 2;
  }
  return true;
}

int CPK::FindIndex(uint32_t key) const {
  if (!open_) return -1;
  uint32_t lo = 0, hi = batch_ ? batchStart_ : header_.usedCount;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const CPKEntry& e = table_[mid];
    if (e.key == key && IsLiveEntry(e)) return static_cast<int>(mid);
    if (hi == lo + 1) break;
    if (key < e.key) hi = mid;
    else lo = mid;
  }
  // Entries a batch added are not sorted in yet.
  if (batch_) {
    const auto it = batchKeys_.find(key);
    if (it != batchKeys_.end() && static_cast<uint32_t>(it->second) < header_.usedCount) {
      const CPKEntry& e = table_[static_cast<size_t>(it->second)];
      if (e.key == key && IsLiveEntry(e)) return it->second;
    }
  }
  return -1;
}

bool CPK::ReadName(const CPKEntry& e, std::string* name) {
  if (e.tailSize > kCpkMaxTailSize) {
    PromptKey("TooLongFileName", FormatText("<item %08X>", e.key));
    return false;
  }
  uint8_t tail[kCpkMaxTailSize];
  if (!WriteGathered()) return false;
  if (!ReadAll(file_.get(), static_cast<uint64_t>(e.offset) + e.storedSize, tail, e.tailSize)) {
    PromptShortRead();
    return false;
  }
  const void* end = std::memchr(tail, 0, e.tailSize);
  if (end == nullptr) {
    PromptKey("UnknowCPKFormat", path_);
    return false;
  }
  name->assign(reinterpret_cast<const char*>(tail), static_cast<const uint8_t*>(end) - tail);
  return true;
}

bool CPK::GetFullPath(uint32_t key, std::string* path) {
  path->clear();
  if (key == 0) return true;
  if (!open_) return false;
  int index = FindIndex(key);
  if (index < 0) return false;
  std::string result;
  if (!ReadName(table_[index], &result)) return false;
  // Parent chains were checked not to loop when the package was opened, and the length limit
  // ends the walk in any case.
  while (table_[index].parentKey != 0) {
    const int parent = FindIndex(table_[index].parentKey);
    if (parent < 0) return false;
    std::string name;
    if (!ReadName(table_[parent], &name)) return false;
    result = name + "\\" + result;
    if (result.size() >= kCpkMaxFullPath + 1) {
      PromptKey("TooLongFileName", result.substr(0, kCpkMaxFullPath));
      return false;
    }
    index = parent;
  }
  if (result.size() > kCpkMaxFullPath) {
    PromptKey("TooLongFileName", result.substr(0, kCpkMaxFullPath));
    return false;
  }
  *path = result;
  return true;
}

CPKFP* CPK::OpenFP(int index, uint32_t skip, bool raw) {
  if (!open_ || !mapping_ || index < 0 || static_cast<uint32_t>(index) >= header_.usedCount) return nullptr;
  if (!WriteGathered()) return nullptr;
  const CPKEntry e = table_[static_cast<size_t>(index)];
  if (!IsLiveEntry(e)) return nullptr;
  const uint64_t total = static_cast<uint64_t>(e.storedSize) + e.tailSize;
  if (skip >= total) return nullptr;
  const uint64_t start = static_cast<uint64_t>(e.offset) + skip;
  const uint32_t delta = static_cast<uint32_t>(start % granularity_);
  const uint64_t viewStart = start - delta;
  uint64_t length = total - skip + delta;
  if (e.method == CPK_METHOD_STORED && (e.flags & CPK_ITEM_WINDOWED) && length >= kCpkWindowSize) {
    length = delta + static_cast<uint64_t>(kCpkWindowSize);
  }
  if (length > SIZE_MAX) return nullptr;

  std::unique_ptr<CPKFP> fp(new (std::nothrow) CPKFP);
  if (!fp) {
    PromptKey("NotEnoughMemoryForCreateFP", path_);
    return nullptr;
  }
  fp->mapped = mapping_->MapView(viewStart, static_cast<size_t>(length));
  if (!fp->mapped || fp->mapped->size() != length) return nullptr;
  std::string fullPath;
  if (!GetFullPath(e.key, &fullPath)) return nullptr;
  if (fullPath.size() >= kCpkViewPathSize) {
    PromptKey("TooLongFileName", fullPath);
    return nullptr;
  }
  std::memcpy(fp->path, fullPath.c_str(), fullPath.size() + 1);
  fp->entry = e;
  fp->view = fp->mapped->data();
  fp->data = fp->view + delta;
  fp->delta = delta;
  fp->available = static_cast<uint32_t>(length - delta);
  fp->fullSize = e.fullSize;
  fp->position = 0;
  fp->compressed = e.method != CPK_METHOD_STORED ? 1 : 0;
  fp->valid = 1;
  fp->output = fp->data;
  if (fp->compressed && e.fullSize != 0 && !raw) {
    if (spare_ && spareSize_ >= e.fullSize) {
      fp->decompressed = std::move(spare_);
      fp->decompressedSize = spareSize_;
      spareSize_ = 0;
    } else {
      fp->decompressed.reset(new (std::nothrow) uint8_t[e.fullSize]);
      if (!fp->decompressed) return nullptr;
      fp->decompressedSize = e.fullSize;
    }
    EnsureLzoReady();
    CompressionRequest request;
    request.method = e.method;
    request.direction = 0;
    request.input = fp->data;
    request.output = fp->decompressed.get();
    // A view opened part-way into the record holds less than storedSize bytes.
    request.inputSize = request.inputLength = std::min(e.storedSize, fp->available);
    request.outputCapacity = e.fullSize;
    request.ok = 0;
    RunCompression(&request);
    // A stream that ends short of fullSize would leave the rest of the buffer undefined.
    if (!request.ok || request.outputLength != e.fullSize) {
      PromptKey("DecompressFailed");
      return nullptr;
    }
    fp->output = fp->decompressed.get();
  }
  return fp.release();
}

bool CPK::CloseFP(CPKFP* fp) {
  if (fp == nullptr) return false;
  // Up to 64 MiB is kept for the next item; the contents do not matter, every use overwrites them.
  constexpr size_t kKeepLimit = 64u << 20;
  if (fp->decompressed && fp->decompressedSize <= kKeepLimit && fp->decompressedSize > spareSize_) {
    spare_ = std::move(fp->decompressed);
    spareSize_ = fp->decompressedSize;
  }
  fp->decompressed.reset();
  fp->mapped.reset();
  delete fp;
  return true;
}

namespace {
// Keys of the live entries under parentKey that match, in table order; *count is the array's
// capacity on entry (when keys is given) and the number found on return.
void ListChildren(const std::vector<CPKEntry>& table, uint32_t used, uint32_t parentKey,
                  bool (*matches)(const CPKEntry&), uint32_t* count, uint32_t* keys) {
  const uint32_t capacity = keys ? *count : 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < used; ++i) {
    const CPKEntry& e = table[i];
    if (!matches(e) || e.parentKey != parentKey) continue;
    if (keys) {
      if (n >= capacity) break;
      keys[n] = e.key;
    }
    ++n;
  }
  *count = n;
}
}  // namespace

bool CPK::ListFiles(uint32_t parentKey, uint32_t* count, uint32_t* keys) const {
  ListChildren(table_, open_ ? header_.usedCount : 0, parentKey, IsFileEntry, count, keys);
  return true;
}

bool CPK::ListDirectories(uint32_t parentKey, uint32_t* count, uint32_t* keys) const {
  ListChildren(table_, open_ ? header_.usedCount : 0, parentKey, IsDirectoryEntry, count, keys);
  return true;
}

std::vector<uint32_t> CPK::ListFiles(uint32_t parentKey) const {
  uint32_t n = 0;
  ListFiles(parentKey, &n, nullptr);
  std::vector<uint32_t> keys(n);
  if (n) ListFiles(parentKey, &n, keys.data());
  keys.resize(n);
  return keys;
}

std::vector<uint32_t> CPK::ListDirectories(uint32_t parentKey) const {
  uint32_t n = 0;
  ListDirectories(parentKey, &n, nullptr);
  std::vector<uint32_t> keys(n);
  if (n) ListDirectories(parentKey, &n, keys.data());
  keys.resize(n);
  return keys;
}

bool CPK::CanChange() { return open_ && writable_ && !broken_ && pendingAdd_ < 0; }

void CPK::GrowTable() {
  if (header_.usedCount + 1 < header_.capacity) return;
  // A table that cannot grow any more makes the add fail ("FindFreeCPKItemFailed"), so that no
  // package is written that could not be opened again.
  if (header_.capacity > kCpkMaxCapacity - kCpkTableStep ||
      static_cast<uint64_t>(header_.endOffset) + kCpkTableStep * kCpkEntrySize > 0xFFFFFFFFull) {
    return;
  }
  const uint32_t capacity = header_.capacity + kCpkTableStep;
  if (table_.size() >= capacity) {
    CPKEntry zero;
    std::memset(&zero, 0, sizeof zero);
    std::fill(table_.begin() + header_.capacity, table_.end(), zero);
  } else {
    CPKEntry zero;
    std::memset(&zero, 0, sizeof zero);
    table_.resize(capacity, zero);
    freeList_.resize(capacity, -1);
    freeIndex_.resize(capacity, -1);
  }
  header_.endOffset += kCpkTableStep * kCpkEntrySize;
  header_.capacity = capacity;
  // The grown table ends where the package ends, as an append leaves it. In a package written
  // by this class that is where it stood; a package that keeps bytes behind its table (a finished
  // virtual package keeps its table's digest there) would otherwise end up with a table that
  // stops short of its end offset, beyond the end of the file.
  header_.tableOffset = header_.endOffset - header_.capacity * kCpkEntrySize;
}

int CPK::InsertionIndex(uint32_t key) {
  const uint32_t used = header_.usedCount;
  if (used + 1 >= header_.capacity) {
    PromptKey("FindFreeCPKItemFailed");
    return -1;
  }
  if (batch_) {
    // A batch appends its entries and sorts them into the table once, when it ends (SortBatch):
    // one insertion per item would move half the table each time.
    freeIndex_[used] = -1;
    std::memset(&table_[used], 0, sizeof(CPKEntry));
    return static_cast<int>(used);
  }
  // The first entry with a greater key (the used entries are sorted): a new entry goes behind
  // every entry of an equal key, where FindIndex looks for the live one.
  const uint32_t j = static_cast<uint32_t>(
      std::upper_bound(table_.begin(), table_.begin() + used, key,
                       [](uint32_t k, const CPKEntry& e) { return k < e.key; }) -
      table_.begin());
  // Entries j..used-1 move up one place. Outside a batch the table as last written moves with
  // them, so that the next write enciphers only what changed; a batch writes once at its end.
  if (j < used) {
    if (!batch_ && writtenTable_.size() > used) {
      std::memmove(&writtenTable_[j + 1], &writtenTable_[j], (used - j) * sizeof(CPKEntry));
      std::memmove(&tableBytes_[(static_cast<size_t>(j) + 1) * kCpkEntrySize],
                   &tableBytes_[static_cast<size_t>(j) * kCpkEntrySize],
                   static_cast<size_t>(used - j) * kCpkEntrySize);
    }
    for (uint32_t i = used; i > j; --i) {
      table_[i] = table_[i - 1];
      freeIndex_[i] = freeIndex_[i - 1];
      if (freeIndex_[i] >= 0) freeList_[static_cast<size_t>(freeIndex_[i])] = static_cast<int>(i);
    }
  }
  freeIndex_[j] = -1;
  std::memset(&table_[j], 0, sizeof(CPKEntry));
  return static_cast<int>(j);
}

bool CPK::CanAllocate(uint64_t n) const {
  const uint32_t holes = std::min(header_.freeCount, reusableHoles_);
  for (uint32_t p = 0; p < holes; ++p) {
    if (table_[static_cast<size_t>(freeList_[p])].storedSize >= n) return true;
  }
  // Appended data must keep every offset within 32 bits.
  return static_cast<uint64_t>(header_.endOffset) + n <= 0xFFFFFFFFull;
}

uint32_t CPK::Allocate(uint32_t n) {
  const uint32_t holes = std::min(header_.freeCount, reusableHoles_);
  for (uint32_t p = 0; p < holes; ++p) {
    CPKEntry& hole = table_[static_cast<size_t>(freeList_[p])];
    if (hole.storedSize >= n) {
      const uint32_t offset = hole.offset;
      hole.offset += n;
      hole.storedSize -= n;
      return offset;
    }
  }
  const uint32_t offset = header_.endOffset - header_.capacity * kCpkEntrySize;
  header_.endOffset += n;
  header_.tableOffset = header_.endOffset - header_.capacity * kCpkEntrySize;
  return offset;
}

bool CPK::BuildChildPath(uint32_t parentKey, const std::string& name, size_t limit, bool showComponent,
                         std::string* path) {
  std::string parent;
  // The (lower-cased) paths of directories are kept once known, so adding many items to one
  // directory reads its name and its ancestors' names from the file once.
  const auto cached = parentKey != 0 ? dirPaths_.find(parentKey) : dirPaths_.end();
  if (cached != dirPaths_.end()) {
    parent = cached->second;
  } else {
    if (!GetFullPath(parentKey, &parent)) return false;
    if (parentKey != 0) {
      const int index = FindIndex(parentKey);
      if (index >= 0 && IsDirectoryEntry(table_[static_cast<size_t>(index)])) dirPaths_[parentKey] = platform::AsciiLower(parent);
    }
  }
  if (parent.size() + (parent.empty() ? 0 : 1) + name.size() >= limit) {
    PromptKey("TooLongFileName", showComponent || parent.empty() ? name : parent + "\\" + name);
    return false;
  }
  if (!parent.empty() && parent.back() != '\\') parent += '\\';
  *path = platform::AsciiLower(parent + name);
  return true;
}

int64_t CPK::AddDirectory(const std::string& name, uint32_t parentKey) {
  if (!CanChange()) return -1;
  GrowTable();
  std::string path;
  if (!BuildChildPath(parentKey, name, 314, false, &path)) return -1;
  const uint32_t key = HashPath(path);
  if (liveKeys_.count(key)) return key;
  const std::string component = LastComponent(name);
  const uint32_t tailSize = static_cast<uint32_t>(component.size()) + kCpkTailExtra;
  if (tailSize > kCpkMaxTailSize) {
    PromptKey("TooLongFileName", component);
    return -1;
  }
  if (key == parentKey || !CanAllocate(tailSize)) {
    PromptKey("FindFreeCPKItemFailed");
    return -1;
  }
  const int j = InsertionIndex(key);
  if (j < 0) return -1;
  CPKEntry& e = table_[static_cast<size_t>(j)];
  e.tailSize = tailSize;
  e.offset = Allocate(tailSize);
  e.key = key;
  e.flags = CPK_ITEM_USED | CPK_ITEM_DIRECTORY;
  e.method = 0;
  e.parentKey = parentKey;
  e.fullSize = 0;
  e.storedSize = 0;
  header_.liveCount += 1;
  header_.usedCount += 1;

  std::vector<uint8_t> record(tailSize, 0);
  std::memcpy(record.data(), component.data(), component.size());
  Md5Context md5;
  Md5Buffer(component.data(), component.size(), &md5, record.data() + tailSize - 16);
  if (!WriteData(e.offset, record.data(), record.size(), true)) return -1;
  if (!WriteHeaderAndTable()) return -1;
  liveKeys_[key] = j;
  if (batch_) batchKeys_[key] = j;
  dirPaths_[key] = path;
  return key;
}

int64_t CPK::MakeDirectories(const std::string& path) {
  int64_t parent = 0;
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '.') return parent;
    if (path[i] == '\\' && i > 0) {
      parent = AddDirectory(path.substr(start, i - start), static_cast<uint32_t>(parent));
      if (parent < 0) return -1;
      start = i + 1;
    }
  }
  if (start < path.size()) parent = AddDirectory(path.substr(start), static_cast<uint32_t>(parent));
  return parent;
}

int CPK::AddItem(const std::string& name, uint32_t parentKey, const CPKEntry& source) {
  if (!CanChange()) return -1;
  GrowTable();
  const std::string component = LastComponent(name);
  std::string path;
  if (!BuildChildPath(parentKey, component, 325, true, &path)) return -1;
  const uint32_t key = HashPath(path);
  if (source.tailSize > kCpkMaxTailSize || source.tailSize < kCpkTailExtra) {
    PromptKey("TooLongFileName", component);
    return -1;
  }
  const uint64_t size = static_cast<uint64_t>(source.storedSize) + source.tailSize;
  // An item whose key equals its parent's would be its own parent.
  if (key == parentKey || size > 0xFFFFFFFFull) {
    PromptKey("FindFreeCPKItemFailed");
    return -1;
  }
  if (liveKeys_.count(key) && !DeleteItem(key)) return -1;
  if (!CanAllocate(size)) {
    PromptKey("FindFreeCPKItemFailed");
    return -1;
  }
  const int j = InsertionIndex(key);
  if (j < 0) return -1;
  CPKEntry& e = table_[static_cast<size_t>(j)];
  e.tailSize = source.tailSize;
  e.offset = Allocate(static_cast<uint32_t>(size));
  e.key = key;
  e.flags = source.flags;
  e.method = source.method;
  e.parentKey = parentKey;
  e.fullSize = source.fullSize;
  e.storedSize = source.storedSize;
  pendingAdd_ = j;
  return j;
}

bool CPK::WriteRecord(int index, uint64_t skip, const void* data, size_t n) {
  if (!open_ || !writable_ || broken_ || index < 0 || static_cast<size_t>(index) >= table_.size()) return false;
  const CPKEntry& e = table_[static_cast<size_t>(index)];
  if (skip + n > static_cast<uint64_t>(e.storedSize) + e.tailSize) return false;
  return WriteData(e.offset + skip, data, n, false);
}

bool CPK::WriteData(uint64_t offset, const void* data, size_t n, bool prompt) {
  if (n == 0) return true;
  uint8_t* room = nullptr;
  if (!GatherRoom(offset, n, &room)) {
    if (prompt) WriteFailed();
    return false;
  }
  if (room) {
    std::memcpy(room, data, n);
    return true;
  }
  if (WriteAll(file_.get(), offset, data, n)) return true;
  if (prompt) return WriteFailed();
  broken_ = true;
  return false;
}

bool CPK::GatherRoom(uint64_t offset, size_t n, uint8_t** room) {
  *room = nullptr;
  if (broken_) return false;
  if (!batch_ || n > kGatherPieceLimit) return WriteGathered(false);
  const bool continues = gathered_ != 0 && offset == gatherOffset_ + gathered_ && gathered_ + n <= kGatherBytes;
  if (!continues && !WriteGathered(false)) return false;
  if (!gather_) gather_.reset(new (std::nothrow) uint8_t[kGatherBytes]);
  if (!gather_) return true;  // written at once instead
  if (gathered_ == 0) gatherOffset_ = offset;
  *room = gather_.get() + gathered_;
  gathered_ += n;
  return true;
}

bool CPK::WriteGathered(bool prompt) {
  if (broken_) return false;
  if (copyLength_ != 0 && !MakePendingCopy()) {
    if (prompt) return WriteFailed();
    return false;
  }
  if (gathered_ == 0) return true;
  const size_t n = gathered_;
  gathered_ = 0;
  if (WriteAll(file_.get(), gatherOffset_, gather_.get(), n)) {
    // The disk starts on these bytes while the batch goes on, so that the flush that makes the
    // batch durable has little left to wait for.
    file_->StartWriteback(gatherOffset_, n);
    return true;
  }
  if (prompt) return WriteFailed();
  broken_ = true;  // the caller says why, as for a write of its own
  return false;
}

platform::File* CPK::file() {
  WriteGathered();
  return file_.get();
}

bool CPK::CopyRecord(int index, uint64_t skip, platform::File* source, uint64_t sourceOffset, uint64_t n) {
  if (!open_ || !writable_ || broken_ || source == nullptr || index < 0 || static_cast<size_t>(index) >= table_.size()) {
    return false;
  }
  const CPKEntry& e = table_[static_cast<size_t>(index)];
  if (skip + n > static_cast<uint64_t>(e.storedSize) + e.tailSize) return false;
  if (n == 0) return true;
  const uint64_t offset = e.offset + skip;
  if (batch_) {
    // Copies that continue one another in both files become one copy, made when the next one
    // does not continue it (or anything else needs the file).
    if (copyLength_ != 0 && source == copySource_ && sourceOffset == copyFrom_ + copyLength_ &&
        offset == copyTo_ + copyLength_) {
      copyLength_ += n;
      return true;
    }
    if (copyLength_ != 0 && !MakePendingCopy()) return false;
    copySource_ = source;
    copyFrom_ = sourceOffset;
    copyTo_ = offset;
    copyLength_ = n;
    return true;
  }
  if (!WriteGathered(false)) return false;
  return file_->CopyFrom(source, sourceOffset, offset, n);
}

bool CPK::MakePendingCopy() {
  const uint64_t n = copyLength_;
  copyLength_ = 0;
  if (n == 0) return !broken_;
  uint8_t* room = nullptr;
  // A short copy is read among the gathered bytes (many small copies cost the system far more
  // than one large write); a long one is left to the system.
  if (!GatherRoom(copyTo_, n <= kGatherPieceLimit ? static_cast<size_t>(n) : kGatherPieceLimit + 1, &room)) return false;
  if (room) {
    size_t got = 0;
    if (copySource_->ReadAt(copyFrom_, room, static_cast<size_t>(n), &got) && got == n) return true;
    gathered_ -= static_cast<size_t>(n);  // nothing of this copy is kept
    broken_ = true;
    return false;
  }
  // A long copy goes in pieces, the disk starting on each while the next one is copied, so that
  // the flush that makes the batch durable has little left to wait for.
  for (uint64_t done = 0; done < n;) {
    const uint64_t piece = std::min<uint64_t>(n - done, kCopyPiece);
    if (!file_->CopyFrom(copySource_, copyFrom_ + done, copyTo_ + done, piece)) {
      broken_ = true;
      return false;
    }
    file_->StartWriteback(copyTo_ + done, piece);
    done += piece;
  }
  return true;
}

bool CPK::CompleteAdd(int index) {
  if (!open_ || !writable_ || broken_ || index < 0 || index != pendingAdd_) return false;
  pendingAdd_ = -1;
  header_.liveCount += 1;
  header_.usedCount += 1;
  if (!WriteHeaderAndTable()) return false;
  liveKeys_[table_[static_cast<size_t>(index)].key] = index;
  if (batch_) batchKeys_[table_[static_cast<size_t>(index)].key] = index;
  return true;
}

void CPK::DeleteAt(int first) {
  std::vector<int> pending{first};
  while (!pending.empty()) {
    const int index = pending.back();
    pending.pop_back();
    CPKEntry& e = table_[static_cast<size_t>(index)];
    if (!IsLiveEntry(e)) continue;
    const uint32_t key = e.key;
    const bool directory = (e.flags & CPK_ITEM_DIRECTORY) != 0;
    liveKeys_.erase(key);
    if (directory) dirPaths_.erase(key);
    e.flags |= CPK_ITEM_DELETED;
    freeList_[header_.freeCount] = index;
    freeIndex_[static_cast<size_t>(index)] = static_cast<int>(header_.freeCount);
    header_.freeCount += 1;
    header_.liveCount -= 1;
    e.storedSize += e.tailSize;
    e.tailSize = 0;
    e.parentKey = 0;
    if (!directory) continue;
    for (uint32_t i = 0; i < header_.usedCount; ++i) {
      const CPKEntry& child = table_[i];
      if (IsLiveEntry(child) && child.parentKey == key) pending.push_back(static_cast<int>(i));
    }
  }
}

bool CPK::DeleteItem(uint32_t key) {
  if (!CanChange()) return false;
  const int index = FindIndex(key);
  if (index < 0) return false;
  DeleteAt(index);
  return WriteHeaderAndTable();
}

bool CPK::MarkAllPresent() {
  if (!CanChange()) return false;
  header_.appendOffset = header_.tableOffset;
  header_.presentCount = header_.liveCount;
  for (uint32_t i = 0; i < header_.usedCount; ++i) {
    CPKEntry& e = table_[i];
    e.presentSize = e.storedSize + e.tailSize;
    e.remoteOffset = e.offset;
  }
  return WriteHeaderAndTable();
}

void CPK::BeginBatch() {
  if (!open_ || batch_) return;
  batch_ = true;
  batchStart_ = header_.usedCount;
}

void CPK::BeginBatchKeepingDeletedSpace() {
  if (!open_) return;
  BeginBatch();
  // Deletions append their holes to the free list, so the holes there now are exactly the ones
  // the table on disk already has.
  reusableHoles_ = header_.freeCount;
}

bool CPK::EndBatch() {
  if (!batch_) return open_ && !broken_;
  SortBatch();
  batch_ = false;
  reusableHoles_ = UINT32_MAX;
  if (!WriteGathered()) return false;
  if (!dirty_) return !broken_;
  dirty_ = false;
  return !broken_ && FlushHeaderAndTable();
}

void CPK::SortBatch() {
  const uint32_t used = header_.usedCount;
  batchKeys_.clear();
  if (used <= batchStart_) return;
  // The batch's entries in key order (in the order added among equal keys: a replaced, deleted
  // entry stays before the live one), merged behind the table's entries of equal keys, where
  // FindIndex looks for the live one.
  std::vector<int> order(used);
  for (uint32_t i = 0; i < used; ++i) order[i] = static_cast<int>(i);
  auto byKey = [this](int a, int b) { return table_[static_cast<size_t>(a)].key < table_[static_cast<size_t>(b)].key; };
  std::stable_sort(order.begin() + batchStart_, order.end(), byKey);
  std::inplace_merge(order.begin(), order.begin() + batchStart_, order.end(), byKey);
  std::vector<CPKEntry> entries(used);
  std::vector<int> holes(used);
  for (uint32_t i = 0; i < used; ++i) {
    entries[i] = table_[static_cast<size_t>(order[i])];
    holes[i] = freeIndex_[static_cast<size_t>(order[i])];
  }
  for (uint32_t i = 0; i < used; ++i) {
    table_[i] = entries[i];
    freeIndex_[i] = holes[i];
    if (holes[i] >= 0) freeList_[static_cast<size_t>(holes[i])] = static_cast<int>(i);
  }
  // The table as last written moves with its entries (the cipher works on each entry alone), so
  // that the next write enciphers only the entries that changed, not every one that moved.
  if (writtenTable_.size() >= used && tableBytes_.size() >= static_cast<size_t>(used) * kCpkEntrySize) {
    std::vector<uint8_t> bytes(static_cast<size_t>(used) * kCpkEntrySize);
    for (uint32_t i = 0; i < used; ++i) {
      entries[i] = writtenTable_[static_cast<size_t>(order[i])];
      std::memcpy(&bytes[static_cast<size_t>(i) * kCpkEntrySize],
                  &tableBytes_[static_cast<size_t>(order[i]) * kCpkEntrySize], kCpkEntrySize);
    }
    std::copy(entries.begin(), entries.end(), writtenTable_.begin());
    std::copy(bytes.begin(), bytes.end(), tableBytes_.begin());
  }
  batchStart_ = used;
}

bool CPK::Flush() {
  if (!open_ || broken_) return false;
  if (!writable_) return true;
  if (!WriteGathered()) return false;
  if (!file_->Flush()) return WriteFailed();
  return true;
}

bool CPK::WriteHeaderAndTable() {
  if (batch_) {
    dirty_ = true;
    return true;
  }
  return FlushHeaderAndTable();
}

void CPK::EncipherTable() {
  const size_t capacity = header_.capacity;
  if (writtenTable_.size() != capacity) {
    CPKEntry zero;
    std::memset(&zero, 0, sizeof zero);
    writtenTable_.resize(capacity, zero);
    tableBytes_.resize(capacity * kCpkEntrySize, 0);
  }
  uint8_t plain[kCpkEntrySize];
  for (size_t i = 0; i < capacity; ++i) {
    if (std::memcmp(&table_[i], &writtenTable_[i], sizeof(CPKEntry)) == 0) continue;
    StoreCPKEntry(table_[i], plain);
    cipher_.Encipher(plain, sizeof plain, &tableBytes_[i * kCpkEntrySize], kCpkEntrySize);
    writtenTable_[i] = table_[i];
  }
}

bool CPK::FlushHeaderAndTable() {
  // The records first, so that a table never names a record still in memory.
  if (!WriteGathered()) return false;
  uint8_t header[kCpkHeaderSize];
  StoreCPKHeader(header_, header);
  if (!cipher_.Encipher(header, sizeof header, header, sizeof header)) return WriteFailed();
  EncipherTable();
  // One write call for the header and one for the whole table.
  if (!WriteAll(file_.get(), 0, header, sizeof header)) return WriteFailed();
  if (!WriteAll(file_.get(), header_.tableOffset, tableBytes_.data(), tableBytes_.size())) return WriteFailed();
  return true;
}

bool CPK::WriteFailed() {
  // The file no longer matches what is in memory; no further change may build on it.
  broken_ = true;
  const uint32_t code = platform::LastError();
  const std::string message = PlainText(PromptFormat("FailInWriteToCPK", ""));
  platform::SetLastError(code);
  ShowErrorPrompt("%s", message.c_str());
  return false;
}
