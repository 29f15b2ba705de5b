/*
 * Keeps a local copy of a server package that fills up on demand. Open loads the package or makes
 * an empty one from the server's header and table, and handles on the same package share one
 * reference-counted VDPKShared. A record is fetched by its server offset, checked by MD5, appended
 * at the header's append position and then marked present, so its offset changes from a server one
 * to a local one. While records are absent the table lives in a ".tb" file; Finalize moves it into
 * the package. Locks are taken in the order g_mapMutex or writeLock first, then the package lock.
 */
#include "streaming/VDPK.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <new>

#include "package/ItemPath.h"
#include "package/FileUtil.h"
#include "platform/Prompter.h"
#include "platform/Text.h"
#include "text/ErrorPrompt.h"
#include "text/var_container.h"
#include "streaming/NetFSMgr.h"

namespace streaming {

namespace {

// No item of a real package comes near this; a table that claims more is refused rather than
// making a reader allocate for it.
constexpr uint32_t kMaxItemSize = 0x40000000u;

std::mutex g_rootMutex;  // guards g_root and g_prefix
std::string g_root;
std::string g_prefix;

std::mutex g_mapMutex;  // guards g_shared; held while a package is opened or closed
// Callers hold g_mapMutex. The map is made on first use, so it does not depend on the order in
// which static objects are set up.
std::map<std::string, VDPKShared*>& SharedMap() {
  static std::map<std::string, VDPKShared*> map;
  return map;
}

// The message goes through "%s" because it can hold a path, and a percent sign in it must not be
// read as a format.
void Prompt(const std::string& message) {
  platform::SetLastError(0);
  ShowErrorPrompt("%s", message.c_str());
}

// A short read counts as a failure. Zero bytes succeed without touching the file, so an empty item
// needs no special case in the callers.
bool ReadAll(platform::File* file, uint64_t offset, void* data, size_t n) {
  size_t got = 0;
  return n == 0 || (file->ReadAt(offset, data, n, &got) && got == n);
}

// A short write is a failure too, though the bytes that did go out stay in the file. Callers must
// not mark anything as stored after a false.
bool WriteAll(platform::File* file, uint64_t offset, const void* data, size_t n) {
  size_t put = 0;
  return n == 0 || (file->WriteAt(offset, data, n, &put) && put == n);
}

void Md5Of(const void* data, size_t n, uint8_t digest[16]) {
  Md5Context ctx;
  Md5Buffer(data, n, &ctx, digest);
}

// Widened before the addition so that the sum cannot wrap: 1000 stored bytes with a tail of 30
// take 1030 in the file.
uint64_t RecordSize(const CPKEntry& e) { return static_cast<uint64_t>(e.storedSize) + e.tailSize; }
// Presence is all or nothing. StoreRun sets presentSize to the full record size, and a new package
// starts with 0.
bool IsPresent(const CPKEntry& e) { return e.presentSize == e.storedSize + e.tailSize; }

// Accepts both separators, so "data\\maps/a.cpk" gives "data\\maps". A bare file name gives an
// empty string, which callers take as no directory to make.
std::string Parent(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Enciphers the table (in-flight marks cleared) into bytes.
void EncipherTable(VDPKShared* s, std::vector<uint8_t>* bytes) {
  const size_t capacity = s->header.capacity;
  // The whole capacity is written, unused entries included, so the table keeps one size on disk
  // and its digest has a fixed place behind it.
  bytes->assign(capacity * kCpkEntrySize, 0);
  uint8_t plain[kCpkEntrySize];
  for (size_t i = 0; i < capacity; ++i) {
    // Changed in a copy: the claims in the live table must survive a save made while workers are
    // fetching.
    CPKEntry e = s->table[i];
    e.reserved = 0;
    StoreCPKEntry(e, plain);
    // One entry is enciphered at a time, so entry i can be found and deciphered at i *
    // kCpkEntrySize without its neighbours.
    s->cipher.Encipher(plain, sizeof plain, bytes->data() + i * kCpkEntrySize, kCpkEntrySize);
  }
}

// Takes the header as it stands at the call, so temporary changes such as the append position in
// WriteTable must be made before it. The caller holds the package lock.
void EncipherHeader(VDPKShared* s, uint8_t out[kCpkHeaderSize]) {
  StoreCPKHeader(s->header, out);
  s->cipher.Encipher(out, kCpkHeaderSize, out, kCpkHeaderSize);
}

// The caller supplies capacity * kCpkEntrySize bytes and has bounded capacity already, since the
// table is allocated from it. After a false the table is partly filled and must be dropped.
bool DecipherTable(PackageCipher* cipher, const uint8_t* bytes, uint32_t capacity, std::vector<CPKEntry>* table) {
  CPKEntry zero;
  std::memset(&zero, 0, sizeof zero);
  table->assign(capacity, zero);
  uint8_t plain[kCpkEntrySize];
  for (uint32_t i = 0; i < capacity; ++i) {
    if (!cipher->Decipher(bytes + static_cast<size_t>(i) * kCpkEntrySize, kCpkEntrySize, plain, sizeof plain)) {
      return false;
    }
    // A claim belongs to the process that made it. One read from disk would have no owner to
    // release it, and ClaimRun would pass over the record, so the mark is cleared next.
    LoadCPKEntry(plain, &(*table)[i]);
    (*table)[i].reserved = 0;
  }
  return true;
}

// The map stores positions in the table, so it has to be built again whenever entries move. If two
// live entries share a key, the later index wins.
void BuildLiveKeys(VDPKShared* s) {
  s->liveKeys.clear();
  for (uint32_t i = 0; i < s->header.usedCount; ++i) {
    if (IsLiveEntry(s->table[i])) s->liveKeys[s->table[i].key] = static_cast<int>(i);
  }
}

// Brings a path to the one spelling that is hashed: "Maps/A.txt" becomes "maps\\a.txt". The length
// is cut again at the end because the change of character set can alter the byte count.
std::string Lowered(const std::string& path) {
  std::string p = platform::AsciiLower(path.substr(0, 324));
  std::replace(p.begin(), p.end(), '/', '\\');
  return platform::Utf8ToAnsi(p).substr(0, 324);
}

}  // namespace

// --- names ---------------------------------------------------------------------------------------

void SetGameRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  g_root = root;
}
// Returns a copy made under the lock, so the caller's string is not touched when another thread
// sets a new root.
std::string GameRoot() {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  return g_root;
}
// With no root set the path stays relative and is resolved against the current directory.
std::string RootPath(const std::string& relative) {
  const std::string root = GameRoot();
  return root.empty() ? relative : platform::JoinPath(root, relative);
}
void SetVersionPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  g_prefix = prefix;
}
std::string VersionPrefix() {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  return g_prefix;
}
// The result is both the key of the shared map and the name asked for on the server. Prefix "2.1"
// and "data\\a.cpk" give "2.1\\data\\a.cpk"; an empty prefix still leaves the leading backslash.
std::string PackageNameOf(const std::string& relativePath) { return VersionPrefix() + "\\" + relativePath; }
// Undoes PackageNameOf for use on disk: "2.1\\data\\a.cpk" gives "data\\a.cpk". An empty result
// means that the name has no local place, and Open fails on it.
std::string LocalPathOf(const std::string& packageName) {
  // "data" is looked for behind the version prefix: a prefix that holds the word itself
  // ("metadata\\2.1") must not move the package somewhere else in the game folder.
  const std::string prefix = VersionPrefix() + "\\";
  // The prefix is compared without regard to letter case, and a name without it is searched from
  // its start.
  const bool prefixed = packageName.size() > prefix.size() &&
                        platform::AsciiLower(packageName.substr(0, prefix.size())) == platform::AsciiLower(prefix);
  const size_t from = prefixed ? prefix.size() : 0;
  const size_t at = packageName.find("data", from);
  return at == std::string::npos ? std::string() : packageName.substr(at);
}

