// A virtual package: a CPK of which only some records are on the local disk, the rest fetched by
// byte range from the package server, in the background by the fetch workers and on demand when
// an absent item is read. Records are appended locally in arrival order; each entry remembers
// where its record lies locally (offset) and on the server (remoteOffset). Until every live item
// is present the table lives in the table file (the package's path + ".tb"); Finalize then moves
// it into the package, which is an ordinary CPK from then on.
//
// Every record from the server is checked against the MD5 in its own trailer before it is used or
// stored. All state of one package is shared by the VDPK objects open on it (VDPKShared) and
// guarded by its package lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "package/CPK.h"
#include "package/PackageCipher.h"
#include "platform/Env.h"

namespace streaming {

constexpr uint32_t kVirtualTable = 0xFFFFFFFFu;  // tableOffset while the table is in the table file
constexpr uint32_t kVirtualDataStart = kCpkHeaderSize + 16;  // header and its digest

// The folder that relative package paths are taken from (the game root); "" = the current
// directory. Set once at start (and by tests).
void SetGameRoot(const std::string& root);
std::string GameRoot();
// The root joined with a relative path.
std::string RootPath(const std::string& relative);

// Checks a virtual package's header and table before anything is trusted: counts that add up,
// sorted keys, name tails that can be read, and every record inside the file (present records
// below the append position, absent ones inside the package as served). fileSize is the size of
// the package as the header describes it. False with *why in English.
bool CheckVirtualTable(const CPKHeader& header, const std::vector<CPKEntry>& table, std::string* why);

struct VDPKShared {
  CPKHeader header;
  std::vector<CPKEntry> table;  // capacity entries
  std::unique_ptr<platform::File> file;
  std::unique_ptr<platform::File> tableFile;  // null once the table is in the package
  std::string tableFilePath;
  std::string packageName;
  int refs = 0;
  uint32_t fetchCount = 0;  // records or runs stored since the table was last written
  std::recursive_mutex lock;  // the package lock: guards everything here
  // The store lock: held around the whole store of fetched records (place taken, bytes written,
  // records marked), so that stores follow each other in the order of their places. Taken before
  // the package lock, which is not held while the bytes are written.
  std::mutex writeLock;
  // While a store writes its bytes (package lock): where they begin and end. A table saved
  // meanwhile names the beginning as the append position when nothing lies behind them, so that
  // the place of bytes not yet on disk is taken again after a kill rather than left unused.
  bool writing = false;
  uint32_t writingAt = 0;
  uint32_t writingEnd = 0;
  // Records below this offset have been handed to the disk (StartWriteback).
  uint32_t writtenBackTo = 0;
  std::map<uint32_t, int> liveKeys;
  PackageCipher cipher;
  // The run claims' index: (server offset, table index) of the records that were absent when it
  // was made, sorted. Entries are checked against the table when used (a record stored since
  // then no longer matches), and the index is made again when the number of used entries
  // changes. Guarded by the package lock.
  std::vector<std::pair<uint32_t, int>> serverOrder;
  uint32_t serverOrderUsed = 0xFFFFFFFFu;
};

struct VDPKItem {
  int index = -1;
  CPKEntry entry;
  std::vector<uint8_t> data;
  uint32_t fullSize = 0;
  uint32_t length = 0;  // readable bytes in data
  int64_t position = 0;
  bool compressed = false;
};

class VDPK {
 public:
  VDPK();
  virtual ~VDPK();
  VDPK(const VDPK&) = delete;
  VDPK& operator=(const VDPK&) = delete;

  // What OpenItem returns when the package is not open or has no such item (null means that
  // reading it failed).
  static VDPKItem* NotFound() { return reinterpret_cast<VDPKItem*>(static_cast<intptr_t>(-1)); }

  // Opens "data\\....cpk" under the version prefix: shares the state of a package already open in
  // the process, loads the local copy, or creates it from the server.
  virtual bool Open(const std::string& relativePath);
  virtual bool Close();
  virtual VDPKItem* OpenItem(const std::string& path);
  virtual bool CloseItem(VDPKItem* item);
  virtual uint32_t ReadItem(void* destination, uint32_t count, VDPKItem* item);
  virtual int64_t SeekItem(VDPKItem* item, int64_t offset, int origin);
  virtual int64_t TellItem(VDPKItem* item);
  virtual bool IsComplete();
  virtual uint64_t MissingBytes();
  virtual int64_t GetItemSize(const std::string& path);
  virtual bool IsItemPresentByKey(uint32_t key);
  virtual bool IsItemPresent(const std::string& path);
  virtual bool IsDirectoryComplete(const std::string& path);

  // OpenItem of the entry at a table index.
  VDPKItem* OpenItemAt(int index);
  int FindIndex(const std::string& path);
  int FindIndexByKey(uint32_t key);
  bool KeyOf(const std::string& path, uint32_t* key);
  std::vector<uint32_t> ListFiles(uint32_t parentKey);
  std::vector<uint32_t> ListDirectories(uint32_t parentKey);
  // Blocking fetch of one absent record into buffer (storedSize + tailSize bytes) and into the
  // local file; repeats until a fetch passes the digest check or the reader is stopped.
  bool FetchRecord(int index, uint8_t* buffer);
  // True when bytes hold the whole record of entry index and its digest matches (directory
  // records are taken as they are). Needs the package lock or a copy of the entry.
  bool VerifyRecord(uint32_t length, int index, const uint8_t* bytes);
  static bool VerifyRecordOf(const CPKEntry& entry, uint32_t length, const uint8_t* bytes);
  void WriteTable(bool withDigests);
  // Moves the table into a complete package (which is then an ordinary one) and removes the
  // table file; true also for a package finalised before, false for an incomplete one.
  bool Finalize();
  // Asks the system to start writing the records stored since the last call to the disk, so that
  // the flush of the finalisation has little left to wait for. Only a hint.
  void StartWriteback();

