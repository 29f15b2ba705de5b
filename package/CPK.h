// One CPK game package: a file holding a tree of directories and files ("items"), a table that
// finds an item by the 32-bit key of its path, and holes left behind by deleted items.
//
// File layout: a 128-byte header at 0; the data area (item records and holes) from 128 up to
// tableOffset; the table (capacity entries of 40 bytes) from tableOffset to endOffset, always last
// in the file. Header and table entries are enciphered with PackageCipher, each entry on its own;
// item records are not. Integers are little-endian.
//
// An item record is: the stored data (storedSize bytes, LZO1X-1 compressed or as it is), the
// item's name (its last path component as given, not lower-cased), two zero bytes and a 56-byte
// trailer (40 reserved zero bytes, then the MD5 of the stored data; of the name for directories).
//
// Every change writes the header (one write call) and then the whole table (one write call) at
// once. Nothing is made durable by these writes alone: a caller that needs a change to survive a
// power cut calls Flush once the change (or a whole batch) is written (the order is described in
// package/PackageJournal.h). A CPK is used by one thread at a time and has no locks.
// Errors are shown with ShowErrorPrompt (texts from the string table by key) where they happen;
// the caller sees only the failure result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "package/PackageCipher.h"
#include "platform/Env.h"

constexpr uint32_t kCpkMagic = 0x1A545352;  // "RST" and 0x1A
constexpr uint32_t kCpkVersion = 2;
constexpr uint32_t kCpkHeaderSize = 128;
constexpr uint32_t kCpkEntrySize = 40;
constexpr uint32_t kCpkTableStep = 5000;       // a new table's capacity, and each growth
constexpr uint32_t kCpkTrailerSize = 56;       // 40 reserved bytes and the MD5 digest
constexpr uint32_t kCpkTailExtra = 2 + kCpkTrailerSize;  // tailSize = name length + 58
constexpr uint32_t kCpkWindowSize = 0x800000;  // views of windowed items: 8 MiB
// A full path has at most this many bytes (GetFullPath).
constexpr size_t kCpkMaxFullPath = 323;
// The view record's path field; an item whose full path does not fit (with its terminator)
// cannot be opened with OpenFP.
constexpr size_t kCpkViewPathSize = 260;
// The largest name tail that can be read back (name, two zero bytes and trailer).
constexpr uint32_t kCpkMaxTailSize = 328;
// No real package comes near this many table entries (160 MB of table); a header that claims
// more is refused instead of making the reader allocate for it.
constexpr uint32_t kCpkMaxCapacity = 4000000;

// Entry flags.
constexpr uint16_t CPK_ITEM_USED = 0x01;
constexpr uint16_t CPK_ITEM_DIRECTORY = 0x02;
constexpr uint16_t CPK_ITEM_WINDOWED = 0x04;  // a large stored item viewed 8 MiB at a time
constexpr uint16_t CPK_ITEM_DELETED = 0x10;   // the entry is a hole
// Entry methods.
constexpr uint16_t CPK_METHOD_STORED = 1;
constexpr uint16_t CPK_METHOD_LZO = 2;  // LZO1X-1

// The header, deciphered.
struct CPKHeader {
  uint32_t magic;
  uint32_t version;       // written as 2, never tested
  uint32_t tableOffset;
  uint32_t reserved12;    // written as 128
  uint32_t liveCount;     // live files and directories
  uint32_t reserved20;
  uint32_t reserved24;    // written as 128
  uint32_t usedCount;     // entries in use, holes included; entries 0..usedCount-1 sorted by key
  uint32_t capacity;      // entries in the table
  uint32_t freeCount;     // holes
  uint32_t endOffset;     // end of the table = file size as the package sees it
  uint32_t appendOffset;  // virtual packages: end of the data area
  uint32_t presentCount;  // virtual packages: items present locally
  uint32_t reserved52;    // virtual packages only
  uint32_t reserved56[18];
};
static_assert(sizeof(CPKHeader) == kCpkHeaderSize, "header layout");