// --- checks --------------------------------------------------------------------------------------

bool CheckVirtualTable(const CPKHeader& h, const std::vector<CPKEntry>& table, std::string* why) {
  auto fail = [why](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (h.magic != kCpkMagic) return fail("not a package (wrong magic number)");
  // The size of the vector is tested as well, because the loop below reads entries up to capacity.
  if (h.capacity == 0 || h.capacity > kCpkMaxCapacity || table.size() < h.capacity) {
    return fail(platform::StringPrintf("table capacity %u is out of range", h.capacity));
  }
  // Each count is bounded by itself; the live count is compared with the table at the end.
  if (h.usedCount > h.capacity || h.liveCount > h.usedCount || h.freeCount > h.usedCount) {
    return fail("the counts of the header do not add up");
  }
  const bool virtualTable = h.tableOffset == kVirtualTable;
  // A finished package may also be an ordinary package marked present (a whole map package that
  // a patch brought): its records start right behind the header and its table ends the file.
  const uint32_t dataStart = virtualTable ? kVirtualDataStart : kCpkHeaderSize;
  if (h.appendOffset < dataStart || h.appendOffset > h.endOffset) {
    return fail(platform::StringPrintf("append position %u lies outside the package", h.appendOffset));
  }
  // Added up in 64 bits: a table that starts near the 4 GB mark would wrap in 32 and seem to end
  // inside the package.
  if (!virtualTable &&
      (h.tableOffset < h.appendOffset ||
       static_cast<uint64_t>(h.tableOffset) + static_cast<uint64_t>(h.capacity) * kCpkEntrySize > h.endOffset)) {
    return fail(platform::StringPrintf("table offset %u is outside the package", h.tableOffset));
  }
  uint32_t live = 0;
  for (uint32_t i = 0; i < h.capacity; ++i) {
    const CPKEntry& e = table[i];
    if (i >= h.usedCount) {
      if (e.flags & (CPK_ITEM_USED | CPK_ITEM_DELETED)) return fail(platform::StringPrintf("entry %u is past the used ones", i));
      continue;
    }
    if (!(e.flags & CPK_ITEM_USED)) return fail(platform::StringPrintf("used entry %u is not marked used", i));
    // Equal keys pass; a key below the one before it does not. The test stands before the skip of
    // entries that are not live, so those have to keep their place in the order too.
    if (i > 0 && e.key < table[i - 1].key) return fail(platform::StringPrintf("the table is not sorted at entry %u", i));
    if (!IsLiveEntry(e)) continue;
    ++live;
    if (e.tailSize < kCpkTailExtra || e.tailSize > kCpkMaxTailSize) {
      return fail(platform::StringPrintf("entry %u has a name tail of %u bytes", i, e.tailSize));
    }
    // A stored item is copied out as it is and so cannot be longer than its bytes. It may be
    // shorter, and OpenItemAt then cuts it to fullSize.
    if (e.storedSize > kMaxItemSize || e.fullSize > kMaxItemSize ||
        (e.method == CPK_METHOD_STORED && e.fullSize > e.storedSize)) {
      return fail(platform::StringPrintf("entry %u has impossible sizes", i));
    }
    const uint64_t end = static_cast<uint64_t>(e.offset) + RecordSize(e);
    // A present record has a local offset and must end at or before the append position: with an
    // append position of 50000, a record of 1000 bytes may start at 49000 but not at 49001. An
    // absent one still has its server offset and is held against the package's end.
    if (IsPresent(e)) {
      if (e.offset < dataStart || end > h.appendOffset) {
        return fail(platform::StringPrintf("the local record of entry %u lies outside the stored data", i));
      }
    } else if (e.offset < kVirtualDataStart || end > h.endOffset) {
      return fail(platform::StringPrintf("the record of entry %u lies outside the package", i));
    }
  }
  if (live != h.liveCount) return fail("the live count of the header does not match the table");
  return true;
}

// --- open and close ------------------------------------------------------------------------------

VDPK::VDPK() = default;
VDPK::~VDPK() {
  if (opened_) Close();
}

// The map lock is held until the package is loaded or made, so two threads opening the same name
// cannot both create its files. The price is that other opens and closes wait for the server
// meanwhile.
bool VDPK::Open(const std::string& relativePath) {
  // Done before the map lock is taken, because Close takes the same lock and it is not recursive.
  if (opened_) Close();
  const std::string name = PackageNameOf(relativePath);
  const std::string local = LocalPathOf(name);
  if (local.empty()) return false;
  std::lock_guard<std::mutex> mapLock(g_mapMutex);
  auto found = SharedMap().find(name);
  if (found == SharedMap().end()) {
    // The same package named in another letter case (a patch's folder name, say) is the same
    // file: it must share the state, or two tables would be written over each other.
    const std::string lowered = platform::AsciiLower(name);
    for (auto it = SharedMap().begin(); it != SharedMap().end(); ++it) {
      if (platform::AsciiLower(it->first) == lowered) {
        found = it;
        break;
      }
    }
  }
  if (found != SharedMap().end()) {
    std::lock_guard<std::recursive_mutex> lock(found->second->lock);
    found->second->refs += 1;
    shared_ = found->second;
    // The handle takes the spelling under which the package was first opened, since that one names
    // the shared state.
    packageName_ = found->first;
    opened_ = true;
    return true;
  }
  packageName_ = name;
  const std::string localPath = RootPath(local);
  const std::string tablePath = localPath + ".tb";
  bool ok;
  if (platform::GetEnv()->GetPathKind(localPath) == platform::PathKind::kFile) {
    ok = LoadLocal(relativePath, localPath, tablePath);
  } else {
    ok = CreateFromServer(relativePath, localPath, tablePath);
  }
  if (!ok) {
    packageName_.clear();
    return false;
  }
  // Published only after loading succeeded, so no other handle can find a half-built state. The
  // key equals the packageName inside the state, which Close uses to erase it.
  SharedMap()[name] = shared_;
  opened_ = true;
  return true;
}

// The state is built in a unique_ptr that nobody else can see, so no lock is needed and each early
// return frees it with its files. shared_ is set last.
bool VDPK::LoadLocal(const std::string& relativePath, const std::string& localPath, const std::string& tablePath) {
  platform::Env* env = platform::GetEnv();
  auto file = env->OpenFile(localPath, platform::kReadWrite, platform::kShareRead, platform::Disposition::kOpenAlways,
                            platform::kFlagRandomAccess);
  if (!file) return false;
  auto s = std::make_unique<VDPKShared>();
  uint8_t bytes[kCpkHeaderSize];
  std::memset(bytes, 0, sizeof bytes);
  size_t got = 0;
  if (!file->ReadAt(0, bytes, sizeof bytes, &got) || got != sizeof bytes) {
    Prompt("CE_CANNOT_READ_DISC_FILE");
  }
  const bool blank = std::all_of(bytes, bytes + sizeof bytes, [](uint8_t b) { return b == 0; });
  if (blank) {
    // Left by a creation that did not get as far as the header: made again from the server.
    file.reset();
    // The handle has been closed just before, because a file opened without delete sharing can
    // refuse to be deleted.
    env->DeleteFile(localPath);
    env->DeleteFile(tablePath);
    return CreateFromServer(relativePath, localPath, tablePath);
  }
  s->cipher.Decipher(bytes, sizeof bytes, bytes, sizeof bytes);
  LoadCPKHeader(bytes, &s->header);
  const CPKHeader& h = s->header;
  // Capacity sizes the buffer below, so it is bounded here; the remaining header fields wait for
  // CheckVirtualTable, which needs the table as well.
  if (h.magic != kCpkMagic || h.version != kCpkVersion || h.capacity == 0 || h.capacity > kCpkMaxCapacity) {
    Prompt(platform::StringPrintf("Unknow file format %s", relativePath.c_str()));
    return false;
  }
  std::vector<uint8_t> tableBytes(static_cast<size_t>(h.capacity) * kCpkEntrySize, 0);
  if (h.tableOffset == kVirtualTable) {
    // A virtual header is of no use without its table file: that table alone tells which records
    // are local and where they lie.
    if (env->GetPathKind(tablePath) != platform::PathKind::kFile) {
      Prompt(platform::StringPrintf("Unknow file format %s", relativePath.c_str()));
      return false;
    }
    s->tableFile = env->OpenFile(tablePath, platform::kReadWrite, platform::kShareRead,
                                 platform::Disposition::kOpenAlways, platform::kFlagRandomAccess);
    if (!s->tableFile) return false;
    if (!ReadAll(s->tableFile.get(), 0, tableBytes.data(), tableBytes.size())) Prompt("CE_CANNOT_READ_DISC_FILE");
    s->tableFilePath = tablePath;
  } else {
    if (!ReadAll(file.get(), h.tableOffset, tableBytes.data(), tableBytes.size())) Prompt("CE_CANNOT_READ_DISC_FILE");
    // A table file left behind by a finalisation cut short after the package was complete.
    if (env->GetPathKind(tablePath) == platform::PathKind::kFile) env->DeleteFile(tablePath);
  }
  std::string why;
  if (!DecipherTable(&s->cipher, tableBytes.data(), h.capacity, &s->table) || !CheckVirtualTable(h, s->table, &why)) {
    Prompt(platform::StringPrintf("Unknow file format %s", relativePath.c_str()));
    return false;
  }
  s->file = std::move(file);
  s->refs = 1;
  s->packageName = packageName_;
  BuildLiveKeys(s.get());
  // Ownership passes to shared_, and the Close that drops the last reference deletes it.
  shared_ = s.release();
  return true;
}

// Header and table are fetched and checked in memory before a local file is made, so a server that
// is away or sends bad data leaves the disk as it was.
bool VDPK::CreateFromServer(const std::string& relativePath, const std::string& localPath,
                            const std::string& tablePath) {
  NetFSMgr& net = NetFSMgr::Instance();
  auto s = std::make_unique<VDPKShared>();
  uint8_t head[kVirtualDataStart];
  bool accepted = false;
  // A copy with a wrong digest is asked for up to three times. A read that fails outright ends the
  // creation at once.
  for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
    if (!net.ReadRange(head, 0, packageName_, sizeof head)) return false;
    uint8_t digest[16];
    Md5Of(head, kCpkHeaderSize, digest);
    // The digest covers the enciphered header, so it is compared before Decipher overwrites the
    // same buffer.
    accepted = std::memcmp(digest, head + kCpkHeaderSize, 16) == 0;
  }
  if (!accepted) return false;
  s->cipher.Decipher(head, kCpkHeaderSize, head, kCpkHeaderSize);
  LoadCPKHeader(head, &s->header);
  CPKHeader& h = s->header;
  if (h.magic != kCpkMagic) {
    Prompt(platform::StringPrintf("Unknow file format %s", relativePath.c_str()));
    return false;
  }
  if (h.version != kCpkVersion) {
    Prompt(platform::StringPrintf("Wrong file version %lu", static_cast<unsigned long>(h.version)));
    return false;
  }
  const uint64_t tableBytes = static_cast<uint64_t>(h.capacity) * kCpkEntrySize;
  // The server must have a finished package, hence the refusal of a virtual table offset. The sum
  // is made in 64 bits and includes the digest: a table of 4800 bytes at 10000 needs an end offset
  // of at least 14816.
  if (h.capacity == 0 || h.capacity > kCpkMaxCapacity || h.usedCount > h.capacity || h.tableOffset == kVirtualTable ||
      h.tableOffset + tableBytes + 16 > h.endOffset) {
    Prompt(platform::StringPrintf("Unknow file format %s", relativePath.c_str()));
    return false;
  }
  // Filled with zeros because only the used entries are fetched, while the digest is taken over
  // the full capacity with the rest as zero bytes.
  std::vector<uint8_t> table(static_cast<size_t>(tableBytes), 0);
  accepted = false;
  for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
    uint8_t expected[16];
    // An empty table is not asked for, but its digest is still fetched and compared.
    if (h.usedCount > 0 && !net.ReadRange(table.data(), h.tableOffset, packageName_, h.usedCount * kCpkEntrySize)) {
      return false;
    }
    if (!net.ReadRange(expected, h.tableOffset + tableBytes, packageName_, 16)) return false;
    uint8_t digest[16];
    Md5Of(table.data(), table.size(), digest);
    accepted = std::memcmp(digest, expected, 16) == 0;
  }
  if (!accepted) return false;
  // From here on the header describes the local file: no stored bytes yet and a table in its own
  // file. CheckVirtualTable picks its bounds by tableOffset, so this has to come before it.
  h.appendOffset = kVirtualDataStart;
  h.tableOffset = kVirtualTable;
  std::string why;
  if (!DecipherTable(&s->cipher, table.data(), h.capacity, &s->table) || !CheckVirtualTable(h, s->table, &why)) {
    Prompt(platform::StringPrintf("Unknow file format %s", relativePath.c_str()));
    return false;
  }
  // Whatever the server's copy says, nothing is present locally yet.
  h.presentCount = 0;
  for (uint32_t i = 0; i < h.usedCount; ++i) s->table[i].presentSize = 0;

  platform::Env* env = platform::GetEnv();
  const std::string parent = Parent(localPath);
  if (!parent.empty()) platform::MakeDirectories(parent);
  auto open = [env](const std::string& path) {
    return env->OpenFile(path, platform::kReadWrite, platform::kShareRead | platform::kShareWrite,
                         platform::Disposition::kCreateAlways, platform::kFlagRandomAccess);
  };
  s->file = open(localPath);
  // The file gets the server package's length at once, and Finalize later takes the package end
  // from it. A failure here leaves a file without a header, which LoadLocal recognises as blank
  // and makes again.
  if (!s->file || !s->file->Seek(h.endOffset) || !s->file->SetEnd()) return false;
  s->tableFile = open(tablePath);
  if (!s->tableFile) {
    // A package without a table file could not be opened, so the new file is closed and removed
    // again.
    s->file.reset();
    env->DeleteFile(localPath);
    return false;
  }
  s->tableFilePath = tablePath;
  s->refs = 1;
  s->packageName = packageName_;
  BuildLiveKeys(s.get());
  // Set before the files are filled, because WriteTable works on shared_.
  shared_ = s.release();
  // The table file first: a header on disk always has its table.
  std::vector<uint8_t> bytes;
  EncipherTable(shared_, &bytes);
  uint8_t digest[16];
  Md5Of(bytes.data(), bytes.size(), digest);
  WriteAll(shared_->tableFile.get(), 0, bytes.data(), bytes.size());
  WriteAll(shared_->tableFile.get(), bytes.size(), digest, 16);
  // WriteTable puts the header before the table, which is why the table has been written
  // separately above. It repeats the table and adds the header with its digest.
  WriteTable(true);
  return true;
}

