// The patcher's operations on a virtual package: a patch merged into a package whose contents
// are still arriving. Added items are written at the append position and are present at once;
// the table is written after every change (with digests when an item is published), so a kill
// between two items leaves a package that opens with every item either old or new.
#include <algorithm>
#include <cstring>

#include "package/FileUtil.h"
#include "platform/Text.h"
#include "text/ErrorPrompt.h"
#include "text/var_container.h"
#include "streaming/VDPK.h"

namespace streaming {

namespace {

constexpr size_t kMaxFullPath = 323;  // bytes of a full path
constexpr uint32_t kMaxTail = 328;    // the longest name tail (name, two zeros, trailer)

// The sum is taken in 32 bits. A deleted entry whose sizes were set to zero also passes (0 == 0 +
// 0), so test IsLiveEntry first where that matters.
bool IsPresentEntry(const CPKEntry& e) { return e.presentSize == e.storedSize + e.tailSize; }
// Widened before adding so that a sum past 4 GB shows: 0xFFFFFFF0 + 0x20 gives 0x100000010 here,
// but would wrap to 0x10 in 32 bits.
uint64_t SizeOf(const CPKEntry& e) { return static_cast<uint64_t>(e.storedSize) + e.tailSize; }

void PromptText(const std::string& key, const std::string& argument = std::string()) {
  std::string text = TableText(key);
  if (text.empty()) text = key;
  if (!argument.empty()) {
    const size_t at = text.find("%s");
    text = at == std::string::npos ? text + " " + argument : text.substr(0, at) + argument + text.substr(at + 2);
  }
  platform::SetLastError(0);
  // The finished text goes in as an argument, never as the format, because a file name in it may
  // contain percent signs.
  ShowErrorPrompt("%s", text.c_str());
}

std::string LastPart(const std::string& name) {
  const size_t slash = name.rfind('\\');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// Gives the name in its stored case, without the path. The entry is copied under the lock and the
// lock released, so that this function does not hold it while FetchRecord waits for the server.
bool VDPK::ReadName(int index, std::string* name) {
  CPKEntry e;
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->lock);
    e = shared_->table[static_cast<size_t>(index)];
  }
  // The lower bound keeps the subtraction that yields the name's length from wrapping below zero;
  // the upper one bounds the tail buffer.
  if (e.tailSize < kCpkTailExtra || e.tailSize > kMaxTail) return false;
  std::vector<uint8_t> tail(e.tailSize);
  if (IsPresentEntry(e)) {
    std::lock_guard<std::recursive_mutex> lock(shared_->lock);
    const CPKEntry& now = shared_->table[static_cast<size_t>(index)];
    size_t got = 0;
    // The tail lies directly behind the stored data, so the read starts at offset + storedSize. A
    // short read counts as failure.
    if (!shared_->file->ReadAt(static_cast<uint64_t>(now.offset) + now.storedSize, tail.data(), tail.size(), &got) ||
        got != tail.size()) {
      return false;
    }
  } else {
    // The name is part of the record: an absent record is fetched (and stored) first.
    std::vector<uint8_t> record;
    try {
      record.resize(static_cast<size_t>(SizeOf(e)));
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!FetchRecord(index, record.data())) return false;
    std::memcpy(tail.data(), record.data() + e.storedSize, tail.size());
  }
  const size_t length = e.tailSize - kCpkTailExtra;
  name->assign(reinterpret_cast<const char*>(tail.data()), length);
  return true;
}

// Climbs from the item to the root (key 0) through the parent keys, collecting names deepest
// first, then joins them in reverse. On failure the path is left empty.
bool VDPK::GetFullPath(uint32_t key, std::string* path) {
  path->clear();
  if (!opened_) return false;
  if (key == 0) return true;
  std::vector<std::string> parts;
  uint32_t at = key;
  size_t total = 0;
  while (at != 0) {
    const int index = FindIndexByKey(at);
    if (index < 0) return false;
    std::string name;
    if (!ReadName(index, &name)) return false;
    total += name.size() + 1;
    // Each name is counted with one separator, one more than the joined path has: "data" and
    // "a.txt" count 11 for a path of 10 bytes, hence the + 1. As the total grows at every step,
    // this also ends a loop of parents that runs through several entries.
    if (total > kMaxFullPath + 1 || parts.size() > kMaxFullPath) {
      PromptText("TooLongFileName", name);
      return false;
    }
    parts.push_back(name);
    std::lock_guard<std::recursive_mutex> lock(shared_->lock);
    const uint32_t parent = shared_->table[static_cast<size_t>(index)].parentKey;
    if (parent == at) return false;
    at = parent;
  }
  for (size_t i = parts.size(); i-- > 0;) {
    *path += parts[i];
    if (i > 0) *path += '\\';
  }
  return true;
}

// Builds the lower-cased path that the callers hash into a key, so names differing only in ASCII
// case get the same key. The limit is exclusive: with 314 the longest path is 313 bytes.
bool VDPK::ChildPath(uint32_t parentKey, const std::string& component, size_t limit, std::string* path) {
  std::string parent;
  // The cache spares the climb through the parents, and a possible fetch of their names, for
  // further items in the same directory. DeleteEntry drops a directory's path from it.
  auto cached = parentKey != 0 ? dirPaths_.find(parentKey) : dirPaths_.end();
  if (cached != dirPaths_.end()) {
    parent = cached->second;
  } else {
    if (!GetFullPath(parentKey, &parent)) return false;
    if (parentKey != 0) dirPaths_[parentKey] = platform::AsciiLower(parent);
  }
  if (parent.size() + (parent.empty() ? 0 : 1) + component.size() >= limit) {
    PromptText("TooLongFileName", parent.empty() ? component : parent + "\\" + component);
    return false;
  }
  *path = platform::AsciiLower(parent.empty() ? component : parent + "\\" + component);
  return true;
}

// Keeps a spare slot beyond the next insert: with capacity 100, 98 used entries are accepted and
// 99 make it grow. At the limits it returns without growing, so callers must test the room again
// afterwards. The resize may move the table, so references into it do not survive the call.
void VDPK::GrowTable() {
  CPKHeader& h = shared_->header;
  if (h.usedCount + 1 < h.capacity) return;
  if (h.capacity > kCpkMaxCapacity - kCpkTableStep ||
      static_cast<uint64_t>(h.endOffset) + kCpkTableStep * kCpkEntrySize > 0xFFFFFFFFull) {
    return;
  }
  h.capacity += kCpkTableStep;
  h.endOffset += kCpkTableStep * kCpkEntrySize;
  CPKEntry zero;
  std::memset(&zero, 0, sizeof zero);
  shared_->table.resize(h.capacity, zero);
}

// Does no range check: the caller holds the package lock and has made sure that endOffset + n
// still fits in 32 bits.
uint32_t VDPK::AllocateAppend(uint32_t n) {
  // Added records always go to the append position: holes are left as they are, which costs
  // space only until the package is next rebuilt.
  CPKHeader& h = shared_->header;
  const uint32_t offset = h.appendOffset;
  h.appendOffset += n;
  h.endOffset += n;
  return offset;
}

// Keeps the used entries sorted by key. The entry must already be wholly on disk, since it is
// counted as present, and the caller must have left a spare slot.
void VDPK::InsertEntry(const CPKEntry& entry) {
  VDPKShared* s = shared_;
  const uint32_t used = s->header.usedCount;
  const auto begin = s->table.begin();
  // Deleted entries keep their key and slot, so the same key may occur again; the new entry goes
  // behind its equals. Inserting 20 into 10, 20, 20, 30 gives index 3.
  const auto at = std::upper_bound(begin, begin + used, entry.key,
                                   [](uint32_t k, const CPKEntry& e) { return k < e.key; });
  const size_t j = static_cast<size_t>(at - begin);
  s->table.insert(s->table.begin() + static_cast<std::ptrdiff_t>(j), entry);
  // The insert made the vector one longer than the capacity; this cuts off the last, unused slot.
  s->table.resize(s->header.capacity);
  s->header.usedCount += 1;
  s->header.liveCount += 1;
  s->header.presentCount += 1;
  // The indices behind the new entry have moved.
  s->liveKeys.clear();
  for (uint32_t i = 0; i < s->header.usedCount; ++i) {
    if (IsLiveEntry(s->table[i])) s->liveKeys[s->table[i].key] = static_cast<int>(i);
  }
}

int64_t VDPK::AddDirectory(const std::string& name, uint32_t parentKey) {
  // Refused while an item is reserved, because inserting here could shift the index that AddItem
  // has returned.
  if (!opened_ || hasPending_) return -1;
  const std::string component = LastPart(name);
  std::string path;
  // Done before taking the lock, since finding the parent's path may have to fetch names from the
  // server.
  if (!ChildPath(parentKey, component, 314, &path)) return -1;
  const uint32_t key = HashPath(path);
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  // The key is returned as 64 bits, so that even 0xFFFFFFFF stays distinct from the -1 of a
  // failure.
  if (shared_->liveKeys.count(key)) return key;
  const uint32_t tailSize = static_cast<uint32_t>(component.size()) + kCpkTailExtra;
  if (tailSize > kMaxTail) {
    PromptText("TooLongFileName", component);
    return -1;
  }
  GrowTable();
  // An entry that is its own parent would never lead up to the root, so a key equal to its
  // parent's is refused.
  if (key == parentKey || shared_->header.usedCount + 1 >= shared_->header.capacity ||
      static_cast<uint64_t>(shared_->header.endOffset) + tailSize > 0xFFFFFFFFull) {
    PromptText("FindFreeCPKItemFailed");
    return -1;
  }
  CPKEntry e;
  std::memset(&e, 0, sizeof e);
  e.key = key;
  e.flags = CPK_ITEM_USED | CPK_ITEM_DIRECTORY;
  e.parentKey = parentKey;
  e.tailSize = tailSize;
  e.presentSize = tailSize;
  e.offset = AllocateAppend(tailSize);
  e.remoteOffset = e.offset;
  // A directory's record is just its tail: the name, zeros from this fill, and in the last 16
  // bytes the MD5 of the name in its given case.
  std::vector<uint8_t> record(tailSize, 0);
  std::memcpy(record.data(), component.data(), component.size());
  Md5Context md5;
  Md5Buffer(component.data(), component.size(), &md5, record.data() + tailSize - 16);
  size_t put = 0;
  if (!shared_->file->WriteAt(e.offset, record.data(), record.size(), &put) || put != record.size()) {
    PromptText("FailInWriteToCPK");
    return -1;
  }
  // Inserted only after the write succeeded, so the table never names a directory record that
  // failed to reach the file.
  InsertEntry(e);
  WriteTable(false);
  dirPaths_[key] = path;
  return key;
}

// For "data\sub\file.txt" it adds "data", then "sub", and returns the key of "sub" at the dot.
// "data\sub" has no dot, so its last part is added after the loop. A leading backslash is passed
// over here and stripped by LastPart.
int64_t VDPK::MakeDirectories(const std::string& path) {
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

void VDPK::DeleteEntry(int first) {
  VDPKShared* s = shared_;
  std::lock_guard<std::recursive_mutex> lock(s->lock);
  // A work list takes the place of recursion, so the depth of the directory tree does not use up
  // the stack.
  std::vector<int> pending{first};
  while (!pending.empty()) {
    const int index = pending.back();
    pending.pop_back();
    CPKEntry& e = s->table[static_cast<size_t>(index)];
    if (!IsLiveEntry(e)) continue;
    const uint32_t key = e.key;
    const bool directory = (e.flags & CPK_ITEM_DIRECTORY) != 0;
    s->liveKeys.erase(key);
    if (directory) dirPaths_.erase(key);
    if (IsPresentEntry(e)) {
      // The local bytes become a hole.
      e.storedSize += e.tailSize;
      e.tailSize = 0;
      e.presentSize = e.storedSize;
      s->header.presentCount -= 1;
    } else {
      // Nothing of it is here: it has no size any more. The package's end stays where it is,
      // since the server offsets of the other absent records are measured against it.
      e.storedSize = 0;
      e.tailSize = 0;
      e.presentSize = 0;
    }
    // The entry is marked rather than removed, so usedCount, the key order and the other entries'
    // indices stay as they are.
    e.flags |= CPK_ITEM_DELETED;
    e.parentKey = 0;
    s->header.freeCount += 1;
    s->header.liveCount -= 1;
    if (!directory) continue;
    // The table is sorted by key, not by parent, so finding the children takes a scan of the used
    // entries.
    for (uint32_t i = 0; i < s->header.usedCount; ++i) {
      const CPKEntry& child = s->table[i];
      if (IsLiveEntry(child) && child.parentKey == key) pending.push_back(static_cast<int>(i));
    }
  }
}

int VDPK::AddItem(const std::string& name, uint32_t parentKey, const CPKEntry& source) {
  if (!opened_ || hasPending_) return -1;
  const std::string component = LastPart(name);
  std::string path;
  if (!ChildPath(parentKey, component, 325, &path)) return -1;
  const uint32_t key = HashPath(path);
  if (source.tailSize > kMaxTail || source.tailSize < kCpkTailExtra) {
    PromptText("TooLongFileName", component);
    return -1;
  }
  const uint64_t size = SizeOf(source);
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  if (key == parentKey || size > 0xFFFFFFFFull) {
    PromptText("FindFreeCPKItemFailed");
    return -1;
  }
  auto existing = shared_->liveKeys.find(key);
  if (existing != shared_->liveKeys.end()) {
    // Deleting a directory of the same path takes its contents along. The old entry keeps its
    // slot, so the replacement needs another one, and GrowTable runs after this.
    DeleteEntry(existing->second);
    WriteTable(false);
  }
  GrowTable();
  if (shared_->header.usedCount + 1 >= shared_->header.capacity ||
      static_cast<uint64_t>(shared_->header.endOffset) + size > 0xFFFFFFFFull) {
    PromptText("FindFreeCPKItemFailed");
    return -1;
  }
  CPKEntry& e = pending_;
  std::memset(&e, 0, sizeof e);
  e.key = key;
  e.flags = source.flags;
  e.method = source.method;
  e.parentKey = parentKey;
  e.storedSize = source.storedSize;
  e.fullSize = source.fullSize;
  e.tailSize = source.tailSize;
  e.presentSize = static_cast<uint32_t>(size);
  // The append position moves now, so records stored before CompleteAdd land behind the reserved
  // bytes.
  e.offset = AllocateAppend(static_cast<uint32_t>(size));
  e.remoteOffset = e.offset;
  shared_->header.reserved52 += static_cast<uint32_t>(size);
  hasPending_ = true;
  const uint32_t used = shared_->header.usedCount;
  const auto begin = shared_->table.begin();
  // The same search as in InsertEntry, so the index holds as long as nothing else is inserted
  // before CompleteAdd.
  return static_cast<int>(std::upper_bound(begin, begin + used, key,
                                           [](uint32_t k, const CPKEntry& x) { return k < x.key; }) -
                          begin);
}

// Call it once the record's bytes are written, because the item counts as present from here on.
// The index is only tested for being negative; InsertEntry finds the place again from the key.
bool VDPK::CompleteAdd(int index) {
  if (!opened_ || !hasPending_ || index < 0) return false;
  hasPending_ = false;
  std::lock_guard<std::recursive_mutex> lock(shared_->lock);
  InsertEntry(pending_);
  WriteTable(true);
  return true;
}

}  // namespace streaming