// A table entry, deciphered.
struct CPKEntry {
  uint32_t key;           // HashPath of the lower-cased full path
  uint16_t flags;         // CPK_ITEM_*
  uint16_t method;        // CPK_METHOD_*; 0 for directories
  uint32_t parentKey;     // 0 at the top level
  uint32_t offset;        // the record (a hole: start of the free space)
  uint32_t storedSize;    // stored bytes (a hole: size of the free space)
  uint32_t fullSize;      // bytes after decompression
  uint32_t tailSize;      // name length + 58
  uint32_t presentSize;   // virtual packages
  uint32_t remoteOffset;  // virtual packages
  uint32_t reserved;
};
static_assert(sizeof(CPKEntry) == kCpkEntrySize, "entry layout");

void LoadCPKHeader(const uint8_t bytes[kCpkHeaderSize], CPKHeader* header);
void StoreCPKHeader(const CPKHeader& header, uint8_t bytes[kCpkHeaderSize]);
void LoadCPKEntry(const uint8_t bytes[kCpkEntrySize], CPKEntry* entry);
void StoreCPKEntry(const CPKEntry& entry, uint8_t bytes[kCpkEntrySize]);

inline bool IsLiveEntry(const CPKEntry& e) {
  return (e.flags & CPK_ITEM_USED) != 0 && (e.flags & CPK_ITEM_DELETED) == 0;
}
inline bool IsFileEntry(const CPKEntry& e) { return IsLiveEntry(e) && (e.flags & CPK_ITEM_DIRECTORY) == 0; }
inline bool IsDirectoryEntry(const CPKEntry& e) { return IsLiveEntry(e) && (e.flags & CPK_ITEM_DIRECTORY) != 0; }

// The key function: a CRC-32 (MSB first, polynomial 0x04C11DB7) over the path's bytes up to the
// first zero, the first four bytes taken as the initial register. The empty path has the key
// 0xFFFFFFFF. Callers lower-case A-Z first (PathKey does).
uint32_t HashPath(const char* path);
uint32_t HashPath(const std::string& path);
// HashPath of the path with A-Z lower-cased: the key of an item path.
uint32_t PathKey(const std::string& path);

// Splits "package.cpk\inner" at the first backslash (at position 5 or later, within the first 500
// bytes) that follows ".cpk" in any letter case. Either output may be null. False when there is
// no such backslash.
bool SplitPackagePath(const std::string& path, std::string* packagePath, std::string* innerPath);

// A view of one item, made by OpenFP and owned by the caller until CloseFP.
struct CPKFP {
  char path[kCpkViewPathSize];   // full path of the item
  CPKEntry entry;
  const uint8_t* view = nullptr;    // base of the mapped view (aligned)
  const uint8_t* data = nullptr;    // the requested position: view + delta
  uint32_t delta = 0;
  const uint8_t* output = nullptr;  // the bytes to use: decompressed buffer, or data itself
  uint32_t available = 0;           // record bytes in the view from data onwards
  uint32_t fullSize = 0;
  uint32_t position = 0;
  int compressed = 0;
  int valid = 0;

  std::unique_ptr<platform::MappedView> mapped;
  std::unique_ptr<uint8_t[]> decompressed;
  size_t decompressedSize = 0;  // bytes allocated for decompressed
};

class CPK {
 public:
  enum class Access { kReadWrite, kReadOnly };

  CPK();
  ~CPK();
  CPK(const CPK&) = delete;
  CPK& operator=(const CPK&) = delete;

  // Creates a new empty package (200128 bytes: header and a 5000-entry table), exclusive while
  // open. A file that exists already is opened instead (as Open), its contents untouched.
  bool Create(const std::string& path);
  // Opens an existing package and loads header and table. A missing file fails without a prompt.
  // Header and table are checked before anything is trusted: a package whose offsets, sizes or
  // counts do not fit the file, whose keys are not sorted, whose records overlap each other or
  // the table, or whose parent chains loop is refused with "UnknowCPKFormat", "CPKSeekError" or
  // "ReadCPKTableFailed". kReadOnly opens without write access; changes then fail.
  bool Open(const std::string& path, Access access = Access::kReadWrite);
  // Releases file and mapping and clears all state (a batch in progress is written first).
  // True also when nothing was open.
  bool Close();
  bool IsOpen() const { return open_; }