// The map lock covers both the count and the erase, so Open cannot pick up a state that is about
// to be deleted. Returns false on a handle that is not open.
bool VDPK::Close() {
  if (!opened_) return false;
  {
    std::lock_guard<std::mutex> mapLock(g_mapMutex);
    VDPKShared* s = shared_;
    bool last;
    {
      std::lock_guard<std::recursive_mutex> lock(s->lock);
      s->refs -= 1;
      last = s->refs == 0;
      // A count other than zero means stores since the last save; without this write their records
      // would be fetched again next time.
      if (last && s->fetchCount != 0) WriteTable(false);
    }
    // The inner scope has let go of the package lock by now, as it must: the lock is a member of
    // the object deleted here.
    if (last) {
      SharedMap().erase(s->packageName);
      delete s;
    }
  }
  shared_ = nullptr;
  packageName_.clear();
  openItems_ = 0;
  opened_ = false;
  return true;
}

// Drops the states without saving their tables and whatever their reference counts are. Handles
// still open point to freed memory afterwards and must not be used, closed or destroyed.
void CloseAllSharedForTesting() {
  std::lock_guard<std::mutex> mapLock(g_mapMutex);
  for (auto& kv : SharedMap()) delete kv.second;
  SharedMap().clear();
}

// --- table ---------------------------------------------------------------------------------------