  // The fetch workers' run claim: absent, unclaimed neighbours on the server of entry index,
  // marked in flight, in server order, within budget bytes (or the one record alone).
  struct Run {
    std::vector<int> indices;
    uint64_t start = 0;
    uint32_t total = 0;
  };
  Run ClaimRun(int index, uint32_t budget);
  void ReleaseRun(const Run& run);
  // Stores a fetched run (records verified by the caller) at the append position and marks its
  // records present; false (and nothing marked) when the file cannot be written. Records found
  // present meanwhile make the run be dropped (true, nothing written: *stored false). The
  // caller counts the progress. A stored run counts as one fetch towards the next table save
  // unless countFetch is false (the caller then counts with CountFetch).
  // With busy given, a store that would have to wait for another one's write does nothing and
  // sets *busy (the caller tries again later, e.g. with more bytes).
  bool StoreRun(const Run& run, const uint8_t* bytes, bool* stored, bool stopping, bool countFetch = true,
                bool* busy = nullptr);
  // Counts one fetch: every 30th saves the table (unless stopping).
  void CountFetch(bool stopping);

  // --- the patcher's operations (update thread only; streaming/VDPKPatcher.cpp) ---------------
  // A patch merged into a virtual package: its items are written locally, present at once, and
  // the table is written after each change, so the package stays consistent item by item.
  //
  // Adds one directory under parentKey (or finds the live item of that path); its key or -1.
  int64_t AddDirectory(const std::string& name, uint32_t parentKey);
  // Adds the directory chain of a relative path (the walk stops at the first "."); the deepest
  // directory's key (0 for none), or -1.
  int64_t MakeDirectories(const std::string& path);
  // Reserves local space for an item whose record (source's storedSize + tailSize bytes) the
  // caller then writes at pendingOffset() through dataFile(); an existing item of the same path
  // is deleted first. The table is not changed until CompleteAdd publishes the item, so nothing
  // that reads the package in between sees a half-written record. Returns the table index the
  // item will take, or -1 ("FindFreeCPKItemFailed"; the caller writes nothing).
  int AddItem(const std::string& name, uint32_t parentKey, const CPKEntry& source);
  uint32_t pendingOffset() const { return pending_.offset; }
  bool CompleteAdd(int index);
  // Deletes the live entry at index (a directory with everything below it). Header and table are
  // not written here.
  void DeleteEntry(int index);
  // The package's data file, shared by every object open on it.
  platform::File* dataFile() { return shared_ ? shared_->file.get() : nullptr; }
  // The full path of a live item (names of absent records are fetched first); false when an
  // item on the way is missing or a name cannot be read.
  bool GetFullPath(uint32_t key, std::string* path);

  bool isOpen() const { return opened_; }
  VDPKShared* shared() { return shared_; }
  const std::string& packageName() const { return packageName_; }
  // Bytes of records this object fetches on demand are added here (the engine's count of bytes
  // present); the fetch workers count theirs in the fetch manager's counter.
  void SetProgressCounter(std::atomic<uint64_t>* counter) { progress_ = counter; }
  int openItems() const { return openItems_.load(); }

 private:
  bool LoadLocal(const std::string& relativePath, const std::string& localPath, const std::string& tablePath);
  bool CreateFromServer(const std::string& relativePath, const std::string& localPath, const std::string& tablePath);
  bool DirectoryComplete(uint32_t key, int depth);
  void AfterStore();

  bool ReadName(int index, std::string* name);
  bool ChildPath(uint32_t parentKey, const std::string& component, size_t limit, std::string* path);
  uint32_t AllocateAppend(uint32_t n);
  void GrowTable();
  void InsertEntry(const CPKEntry& entry);

  VDPKShared* shared_ = nullptr;
  std::string packageName_;
  CPKEntry pending_{};       // the item reserved by AddItem until CompleteAdd
  bool hasPending_ = false;
  std::map<uint32_t, std::string> dirPaths_;  // lower-cased paths of directories, by key
  std::atomic<int> openItems_{0};
  bool opened_ = false;
  std::atomic<uint64_t>* progress_ = nullptr;
};

// The version prefix of package names (the streaming packages' version); set before any package
// is opened.
void SetVersionPrefix(const std::string& prefix);
std::string VersionPrefix();
// Package name, local path and table file path of a relative package path.
std::string PackageNameOf(const std::string& relativePath);
std::string LocalPathOf(const std::string& packageName);

// Unpacks the table bundle: for every record, a local package with the bundle's header block and
// a table file. Record paths are confined to the game root. False (with a prompt) for a bundle
// that cannot be read or whose records do not fit it; nothing of a refused record is written.
bool UnpackTableBundle(const std::string& bundlePath);

// For tests: closes every shared state left open.
void CloseAllSharedForTesting();

}  // namespace streaming