  // Index of the live entry with this key, or -1 (bisection over the used entries).
  int FindIndex(uint32_t key) const;
  // Maps the record of entry `index` from offset + skip, and unless raw decompresses it. A stored
  // item flagged CPK_ITEM_WINDOWED is viewed at most 8 MiB at a time. Records written after the
  // package was opened are beyond the mapping and cannot be viewed until it is opened again.
  // Null on failure; an item whose full path does not fit the view record is refused with
  // "TooLongFileName".
  CPKFP* OpenFP(int index, uint32_t skip, bool raw);
  // Frees the buffer and the view and deletes the record.
  bool CloseFP(CPKFP* fp);
  // The full path of a live item ("" for key 0). Fails for a missing item or ancestor, a path of
  // 324 bytes or more ("TooLongFileName") and a name tail that cannot be read.
  bool GetFullPath(uint32_t key, std::string* path);
  // Keys of the live files (directories) whose parentKey is the given key, in table order. With
  // keys null, *count receives the number; otherwise *count is the capacity of keys on entry and
  // the number written on return.
  bool ListFiles(uint32_t parentKey, uint32_t* count, uint32_t* keys) const;
  bool ListDirectories(uint32_t parentKey, uint32_t* count, uint32_t* keys) const;
  std::vector<uint32_t> ListFiles(uint32_t parentKey) const;
  std::vector<uint32_t> ListDirectories(uint32_t parentKey) const;

  // Adds one directory under parentKey and returns its key, or the key of an existing item of
  // that path (nothing is written then); -1 on failure.
  int64_t AddDirectory(const std::string& name, uint32_t parentKey);
  // Adds the directory chain of a relative path and returns the deepest directory's key (0 if
  // none). The walk stops at the first "." anywhere in the path: the component holding it and
  // everything after it are taken for a file name. -1 when an AddDirectory fails.
  int64_t MakeDirectories(const std::string& path);
  // Reserves a table entry and space for an item (the last component of name, under parentKey)
  // whose record the caller then writes (WriteRecord, or through file()); an existing item of the
  // same path is deleted first. Returns the entry's index, or -1. Nothing else may change the
  // package until CompleteAdd publishes the item (Close discards the reservation).
  int AddItem(const std::string& name, uint32_t parentKey, const CPKEntry& source);
  // Publishes the item reserved by AddItem: counts, header and table.
  bool CompleteAdd(int index);
  // Deletes an item; a directory goes with everything below it. The space becomes a hole.
  bool DeleteItem(uint32_t key);
  // Marks every used entry as fully present (a virtual package's complete local copy).
  bool MarkAllPresent();

  // Writes n bytes of the record reserved at `index`, skip bytes into it. During a batch, pieces
  // that continue one another are gathered in memory and written in large pieces (a write failure
  // then shows at the next step that writes, reads or ends the batch); otherwise with one write call.
  bool WriteRecord(int index, uint64_t skip, const void* data, size_t n);
  // Copies n bytes of `source` from sourceOffset into the record reserved at `index`, skip bytes
  // into it. During a batch the copy is made later: copies that continue one another in both files
  // are joined and made as one through platform::File::CopyFrom (by the system where it can), or,
  // up to 1 MiB, read into the gathered pieces (many small writes cost the system far more than one
  // large one); `source` must stay open until the batch ends. Outside a batch, at once through
  // CopyFrom. A failed copy shows at the next step that copies, writes, reads or ends the batch.
  bool CopyRecord(int index, uint64_t skip, platform::File* source, uint64_t sourceOffset, uint64_t n);

  // Batches of changes (building a new package): until EndBatch, changes write their records but
  // not header and table; EndBatch (or Close) writes header and table once. The file is not a
  // consistent package until then.
  void BeginBatch();
  // A batch in which the space of items deleted during it (replaced items included) goes to no
  // other item before EndBatch: every record that the table on disk still lists stays as it is
  // until EndBatch writes the new table, so a batch cut short can be undone by putting the old
  // header and table back (package/PackageJournal.h).
  void BeginBatchKeepingDeletedSpace();
  bool EndBatch();
  // Makes everything written to the package so far durable (one flush of the file). False when
  // the package is not open or a write failed.
  bool Flush();

  const std::string& path() const { return path_; }
  const CPKHeader& header() const { return header_; }
  // Entry at index (index < capacity).
  const CPKEntry& entry(int index) const { return table_[static_cast<size_t>(index)]; }
  // The file, with every gathered piece written (a caller may read or write it directly).
  platform::File* file();
  // The read-only mapping of the file as it was opened. Its views may be made from several threads
  // at once (unlike everything else of a CPK), for readers that decompress items in parallel.
  platform::FileMapping* mapping() const { return mapping_.get(); }
  // Why the last Open or Create refused the package, in English (empty after success).
  const std::string& fault() const { return fault_; }