void VDPK::WriteTable(bool withDigests) {
  if (!shared_) return;
  VDPKShared* s = shared_;
  std::lock_guard<std::recursive_mutex> lock(s->lock);
  uint8_t header[kCpkHeaderSize];
  {
    // A store writing its bytes right now has taken its place already: the saved header keeps
    // the place free, since its records are not yet marked.
    const uint32_t append = s->header.appendOffset;
    // A store of 1000 bytes at 8000 has moved the append position to 9000 already, and the saved
    // header says 8000. If another record was put behind 9000 meanwhile, the positions differ and
    // the place is kept.
    if (s->writing && s->header.appendOffset == s->writingEnd) s->header.appendOffset = s->writingAt;
    EncipherHeader(s, header);
    // The live header gets its value back at once; otherwise the next record would be placed over
    // the bytes being written.
    s->header.appendOffset = append;
  }
  std::vector<uint8_t> table;
  EncipherTable(s, &table);
  // The header goes first: its append position is never behind a record that the table lists.
  WriteAll(s->file.get(), 0, header, sizeof header);
  if (withDigests) {
    uint8_t digest[16];
    Md5Of(header, sizeof header, digest);
    WriteAll(s->file.get(), kCpkHeaderSize, digest, 16);
  }
  // A virtual package has its table at the start of the table file, a finished one at tableOffset
  // inside the package.
  platform::File* target = s->header.tableOffset == kVirtualTable ? s->tableFile.get() : s->file.get();
  const uint64_t at = s->header.tableOffset == kVirtualTable ? 0 : s->header.tableOffset;
  if (!target) return;
  WriteAll(target, at, table.data(), table.size());
  if (withDigests) {
    uint8_t digest[16];
    Md5Of(table.data(), table.size(), digest);
    WriteAll(target, at + table.size(), digest, 16);
  }
}

// Turns a complete virtual package into one that stands by itself. True also means that it was
// finished before; false, that records are still absent or a write failed, and the package then
// stays virtual.
bool VDPK::Finalize() {
  if (!opened_) return false;
  VDPKShared* s = shared_;
  // The table and its digest go behind the last record first and reach the disk with every
  // record; only then does the header name them. A kill before that leaves the virtual package
  // with its table file; a kill after it, the finished package (a table file left behind is
  // removed when the package is next opened). The long flush runs without the package lock, so
  // that workers and readers of other records are not held up by it; nothing changes a complete
  // package meanwhile, and if something did the table is written again.
  for (;;) {
    uint32_t at;
    uint32_t tableEnd;
    uint32_t used, live;
    {
      std::lock_guard<std::recursive_mutex> lock(s->lock);
      if (s->header.tableOffset != kVirtualTable) return true;
      if (!IsComplete()) return false;
      if (!s->tableFile) return false;
      std::vector<uint8_t> table;
      EncipherTable(s, &table);
      uint8_t digest[16];
      Md5Of(table.data(), table.size(), digest);
      at = s->header.appendOffset;
      // Offsets in the header are 32 bits wide, so table and digest must end below 4 GB.
      if (static_cast<uint64_t>(at) + table.size() + 16 > 0xFFFFFFFFull ||
          !WriteAll(s->file.get(), at, table.data(), table.size()) ||
          !WriteAll(s->file.get(), at + table.size(), digest, 16)) {
        Prompt("could not write cpk file");
        return false;
      }
      tableEnd = static_cast<uint32_t>(at + table.size() + 16);
      // Remembered together with at, to tell after the flush whether the table just written still
      // describes the package.
      used = s->header.usedCount;
      live = s->header.liveCount;
    }
    s->file->Flush();
    std::lock_guard<std::recursive_mutex> lock(s->lock);
    if (s->header.tableOffset != kVirtualTable) return true;
    // A difference means that a record was added or removed during the flush. The next round
    // writes a new table behind the new last record.
    if (s->header.appendOffset != at || s->header.usedCount != used || s->header.liveCount != live ||
        !s->tableFile) {
      continue;
    }
    // The package ends where its file ends: the length it was made with, or further when the
    // table behind the last record reaches beyond it (records a patch added, a table that grew).
    uint64_t size = 0;
    // A file of 50000 bytes whose table ends at 48000 ends at 50000; with the table ending at
    // 52000 the package ends there. If the size cannot be read, the table's end is used.
    if (!s->file->Size(&size) || size < tableEnd) size = tableEnd;
    const uint32_t endOffset = s->header.endOffset;
    s->header.endOffset = static_cast<uint32_t>(size);
    s->header.tableOffset = at;
    uint8_t header[kCpkHeaderSize];
    uint8_t digest[16];
    EncipherHeader(s, header);
    Md5Of(header, sizeof header, digest);
    if (!WriteAll(s->file.get(), 0, header, sizeof header) || !WriteAll(s->file.get(), kCpkHeaderSize, digest, 16)) {
      // Put back so that memory says virtual again and later saves keep going to the table file.
      s->header.tableOffset = kVirtualTable;
      s->header.endOffset = endOffset;
      Prompt("could not write cpk file");
      return false;
    }
    // Only the header is left to write out here; it must be on the disk before the table file
    // goes.
    s->file->Flush();
    // Closed before the deletion. From here on WriteTable writes the table into the package.
    s->tableFile.reset();
    DeleteTree(s->tableFilePath);
    return true;
  }
}

// Hands each stretch of stored bytes to the disk once: after a call that reached 40000, with the
// append position now at 100000, the next one covers 60000 bytes from 40000.
void VDPK::StartWriteback() {
  if (!shared_) return;
  VDPKShared* s = shared_;
  uint32_t from, to;
  {
    std::lock_guard<std::recursive_mutex> lock(s->lock);
    // Bytes that a store is writing right now are handed over next time.
    to = s->writing ? s->writingAt : s->header.appendOffset;
    // The lower bound keeps the header out, since WriteTable rewrites it again and again.
    from = std::max(s->writtenBackTo, kVirtualDataStart);
    if (to <= from) return;
    // Moved on under the lock and before the call, so two threads do not hand over the same
    // stretch.
    s->writtenBackTo = to;
  }
  s->file->StartWriteback(from, to - from);
}

// --- lookups -------------------------------------------------------------------------------------

int VDPK::FindIndexByKey(uint32_t key) {
  if (!shared_) return -1;
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  auto it = shared_->liveKeys.find(key);
  return it == shared_->liveKeys.end() ? -1 : it->second;
}

// An empty path is looked up under the fixed key 0xFFFFFFFF instead of being hashed.
int VDPK::FindIndex(const std::string& path) {
  const std::string lowered = Lowered(path);
  return FindIndexByKey(lowered.empty() ? 0xFFFFFFFFu : HashPath(lowered));
}

// A path over 324 bytes is refused here, not cut as in Lowered, where two long paths could become
// the same. An empty path gives key 0, which IsDirectoryComplete uses as its starting point.
// Unlike FindIndex, a failure is shown to the user.
bool VDPK::KeyOf(const std::string& path, uint32_t* key) {
  if (path.size() > 324) {
    Prompt(platform::StringPrintf("File name too long : %s", path.c_str()));
    return false;
  }
  if (path.empty()) {
    *key = 0;
    return true;
  }
  const int index = FindIndex(path);
  if (index < 0) {
    Prompt(platform::StringPrintf("File : %s not found in the package", path.c_str()));
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  *key = shared_->table[static_cast<size_t>(index)].key;
  return true;
}

// Lists direct children, found by a scan over the used entries, in table order and so by rising
// key.
std::vector<uint32_t> VDPK::ListFiles(uint32_t parentKey) {
  std::vector<uint32_t> keys;
  if (!shared_) return keys;
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  for (uint32_t i = 0; i < shared_->header.usedCount; ++i) {
    const CPKEntry& e = shared_->table[i];
    if (IsFileEntry(e) && e.parentKey == parentKey) keys.push_back(e.key);
  }
  return keys;
}

std::vector<uint32_t> VDPK::ListDirectories(uint32_t parentKey) {
  std::vector<uint32_t> keys;
  if (!shared_) return keys;
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  for (uint32_t i = 0; i < shared_->header.usedCount; ++i) {
    const CPKEntry& e = shared_->table[i];
    // An entry that names itself as its parent is left out; DirectoryComplete would otherwise
    // descend into it again and again.
    if (IsDirectoryEntry(e) && e.parentKey == parentKey && e.key != parentKey) keys.push_back(e.key);
  }
  return keys;
}

// --- items ---------------------------------------------------------------------------------------

VDPKItem* VDPK::OpenItem(const std::string& path) {
  if (!opened_) return NotFound();
  const int index = FindIndex(path);
  if (index < 0) return NotFound();
  return OpenItemAt(index);
}

// The whole item is brought into memory, fetched first if it is absent, so ReadItem and SeekItem
// need neither the file nor the lock afterwards.
VDPKItem* VDPK::OpenItemAt(int index) {
  if (!opened_ || index < 0 || static_cast<uint32_t>(index) >= shared_->header.usedCount) return NotFound();
  std::unique_ptr<VDPKItem> item(new (std::nothrow) VDPKItem);
  if (!item) {
    Prompt(platform::StringPrintf("could not malloc for fp in %s", packageName_.c_str()));
    return nullptr;
  }
  CPKEntry e;
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->lock);
    e = shared_->table[static_cast<size_t>(index)];
  }
  item->index = index;
  item->entry = e;
  item->compressed = e.method != CPK_METHOD_STORED;
  item->fullSize = e.fullSize;
  std::vector<uint8_t> stored;
  try {
    // FetchRecord delivers the whole record with its tail and digest, so an absent item needs the
    // larger buffer. From the local file only the stored bytes are read.
    stored.resize(IsPresent(e) ? e.storedSize : static_cast<size_t>(RecordSize(e)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (IsPresent(e)) {
    std::lock_guard<std::recursive_mutex> lock(shared_->lock);
    // The offset comes from the table under the same lock as the read, so the two belong together.
    const CPKEntry& now = shared_->table[static_cast<size_t>(index)];
    if (!ReadAll(shared_->file.get(), now.offset, stored.data(), e.storedSize)) {
      Prompt("could not read cpk file");
      return nullptr;
    }
  } else if (!FetchRecord(index, stored.data())) {
    return nullptr;
  }
  // Cuts off the tail that a fetch brought along; the input of the decompression must end with the
  // stored bytes.
  stored.resize(e.storedSize);
  // An empty item skips decompression and ends up with length 0 below.
  if (item->compressed && e.fullSize != 0) {
    try {
      item->data.resize(e.fullSize);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    EnsureLzoReady();
    CompressionRequest request;
    request.method = e.method;
    request.input = stored.data();
    request.inputSize = e.storedSize;
    request.inputLength = e.storedSize;
    request.output = item->data.data();
    request.outputCapacity = e.fullSize;
    request.ok = 0;
    RunCompression(&request);
    // Output of another length than the table states is refused, since readers rely on fullSize.
    if (!request.ok || request.outputLength != e.fullSize) {
      Prompt("could not decompress");
      return nullptr;
    }
    item->length = e.fullSize;
  } else {
    item->data = std::move(stored);
    // An item with 100 stored bytes and a full size of 90 reads as 90; the rest stays in the
    // buffer but is never handed out.
    item->length = std::min(e.fullSize, e.storedSize);
  }
  // Counted only for items really handed out, so that each CloseItem takes back one count.
  openItems_.fetch_add(1);
  return item.release();
}

// NotFound() is a marker and not an item made by OpenItemAt, so it is refused like a null pointer
// and never deleted.
bool VDPK::CloseItem(VDPKItem* item) {
  if (item == nullptr || item == NotFound()) {
    Prompt("invalid address in cpk close");
    return false;
  }
  delete item;
  openItems_.fetch_sub(1);
  return true;
}

// Returns the bytes copied and moves the position by them: at position 90 of 100, a request for 20
// gives 10. At the end, beyond it or at a negative position the result is 0.
uint32_t VDPK::ReadItem(void* destination, uint32_t count, VDPKItem* item) {
  if (item == nullptr || item == NotFound() || item->position < 0 || item->position >= item->length) return 0;
  const uint64_t left = item->length - static_cast<uint64_t>(item->position);
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, left));
  std::memcpy(destination, item->data.data() + item->position, n);
  item->position += n;
  return n;
}

// The position is not bounded here; ReadItem gives 0 for one outside the data. Origins follow
// fseek, with the end taken from fullSize. An unknown origin returns -1 and leaves the position
// alone.
int64_t VDPK::SeekItem(VDPKItem* item, int64_t offset, int origin) {
  switch (origin) {
    case 0: item->position = offset; break;
    case 1: item->position += offset; break;
    case 2: item->position = static_cast<int64_t>(item->fullSize) + offset; break;
    default: return -1;
  }
  return item->position;
}

int64_t VDPK::TellItem(VDPKItem* item) { return item->position; }

// --- completeness --------------------------------------------------------------------------------

bool VDPK::IsComplete() {
  if (!shared_) return false;
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  uint32_t present = 0;
  for (uint32_t i = 0; i < shared_->header.usedCount; ++i) {
    const CPKEntry& e = shared_->table[i];
    if (IsLiveEntry(e) && IsPresent(e)) ++present;
  }
  return present == shared_->header.liveCount;
}

// Counts whole records, tails included, because that is what a fetch transfers: with one absent
// record of 1000 + 30 bytes and one present, the result is 1030.
uint64_t VDPK::MissingBytes() {
  if (!shared_) return 0;
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < shared_->header.usedCount; ++i) {
    const CPKEntry& e = shared_->table[i];
    if (!(e.flags & CPK_ITEM_DELETED) && !IsPresent(e)) sum += RecordSize(e);
  }
  return sum;
}