 private:
  bool OpenFile(const std::string& path, Access access);
  bool LoadAndCheck();
  bool CheckTable();
  bool Refuse(const char* key, const std::string& why);
  bool ReadName(const CPKEntry& e, std::string* name);
  bool BuildChildPath(uint32_t parentKey, const std::string& name, size_t limit, bool showComponent,
                      std::string* path);
  bool CanChange();
  void GrowTable();
  int InsertionIndex(uint32_t key);
  bool CanAllocate(uint64_t n) const;
  uint32_t Allocate(uint32_t n);
  void DeleteAt(int index);
  // Sorts the entries a batch appended into the table (by key, behind equal keys).
  void SortBatch();
  bool WriteHeaderAndTable();
  bool FlushHeaderAndTable();
  void EncipherTable();
  void ResetArrays(size_t length);
  bool WriteFailed();
  // Writes n bytes at offset: gathered during a batch, else at once. A failure is prompted when
  // prompt is true; otherwise the caller says why.
  bool WriteData(uint64_t offset, const void* data, size_t n, bool prompt);
  // Room for n more bytes at offset among the gathered bytes, writing those first when offset
  // does not continue them or they would not fit; *room is null when n is too large to gather.
  // A failure to write them is not prompted (the caller says why).
  bool GatherRoom(uint64_t offset, size_t n, uint8_t** room);
  // Makes the pending copy (see CopyRecord); a failure breaks the package, not prompted.
  bool MakePendingCopy();
  // Makes the pending copy and writes the gathered bytes (one write call); a failure breaks the
  // package, prompted unless prompt is false.
  bool WriteGathered(bool prompt = true);

  std::string path_;
  std::unique_ptr<platform::File> file_;
  std::unique_ptr<platform::FileMapping> mapping_;
  bool open_ = false;
  bool writable_ = false;
  CPKHeader header_;
  // Allocated length >= capacity; entries beyond capacity are zero.
  std::vector<CPKEntry> table_;
  std::map<uint32_t, int> liveKeys_;  // keys of live entries (the index values go stale)
  std::vector<int> freeList_;         // table indices of holes; freeCount of them are valid
  std::vector<int> freeIndex_;        // per table index: its position in freeList_, or -1
  uint32_t granularity_;
  PackageCipher cipher_;
  // The table as last written, plain and enciphered, so that a table write enciphers only the
  // entries that changed since.
  std::vector<CPKEntry> writtenTable_;
  std::vector<uint8_t> tableBytes_;
  // The largest decompression buffer given back by CloseFP, reused by the next OpenFP that fits
  // in it, so that reading many items does not allocate (and fault in) a buffer for each.
  std::unique_ptr<uint8_t[]> spare_;
  size_t spareSize_ = 0;
  // Record bytes of a batch not yet written: gathered_ bytes for the file from gatherOffset_.
  std::unique_ptr<uint8_t[]> gather_;
  size_t gathered_ = 0;
  uint64_t gatherOffset_ = 0;
  // A copy not yet made: copyLength_ bytes of copySource_ from copyFrom_ to copyTo_.
  platform::File* copySource_ = nullptr;
  uint64_t copyFrom_ = 0, copyTo_ = 0, copyLength_ = 0;
  int pendingAdd_ = -1;   // entry reserved by AddItem, not yet published
  bool batch_ = false;
  uint32_t batchStart_ = 0;  // entries below this index were in the table before the batch (sorted)
  std::unordered_map<uint32_t, int> batchKeys_;  // keys added during the batch -> their index
  std::unordered_map<uint32_t, std::string> dirPaths_;  // directory key -> its lower-cased full path
  // Allocate takes space only from the holes at free-list positions below this (holes made during
  // a BeginBatchKeepingDeletedSpace batch come after them); UINT32_MAX: from every hole.
  uint32_t reusableHoles_ = UINT32_MAX;
  bool dirty_ = false;    // header and table changed during a batch
  bool broken_ = false;   // a write failed: memory is ahead of the file, no further changes
  std::string fault_;
};