// Gives the size after decompression, or -1 if the package is closed or the path is unknown.
int64_t VDPK::GetItemSize(const std::string& path) {
  if (!opened_) return -1;
  const int index = FindIndex(path);
  if (index < 0) return -1;
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  return shared_->table[static_cast<size_t>(index)].fullSize;
}

// An unknown key gives false just like an absent record; use FindIndexByKey to tell the two apart.
bool VDPK::IsItemPresentByKey(uint32_t key) {
  if (!opened_) return false;
  const int index = FindIndexByKey(key);
  if (index < 0) return false;
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  return IsPresent(shared_->table[static_cast<size_t>(index)]);
}

bool VDPK::IsItemPresent(const std::string& path) {
  if (!opened_) return false;
  const int index = FindIndex(path);
  if (index < 0) return false;
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  return IsPresent(shared_->table[static_cast<size_t>(index)]);
}

// An empty path asks about everything below key 0. An unknown path gives false and also shows a
// prompt, through KeyOf.
bool VDPK::IsDirectoryComplete(const std::string& path) {
  if (!opened_) return false;
  uint32_t key = 0;
  if (!KeyOf(path, &key)) return false;
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  return DirectoryComplete(key, 0);
}

// IsDirectoryComplete holds the lock over the whole descent, so the table cannot change between
// listing a key and looking it up. The first absent file ends it; a directory with nothing in it
// is complete.
bool VDPK::DirectoryComplete(uint32_t key, int depth) {
  // Directory chains are bounded by the path length; a deeper one can only be a loop.
  if (depth > 324) return false;
  for (uint32_t file : ListFiles(key)) {
    const int index = FindIndexByKey(file);
    if (index < 0 || !IsPresent(shared_->table[static_cast<size_t>(index)])) return false;
  }
  for (uint32_t dir : ListDirectories(key)) {
    if (!DirectoryComplete(dir, depth + 1)) return false;
  }
  return true;
}

// --- fetching ------------------------------------------------------------------------------------

bool VDPK::VerifyRecordOf(const CPKEntry& e, uint32_t length, const uint8_t* bytes) {
  if (e.flags & CPK_ITEM_DIRECTORY) return true;
  if (length != RecordSize(e) || length < 16) return false;
  uint8_t digest[16];
  Md5Of(bytes, e.storedSize, digest);
  return std::memcmp(digest, bytes + length - 16, 16) == 0;
}

// Copies the entry so that the digest is computed without the lock.
bool VDPK::VerifyRecord(uint32_t length, int index, const uint8_t* bytes) {
  CPKEntry e;
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->lock);
    e = shared_->table[static_cast<size_t>(index)];
  }
  return VerifyRecordOf(e, length, bytes);
}

// The caller holds the package lock. The table is saved at every 30th count rather than after each
// store; what was stored since the last save is fetched again if the process is killed.
void VDPK::AfterStore() {
  shared_->fetchCount += 1;
  if (shared_->fetchCount >= 30) {
    WriteTable(false);
    shared_->fetchCount = 0;
  }
}

// Blocks until a good copy has arrived or the network is stopping. The buffer must hold the whole
// record, and it is filled even when another thread stored the record first.
bool VDPK::FetchRecord(int index, uint8_t* buffer) {
  NetFSMgr& net = NetFSMgr::Instance();
  CPKEntry e;
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->lock);
    e = shared_->table[static_cast<size_t>(index)];
  }
  const uint32_t n = static_cast<uint32_t>(RecordSize(e));
  for (;;) {
    if (net.stopping()) return false;
    if (net.ReadRange(buffer, e.offset, packageName_, n) && VerifyRecordOf(e, n, buffer)) break;
    // Asked again after a failed try, so that a stop does not wait for the pause below.
    if (net.stopping()) return false;
    // The server is away or sent a bad copy: try again a little later rather than at once.
    platform::GetEnv()->SleepMs(200);
  }
  bool stored = false;
  Run run;
  run.indices.push_back(index);
  run.start = e.offset;
  run.total = n;
  if (!StoreRun(run, buffer, &stored, false)) return false;
  // Bytes that another fetch had already put in the file are not added to the progress a second
  // time.
  if (stored && progress_) progress_->fetch_add(n);
  return true;
}

// Claims the given record and neighbours that touch it on the server, so that one range request
// brings them all. An empty run means that the record is present, claimed or not live. A claimed
// run must end in StoreRun or ReleaseRun, or its records stay blocked.
VDPK::Run VDPK::ClaimRun(int index, uint32_t budget) {
  Run run;
  VDPKShared* s = shared_;
  std::lock_guard<std::recursive_mutex> lock(s->lock);
  CPKEntry& first = s->table[static_cast<size_t>(index)];
  if (first.reserved != 0 || IsPresent(first) || !IsLiveEntry(first)) return run;
  const uint32_t used = s->header.usedCount;
  // The absent, unclaimed live records, found by their server offsets.
  auto claimable = [](const CPKEntry& e) { return IsLiveEntry(e) && e.reserved == 0 && e.presentSize == 0; };
  // The sorted list is kept between calls and built again when the number of used entries changes.
  // Records claimed or stored since then remain in it and are weeded out by usable.
  if (s->serverOrderUsed != used) {
    s->serverOrder.clear();
    for (uint32_t i = 0; i < used; ++i) {
      if (claimable(s->table[i])) s->serverOrder.emplace_back(s->table[i].offset, static_cast<int>(i));
    }
    std::sort(s->serverOrder.begin(), s->serverOrder.end());
    s->serverOrderUsed = used;
  }
  auto usable = [&](const std::pair<uint32_t, int>& candidate) {
    const int i = candidate.second;
    if (i == index || i < 0 || static_cast<uint32_t>(i) >= used) return false;
    const CPKEntry& e = s->table[static_cast<size_t>(i)];
    // StoreRun replaces the offset by a local one, so a differing offset marks an outdated list
    // element.
    return e.offset == candidate.first && claimable(e);
  };
  // The record that starts at `at`, or -1.
  auto startingAt = [&](uint64_t at) {
    if (at > 0xFFFFFFFFull) return -1;
    // The lowest int as second member makes the search stop at the first pair with this offset,
    // whatever its index.
    auto it = std::lower_bound(s->serverOrder.begin(), s->serverOrder.end(),
                               std::make_pair(static_cast<uint32_t>(at), std::numeric_limits<int>::min()));
    for (; it != s->serverOrder.end() && it->first == at; ++it) {
      if (usable(*it)) return it->second;
    }
    return -1;
  };
  // The record that ends at `at`, or -1: records on the server do not overlap, so it is one of
  // the nearest before `at`.
  auto endingAt = [&](uint64_t at) {
    if (at > 0xFFFFFFFFull) return -1;
    auto it = std::lower_bound(s->serverOrder.begin(), s->serverOrder.end(),
                               std::make_pair(static_cast<uint32_t>(at), std::numeric_limits<int>::min()));
    if (it == s->serverOrder.begin()) return -1;
    // Several list elements can share this start, so all of them are tried before giving up.
    const uint32_t nearest = (it - 1)->first;
    while (it != s->serverOrder.begin() && (it - 1)->first == nearest) {
      --it;
      if (usable(*it) && nearest + RecordSize(s->table[static_cast<size_t>(it->second)]) == at) return it->second;
    }
    return -1;
  };
  uint64_t start = first.offset;
  uint64_t total = RecordSize(first);
  uint64_t end = start + total;
  // With a record of 300 bytes at 1000 and a budget of 1000 the limit is 2000. A neighbour of 400
  // ending at 1700 is taken; the next one of 300 would end at 2000, which is no longer below the
  // limit.
  const uint64_t limit = start + budget;
  // The record asked for is taken whatever its size, so one larger than the budget still gets a
  // run of its own.
  first.reserved = 1;
  run.indices.push_back(index);
  bool backward = true;
  for (;;) {
    const int next = startingAt(end);
    if (next < 0) {
      // A gap after the run leaves budget over, which is then used for the records before it. If
      // the budget itself stopped the growth, the run is left as it is.
      backward = end < limit;
      break;
    }
    CPKEntry& e = s->table[static_cast<size_t>(next)];
    const uint64_t itsEnd = end + RecordSize(e);
    if (itsEnd >= limit) {
      backward = false;
      break;
    }
    e.reserved = 1;
    run.indices.push_back(next);
    total += RecordSize(e);
    end = itsEnd;
  }
  while (backward) {
    const int before = endingAt(start);
    if (before < 0) break;
    CPKEntry& e = s->table[static_cast<size_t>(before)];
    // Continuing from 300 bytes at 1000 with nothing behind it: a record of 400 at 600 ends at
    // 1000 and brings the total to 700, below the budget, so the run now starts at 600.
    if (total + RecordSize(e) >= budget) break;
    e.reserved = 1;
    // Put in front to keep the indices in file order, because StoreRun deals out the bytes in that
    // order.
    run.indices.insert(run.indices.begin(), before);
    total += RecordSize(e);
    start = e.offset;
  }
  run.start = start;
  run.total = static_cast<uint32_t>(total);
  return run;
}

// For a run whose bytes did not arrive, so that others can claim its records. StoreRun clears the
// marks itself unless it reports busy.
void VDPK::ReleaseRun(const Run& run) {
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  for (int i : run.indices) shared_->table[static_cast<size_t>(i)].reserved = 0;
}

// Counts a store towards the periodic save separately, for callers that turned countFetch off in
// StoreRun.
void VDPK::CountFetch(bool stopping) {
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  if (!stopping) AfterStore();
}

// Expects the records back to back in the order of run.indices. True with *stored false means that
// nothing was written, because a record was there already or, with *busy set, another store was
// under way. False means that the place or the write failed.
bool VDPK::StoreRun(const Run& run, const uint8_t* bytes, bool* stored, bool stopping, bool countFetch, bool* busy) {
  *stored = false;
  if (busy != nullptr) *busy = false;
  VDPKShared* s = shared_;
  auto anyPresent = [&] {
    for (int i : run.indices) {
      if (IsPresent(s->table[static_cast<size_t>(i)])) return true;
    }
    return false;
  };
  auto release = [&] {
    for (int j : run.indices) s->table[static_cast<size_t>(j)].reserved = 0;
  };
  // The run's place is taken at the append position and the records are marked present once
  // their bytes are on disk; the bytes are written without the package lock, so that the workers
  // claim, the engine polls and readers read present items meanwhile. The store lock keeps one
  // store at a time: places are taken and filled in order and never left unused.
  std::unique_lock<std::mutex> store(s->writeLock, std::defer_lock);
  if (busy == nullptr) {
    store.lock();
  } else if (!store.try_lock()) {
    *busy = true;
    // The claims stay in place, so the caller still owns the run and can hand it in again.
    return true;
  }
  uint64_t at;
  {
    std::lock_guard<std::recursive_mutex> lock(s->lock);
    // One present record is enough to drop the whole run; the others lose their claim and can be
    // fetched again.
    if (anyPresent()) {
      // Stored meanwhile by an on-demand read (or another fetch): nothing is written twice.
      release();
      return true;
    }
    at = s->header.appendOffset;
    // Local offsets are 32 bits wide, so the run must end within them.
    if (at + run.total > 0xFFFFFFFFull) {
      release();
      if (!stopping) Prompt("could not write cpk file");
      return false;
    }
    // Moved before the write, so that anything else appended meanwhile goes behind this place and
    // not into it.
    s->header.appendOffset = static_cast<uint32_t>(at + run.total);
    s->writing = true;
    s->writingAt = static_cast<uint32_t>(at);
    s->writingEnd = static_cast<uint32_t>(at + run.total);
  }
  // No reader looks at these bytes yet, since the entries are not marked present until the write
  // has succeeded.
  const bool written = WriteAll(s->file.get(), at, bytes, run.total);
  std::lock_guard<std::recursive_mutex> lock(s->lock);
  s->writing = false;
  if (!written) {
    // The place is given back unless something was put behind it meanwhile (a patch's record).
    if (s->header.appendOffset == at + run.total) s->header.appendOffset = static_cast<uint32_t>(at);
    release();
    if (!stopping) Prompt("could not write cpk file");
    return false;
  }
  // Deals out the place record by record: with records of 1030 and 520 bytes at 50000, the offsets
  // become 50000 and 51030.
  uint64_t position = at;
  for (int i : run.indices) {
    CPKEntry& e = s->table[static_cast<size_t>(i)];
    // The server offset is kept here before the local one replaces it.
    e.remoteOffset = e.offset;
    e.offset = static_cast<uint32_t>(position);
    e.reserved = 0;
    e.presentSize = e.storedSize + e.tailSize;
    position += RecordSize(e);
  }
  s->header.presentCount += static_cast<uint32_t>(run.indices.size());
  *stored = true;
  if (!stopping && countFetch) AfterStore();
  return true;
}

// --- the table bundle ----------------------------------------------------------------------------

namespace {

// Puts the bytes together with the lowest first on any machine: 01 02 00 00 gives 513.
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// One package of the bundle. headerOffset and tableOffset are positions in the bundle, while
// packageSize is the length of the file to be made.
struct BundleRecord {
  std::string path;
  uint32_t packageSize, headerLength, tableLength, capacity, used, headerOffset, tableOffset;
};

// Checks the whole bundle before UnpackTableBundle writes anything; one bad record refuses all of
// it. The layout is a count of 4 bytes followed by records of 120 bytes.
bool ParseBundle(platform::File* file, uint64_t size, std::vector<BundleRecord>* records, std::string* why) {
  uint8_t count[4];
  if (size < 4 || !ReadAll(file, 0, count, 4)) {
    *why = "the bundle is shorter than its record count";
    return false;
  }
  const uint32_t n = U32(count);
  // Tested before the allocation, so that a false count cannot ask for memory the file does not
  // back: 10 records need at least 1204 bytes.
  if (4 + static_cast<uint64_t>(n) * 120 > size) {
    *why = platform::StringPrintf("the bundle claims %u records and is too short for them", n);
    return false;
  }
  std::vector<uint8_t> raw(static_cast<size_t>(n) * 120);
  if (!ReadAll(file, 4, raw.data(), raw.size())) {
    *why = "the bundle's records cannot be read";
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* r = raw.data() + static_cast<size_t>(i) * 120;
    // The path field has 52 bytes and must hold its closing zero, so a path has at most 51.
    const void* zero = std::memchr(r, 0, 52);
    BundleRecord b;
    if (zero == nullptr) {
      *why = platform::StringPrintf("record %u has no terminated path", i);
      return false;
    }
    b.path.assign(reinterpret_cast<const char*>(r), static_cast<const uint8_t*>(zero) - r);
    b.packageSize = U32(r + 52);
    b.headerLength = U32(r + 56);
    b.tableLength = U32(r + 60);
    b.capacity = U32(r + 64);
    b.used = U32(r + 68);
    b.headerOffset = U32(r + 72);
    b.tableOffset = U32(r + 76);
    std::string reason;
    // The paths come from the network: every one must name a file below the game root.
    if (!engine::IsSafeItemPath(b.path, &reason)) {
      *why = platform::StringPrintf("record %u names a path outside the game folder (%s)", i, reason.c_str());
      return false;
    }
    // The upper bound matters later: UnpackTableBundle reads tableLength bytes into a buffer of
    // exactly this size. The lower bound leaves room for the used entries and the digest.
    const uint64_t fullTable = static_cast<uint64_t>(b.capacity) * kCpkEntrySize + 16;
    if (b.capacity == 0 || b.capacity > kCpkMaxCapacity || b.used > b.capacity ||
        b.tableLength < static_cast<uint64_t>(b.used) * kCpkEntrySize + 16 || b.tableLength > fullTable ||
        b.headerLength < kCpkHeaderSize || b.headerLength > b.packageSize ||
        static_cast<uint64_t>(b.headerOffset) + b.headerLength > size ||
        static_cast<uint64_t>(b.tableOffset) + b.tableLength > size) {
      *why = platform::StringPrintf("record %u (%s) does not fit the bundle", i, b.path.c_str());
      return false;
    }
    records->push_back(b);
  }
  return true;
}

}  // namespace

// Makes a package with header and table but without records for each entry of the bundle, so that
// a later Open loads it from disk and need not ask the server for the table.
bool UnpackTableBundle(const std::string& bundlePath) {
  platform::Env* env = platform::GetEnv();
  auto bundle = env->OpenFile(bundlePath, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting,
                              platform::kFlagRandomAccess);
  uint64_t size = 0;
  if (!bundle || !bundle->Size(&size)) {
    Prompt("CE_CANNOT_READ_DISC_FILE");
    return false;
  }
  std::vector<BundleRecord> records;
  std::string why;
  if (!ParseBundle(bundle.get(), size, &records, &why)) {
    Prompt("CE_CANNOT_READ_DISC_FILE: " + why);
    return false;
  }
  // A fixed reserve to which the package sizes are added: two packages of 100000000 bytes need
  // 252428800.
  uint64_t needed = 0x3200000;
  for (const BundleRecord& b : records) needed += b.packageSize;
  // The packages go below the game root, which may lie on another drive than the current
  // directory.
  auto freeSpace = [env]() {
    uint64_t bytes = 0;
    const std::string root = GameRoot();
    // A failed query counts as no space, so the user is asked instead of the files being made
    // blindly.
    return env->FreeDiskSpace(root, &bytes) ? bytes : 0;
  };
  // Retry measures the space again; with another answer the process ends before a file has been
  // touched.
  while (freeSpace() < needed) {
    platform::Prompt prompt;
    prompt.text = platform::StringPrintf("%s %" PRIu64 "bytes, %s", TableText("NotEnoughSpace").c_str(), needed,
                                         TableText("PleaseFreeSpace").c_str());
    prompt.caption = TableText("Warning");
    prompt.buttons = platform::Buttons::kRetryCancel;
    if (platform::GetPrompter()->Ask(prompt) != platform::Answer::kRetry) platform::EndProcessNow(0);
  }
  for (const BundleRecord& b : records) {
    const std::string localPath = RootPath(b.path);
    const std::string parent = Parent(localPath);
    if (!parent.empty()) platform::MakeDirectories(parent);
    std::vector<uint8_t> head(b.headerLength);
    if (!ReadAll(bundle.get(), b.headerOffset, head.data(), head.size())) Prompt("CE_CANNOT_READ_DISC_FILE");
    const size_t full = static_cast<size_t>(b.capacity) * kCpkEntrySize;
    // Sized for the full table and its digest, with zeros where the bundle leaves out unused
    // entries.
    std::vector<uint8_t> table(full + 16, 0);
    if (!ReadAll(bundle.get(), b.tableOffset, table.data(), b.tableLength)) Prompt("CE_CANNOT_READ_DISC_FILE");
    // The digest follows the used entries in the bundle and the whole table on disk.
    const size_t digestAt = static_cast<size_t>(b.used) * kCpkEntrySize;
    // With 40 of 100 entries used, the digest moves from behind entry 40 to behind entry 100. A
    // full table has it in the right place already.
    if (digestAt != full) {
      std::memmove(table.data() + full, table.data() + digestAt, 16);
      // Clears the old place of the digest, which now belongs to an unused entry and has to be
      // zero like the rest.
      std::memset(table.data() + digestAt, 0, 16);
    }
    // The table file first, so that a header on disk always has its table.
    auto tableFile = env->OpenFile(localPath + ".tb", platform::kReadWrite, platform::kShareRead,
                                   platform::Disposition::kCreateAlways, platform::kFlagRandomAccess);
    if (tableFile) {
      WriteAll(tableFile.get(), 0, table.data(), table.size());
      tableFile->Seek(table.size());
      tableFile->SetEnd();
    }
    tableFile.reset();
    auto package = env->OpenFile(localPath, platform::kReadWrite, platform::kShareRead,
                                 platform::Disposition::kCreateAlways, platform::kFlagRandomAccess);
    if (package) {
      // Only the header part is written; the file is then brought to the package's length, as
      // CreateFromServer does.
      WriteAll(package.get(), 0, head.data(), head.size());
      package->Seek(b.packageSize);
      package->SetEnd();
    }
  }
  return true;
}

}  // namespace streaming
