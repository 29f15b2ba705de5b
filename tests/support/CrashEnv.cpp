/*
 * Keeps a model of a folder tree next to the real one, so that a test can cut the power at a
 * chosen change and then see the tree as the disk would have kept it. Changes under the root first
 * ask Take for a number, then go to the wrapped layer, and are recorded in nodes_ once that has
 * succeeded. Flush and SyncDirectory move recorded changes into the durable state; LosePower and
 * Rewind compute a durable tree and let Become rewrite the real files to match. The model and the
 * real tree must stay in step under mutex_, because Reconcile trusts nodes_ to describe what is on
 * disk.
 */
#include "tests/support/CrashEnv.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "platform/Text.h"

namespace testing_support {

// One file or folder, referred to by its index in nodes_. The directory flag decides which half of
// the fields is in use. A node stays in the list after its entry is removed, because a durable
// entry may still point to it.
struct CrashEnv::Node {
  bool directory = false;
  // A file: its content as of the last flush, and what was written since, in order.
  struct Write {
    bool truncate = false;
    uint64_t offset = 0;  // or the new length
    std::string bytes;
  };
  std::string durable;
  std::vector<Write> pending;
  // A folder: its entries by lower-cased name, now and as of the last sync, and the changes since.
  struct Entry {
    std::string name;
    int node = -1;
  };
  struct Change {
    bool remove = false;
    std::string key;
    Entry entry;
    std::string renamedFrom;  // a rename within the folder: this key goes in the same change
  };
  std::map<std::string, Entry> current, durableEntries;
  std::vector<Change> unsynced;
};

namespace {

// Replays one recorded change on a file's content. A length change can also grow the file, and the
// new bytes are zero.
void Apply(const CrashEnv::Node::Write& w, std::string* content) {
  if (w.truncate) {
    content->resize(static_cast<size_t>(w.offset), '\0');
    return;
  }
  // A write beyond the end fills the gap with zeros: "xy" at offset 4 on "ab" gives end 6, so the
  // content becomes "ab", two zero bytes, "xy". This also happens when an earlier write was lost
  // and a later one survived.
  const size_t end = static_cast<size_t>(w.offset) + w.bytes.size();
  if (content->size() < end) content->resize(end, '\0');
  std::copy(w.bytes.begin(), w.bytes.end(), content->begin() + static_cast<std::ptrdiff_t>(w.offset));
}

// Replays one folder change on a map of entries. The old key of a rename goes in the same step as
// the new one arrives, so no replay can stop between the two.
void ApplyChange(const CrashEnv::Node::Change& c, std::map<std::string, CrashEnv::Node::Entry>* entries) {
  if (!c.renamedFrom.empty()) entries->erase(c.renamedFrom);
  if (c.remove) entries->erase(c.key);
  else (*entries)[c.key] = c.entry;
}

// Cuts a path at either kind of slash and resolves "." and ".." by text alone: "/a/./b/../c" gives
// a, c. A ".." with nothing before it is dropped.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::string part;
  // Runs one step past the last character so that the final part is stored as well.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (part == "..") {
        if (!out.empty()) out.pop_back();
      } else if (!part.empty() && part != ".") {
        out.push_back(part);
      }
      part.clear();
    } else {
      part += path[i];
    }
  }
  return out;
}

bool IsAbsolute(const std::string& path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

}  // namespace

// A file under the root: reads pass through; changes are counted and recorded.
class CrashEnv::TrackedFile : public platform::FileWrapper {
 public:
  TrackedFile(std::unique_ptr<platform::File> file, CrashEnv* env, int node)
      : FileWrapper(std::move(file)), env_(env), node_(node) {}

  // Writes at the current position by way of WriteAt, which takes the lock and does the counting.
  // The lock must not be taken here too, since the mutex is not recursive.
  bool Write(const void* b, size_t n, size_t* put) override {
    uint64_t at = 0;
    if (!target()->Tell(&at)) return false;
    size_t done = 0;
    const bool ok = WriteAt(at, b, n, &done);
    // Puts the position right after the bytes reported as written. After a power cut WriteAt
    // reports all n, so the position advances as if the write had happened.
    target()->Seek(at + done);
    if (put) *put = done;
    return ok;
  }
  bool WriteAt(uint64_t o, const void* b, size_t n, size_t* put) override {
    std::lock_guard<std::mutex> lock(env_->mutex_);
    if (node_ < 0 || !env_->Take()) {
      // With the power off the caller is told that everything was written, so the code under test
      // sees no error.
      if (put) *put = n;
      return true;
    }
    size_t done = 0;
    const bool ok = target()->WriteAt(o, b, n, &done);
    // A write that failed part of the way has still changed the file, so the bytes that did arrive
    // are recorded whatever ok says.
    if (done > 0) {
      Node::Write w;
      w.offset = o;
      w.bytes.assign(static_cast<const char*>(b), done);
      env_->nodes_[static_cast<size_t>(node_)].pending.push_back(std::move(w));
    }
    if (put) *put = done;
    return ok;
  }
  bool SetEnd() override {
    std::lock_guard<std::mutex> lock(env_->mutex_);
    // The current position is the new length. It is read before Take so that a failing Tell uses
    // up no change number.
    uint64_t at = 0;
    if (!target()->Tell(&at)) return false;
    if (node_ < 0 || !env_->Take()) return true;
    if (!target()->SetEnd()) return false;
    env_->FileTruncate(node_, at);
    return true;
  }
  bool Flush() override {
    std::lock_guard<std::mutex> lock(env_->mutex_);
    if (node_ < 0 || !env_->Take()) return true;
    // Moves the pending writes into the durable content in the model; the target's own Flush is
    // not called.
    return env_->FileFlush(node_);
  }

 private:
  CrashEnv* env_;
  int node_;  // -1: opened after the power was cut; nothing it writes reaches the disk
};

CrashEnv::CrashEnv(platform::Env* target, const std::string& root) : EnvWrapper(target), root_(root) {
  if (!IsAbsolute(root)) throw std::invalid_argument("CrashEnv needs an absolute root: " + root);
  rootComponents_ = Split(root);
  // The root must be the first node made, as Find, Snapshot and Become rely on it having index 0.
  NewNode(true);
  Snapshot(root_, 0);
  // Copied once the snapshot is complete, since Rewind goes back to exactly this state.
  initial_ = nodes_;
}

CrashEnv::~CrashEnv() = default;

// Adding a node can move the whole vector, so a Node reference taken earlier must not be used
// after this call. Indexes stay valid, which is why entries and open files hold those.
int CrashEnv::NewNode(bool directory) {
  nodes_.emplace_back();
  nodes_.back().directory = directory;
  return static_cast<int>(nodes_.size() - 1);
}

// Reads a whole file through the target, without touching the lock or the model, so it can be
// called with mutex_ held. A short read throws, because the model would otherwise differ from the
// disk.
std::string CrashEnv::ReadReal(const std::string& path) {
  std::string bytes;
  auto file = target()->OpenFile(path, platform::kRead, platform::kShareRead | platform::kShareWrite,
                                 platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!file || !file->Size(&size)) throw std::runtime_error("CrashEnv cannot read " + path);
  bytes.resize(static_cast<size_t>(size));
  size_t got = 0;
  if (size && (!file->ReadAt(0, &bytes[0], bytes.size(), &got) || got != bytes.size())) {
    throw std::runtime_error("CrashEnv cannot read " + path);
  }
  return bytes;
}

// Loads the real tree depth first. Current and durable entries start out equal and nothing is
// pending, so AllDurable holds right after construction.
void CrashEnv::Snapshot(const std::string& path, int folder) {
  std::vector<platform::DirEntry> entries;
  if (!target()->ListDirectory(path, &entries)) throw std::runtime_error("CrashEnv cannot list " + path);
  for (const platform::DirEntry& e : entries) {
    const std::string child = path + "/" + e.name;
    const int node = NewNode(e.isDirectory);
    if (e.isDirectory) Snapshot(child, node);
    else nodes_[static_cast<size_t>(node)].durable = ReadReal(child);
    Node::Entry entry{e.name, node};
    // The folder is looked up by index again for each use because NewNode and the recursive call
    // may have moved nodes_.
    nodes_[static_cast<size_t>(folder)].current[platform::AsciiLower(e.name)] = entry;
    nodes_[static_cast<size_t>(folder)].durableEntries[platform::AsciiLower(e.name)] = entry;
  }
}

// Splits before comparing, so ".." is resolved first: with root "/t/w", "a/../b" gives b, while
// "../x" lies outside. Whole components are compared without regard to ASCII case, so "/t/work" is
// not under "/t/w". The root itself gives an empty list.
bool CrashEnv::Inside(const std::string& path, std::vector<std::string>* components) const {
  const std::vector<std::string> all = Split(IsAbsolute(path) ? path : root_ + "/" + path);
  if (all.size() < rootComponents_.size()) return false;
  for (size_t i = 0; i < rootComponents_.size(); ++i) {
    if (!platform::AsciiEqualNoCase(all[i], rootComponents_[i])) return false;
  }
  components->assign(all.begin() + static_cast<std::ptrdiff_t>(rootComponents_.size()), all.end());
  return true;
}

// Walks the current entries from the root. For "a/b", a missing b returns -1 with *parent set to
// a, while a missing a, or an a that is a file, leaves *parent at -1. An empty list returns 0, the
// root, also without a parent.
int CrashEnv::Find(const std::vector<std::string>& components, int* parent) const {
  int at = 0;
  *parent = -1;
  for (size_t i = 0; i < components.size(); ++i) {
    const Node& folder = nodes_[static_cast<size_t>(at)];
    if (!folder.directory) return -1;
    if (i + 1 == components.size()) *parent = at;
    auto found = folder.current.find(platform::AsciiLower(components[i]));
    if (found == folder.current.end()) return -1;
    at = found->second.node;
  }
  return at;
}

std::string CrashEnv::Native(const std::vector<std::string>& components) const {
  std::string path = root_;
  for (const std::string& c : components) path += "/" + c;
  return path;
}

// The caller must hold mutex_ and call this before changing anything. With cutAt_ at 2, two calls
// succeed and raise changes_ to 2; the third sets cut_ and is refused, as are later ones. A number
// is used up even if the target then fails. The default cutAt_ of -1 is never reached, because
// changes_ starts at 0 and rises.
bool CrashEnv::Take() {
  if (cut_) return false;
  if (changes_ == cutAt_) {
    cut_ = true;
    if (stop_) *stop_ = true;
    return false;
  }
  ++changes_;
  return true;
}

// Points a name at a node now and notes the change for the next sync. An existing entry with the
// same key is replaced, but its old node remains reachable through durableEntries until the sync.
void CrashEnv::SetEntry(int folder, const std::string& name, int node) {
  Node& f = nodes_[static_cast<size_t>(folder)];
  Node::Change change;
  change.key = platform::AsciiLower(name);
  change.entry = Node::Entry{name, node};
  f.current[change.key] = change.entry;
  f.unsynced.push_back(change);
}

// Takes the name out of the current entries and leaves the node alone, so that the file or folder
// can come back if power is lost before the folder is synced.
void CrashEnv::RemoveEntry(int folder, const std::string& name) {
  Node& f = nodes_[static_cast<size_t>(folder)];
  Node::Change change;
  change.remove = true;
  change.key = platform::AsciiLower(name);
  f.current.erase(change.key);
  f.unsynced.push_back(change);
}

// Goes into the same list as the writes, since the outcome depends on their order.
void CrashEnv::FileTruncate(int node, uint64_t size) {
  Node::Write w;
  w.truncate = true;
  w.offset = size;
  nodes_[static_cast<size_t>(node)].pending.push_back(std::move(w));
}

bool CrashEnv::FileFlush(int node) {
  Node& n = nodes_[static_cast<size_t>(node)];
  for (const Node::Write& w : n.pending) Apply(w, &n.durable);
  n.pending.clear();
  return true;
}

// The number must not lie below changes_, or it will not be met. The stop pointer is kept until
// the next LosePower or Rewind, so the flag must live that long.
void CrashEnv::CutPowerAt(int64_t change, std::atomic<bool>* stop) {
  std::lock_guard<std::mutex> lock(mutex_);
  cutAt_ = change;
  stop_ = stop;
}

int64_t CrashEnv::changes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

bool CrashEnv::powerCut() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cut_;
}

// Visits what can be reached through the current entries. A deleted file's pending writes do not
// count; its deletion does, until its folder is synced.
bool CrashEnv::AllDurable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> pending{0};
  while (!pending.empty()) {
    const Node& n = nodes_[static_cast<size_t>(pending.back())];
    pending.pop_back();
    if (!n.pending.empty() || !n.unsynced.empty()) return false;
    for (const auto& e : n.current) pending.push_back(e.second.node);
  }
  return true;
}

void CrashEnv::LosePower(Loss mode, uint32_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::mt19937 rng(seed);
  // Worked out on a copy, because Reconcile still needs nodes_ as the description of the real
  // tree.
  std::vector<Node> after = nodes_;
  for (Node& node : after) {
    if (node.directory) {
      size_t keep = 0;
      // With three unsynced changes this keeps 0 to 3 of them, from the oldest on. The order
      // matters here: a later folder change may build on an earlier one.
      if (mode == Loss::kArbitrary) keep = rng() % (node.unsynced.size() + 1);
      for (size_t i = 0; i < keep; ++i) ApplyChange(node.unsynced[i], &node.durableEntries);
    } else if (mode == Loss::kArbitrary) {
      for (const Node::Write& w : node.pending) {
        // Each write is kept or dropped on its own, so a later one can survive without an earlier
        // one. Draws follow node order, so the same history and seed give the same result.
        if (rng() & 1) Apply(w, &node.durable);
      }
    }
  }
  Become(after);
}

void CrashEnv::Rewind() {
  std::lock_guard<std::mutex> lock(mutex_);
  Become(initial_);
}

// Makes the given durable state the real and the current one. Reconcile must run before nodes_ is
// replaced, as it compares the two. Open files would keep indexes into the old list, and after a
// Rewind that list may be shorter.
void CrashEnv::Become(const std::vector<Node>& durable) {
  Reconcile(root_, 0, durable);
  nodes_ = durable;
  for (Node& node : nodes_) {
    node.current = node.durableEntries;
    node.unsynced.clear();
    node.pending.clear();
  }
  changes_ = 0;
  cutAt_ = -1;
  cut_ = false;
  stop_ = nullptr;
}

// The content the real file should have at this moment: the durable bytes with the pending changes
// replayed in order.
std::string CrashEnv::Content(int node) const {
  const Node& n = nodes_[static_cast<size_t>(node)];
  std::string content = n.durable;
  for (const Node::Write& w : n.pending) Apply(w, &content);
  return content;
}

// Changes the real tree under path (which holds what nodes_ says: the current entries, each file
// with its durable content and pending writes) into the durable tree of `want`, touching only what
// differs.
void CrashEnv::Reconcile(const std::string& path, int folder, const std::vector<Node>& want) {
  const Node& now = nodes_[static_cast<size_t>(folder)];
  const Node& wanted = want[static_cast<size_t>(folder)];
  // An entry is kept if it is the same node under the same spelling. A file that was replaced by
  // another of the same name, or renamed only in case, counts as different.
  auto same = [&](const std::string& key, const Node::Entry& e) {
    const auto it = wanted.durableEntries.find(key);
    return it != wanted.durableEntries.end() && it->second.node == e.node && it->second.name == e.name;
  };
  // Deletions come first, so that a name is free before something else is created under it, for
  // example a file where a folder was.
  for (const auto& e : now.current) {
    if (!same(e.first, e.second)) DeleteTree(path + "/" + e.second.name, nodes_[static_cast<size_t>(e.second.node)].directory);
  }
  for (const auto& e : wanted.durableEntries) {
    const std::string child = path + "/" + e.second.name;
    const int node = e.second.node;
    const auto it = now.current.find(e.first);
    const bool kept = it != now.current.end() && it->second.node == node && it->second.name == e.second.name;
    if (want[static_cast<size_t>(node)].directory) {
      if (kept) {
        Reconcile(child, node, want);
      } else {
        if (!target()->CreateDirectory(child)) throw std::runtime_error("CrashEnv cannot create " + child);
        // The subtree is written from memory, not moved, so it does not matter whether its present
        // copy elsewhere in the tree is deleted before or after this.
        Build(child, node, want);
      }
      continue;
    }
    const std::string& content = want[static_cast<size_t>(node)].durable;
    if (kept && Content(node) == content) continue;
    WriteReal(child, content);
  }
}

// Fills a folder that was just created and is empty, so there is nothing to compare or delete.
void CrashEnv::Build(const std::string& path, int folder, const std::vector<Node>& want) {
  for (const auto& e : want[static_cast<size_t>(folder)].durableEntries) {
    const std::string child = path + "/" + e.second.name;
    const Node& n = want[static_cast<size_t>(e.second.node)];
    if (n.directory) {
      if (!target()->CreateDirectory(child)) throw std::runtime_error("CrashEnv cannot create " + child);
      Build(child, e.second.node, want);
    } else {
      WriteReal(child, n.durable);
    }
  }
}

void CrashEnv::WriteReal(const std::string& path, const std::string& content) {
  // Creating anew drops the old bytes, so for empty content opening the file is all that is
  // needed.
  auto file = target()->OpenFile(path, platform::kWrite, platform::kShareNone, platform::Disposition::kCreateAlways);
  size_t put = 0;
  if (!file || (!content.empty() && (!file->Write(content.data(), content.size(), &put) || put != content.size()))) {
    throw std::runtime_error("CrashEnv cannot write " + path);
  }
}

void CrashEnv::DeleteTree(const std::string& path, bool directory) {
  if (!directory) {
    if (!target()->DeleteFile(path)) throw std::runtime_error("CrashEnv cannot delete " + path);
    return;
  }
  std::vector<platform::DirEntry> entries;
  target()->ListDirectory(path, &entries);
  // Goes by the real listing and empties the folder before removing it.
  for (const platform::DirEntry& e : entries) DeleteTree(path + "/" + e.name, e.isDirectory);
  if (!target()->RemoveDirectory(path)) throw std::runtime_error("CrashEnv cannot remove " + path);
}

// --- Env -------------------------------------------------------------------------------------------

std::unique_ptr<platform::File> CrashEnv::OpenFile(const std::string& path, unsigned access, unsigned share,
                                                   platform::Disposition disposition, unsigned flags) {
  std::vector<std::string> c;
  if (!Inside(path, &c)) return target()->OpenFile(path, access, share, disposition, flags);
  // Held until the new node is recorded, so no other thread sees the real file and the model
  // disagree.
  std::lock_guard<std::mutex> lock(mutex_);
  int parent = -1;
  int node = Find(c, &parent);
  if (node >= 0 && nodes_[static_cast<size_t>(node)].directory) {
    return target()->OpenFile(path, access, share, disposition, flags);
  }
  // Opening counts as a change only if it makes a file or empties one; other opens use no number.
  const bool creates = node < 0 && disposition != platform::Disposition::kOpenExisting;
  const bool truncates = node >= 0 && disposition == platform::Disposition::kCreateAlways;
  if ((creates || truncates) && !Take()) {
    // After the cut: an existing file opens as it is, and nothing written to it counts.
    if (node < 0) {
      platform::SetLastError(platform::ErrorFileNotFound());
      return nullptr;
    }
    // Replaces a disposition that would empty the real file, which must stay untouched after the
    // cut.
    disposition = platform::Disposition::kOpenExisting;
    auto file = target()->OpenFile(path, access, share, disposition, flags);
    if (!file) return nullptr;
    return std::make_unique<TrackedFile>(std::move(file), this, -1);
  }
  auto file = target()->OpenFile(path, access, share, disposition, flags);
  if (!file) return nullptr;
  // An open that changes nothing has not asked Take, so the cut is checked here. The index -1
  // keeps this file without effect even after LosePower has turned the power on again.
  if (cut_) return std::make_unique<TrackedFile>(std::move(file), this, -1);
  if (creates) {
    if (parent < 0) throw std::logic_error("CrashEnv: a file appeared in an untracked folder: " + path);
    node = NewNode(false);
    SetEntry(parent, c.back(), node);
  } else if (truncates) {
    // The emptying is pending like a write, so until the next flush a power loss can bring the old
    // content back.
    FileTruncate(node, 0);
  }
  return std::make_unique<TrackedFile>(std::move(file), this, node);
}

bool CrashEnv::DeleteFile(const std::string& path) {
  std::vector<std::string> c;
  if (!Inside(path, &c)) return target()->DeleteFile(path);
  std::lock_guard<std::mutex> lock(mutex_);
  int parent = -1;
  const int node = Find(c, &parent);
  // The target is left to report the error for a missing file or a folder. The root is a folder
  // too, so below this line c has a last component.
  if (node < 0 || nodes_[static_cast<size_t>(node)].directory) return target()->DeleteFile(path);
  if (!Take()) return true;
  // The real deletion comes first: if it fails, the model still matches the disk.
  if (!target()->DeleteFile(path)) return false;
  RemoveEntry(parent, c.back());
  return true;
}

bool CrashEnv::RemoveDirectory(const std::string& path) {
  std::vector<std::string> c;
  if (!Inside(path, &c) || c.empty()) return target()->RemoveDirectory(path);
  std::lock_guard<std::mutex> lock(mutex_);
  int parent = -1;
  const int node = Find(c, &parent);
  if (node < 0 || !nodes_[static_cast<size_t>(node)].directory) return target()->RemoveDirectory(path);
  if (!Take()) return true;
  if (!target()->RemoveDirectory(path)) return false;
  RemoveEntry(parent, c.back());
  return true;
}

bool CrashEnv::CreateDirectory(const std::string& path) {
  std::vector<std::string> c;
  if (!Inside(path, &c) || c.empty()) return target()->CreateDirectory(path);
  std::lock_guard<std::mutex> lock(mutex_);
  int parent = -1;
  const int node = Find(c, &parent);
  if (node >= 0) return target()->CreateDirectory(path);  // exists: nothing changes
  if (parent < 0) return target()->CreateDirectory(path);  // no such parent: fails
  if (!Take()) return true;
  if (!target()->CreateDirectory(path)) return false;
  // The node is made before SetEntry starts, so the folder reference taken in there is not upset
  // by the growing vector.
  SetEntry(parent, c.back(), NewNode(true));
  return true;
}

bool CrashEnv::MoveFile(const std::string& from, const std::string& to) {
  std::vector<std::string> a, b;
  const bool fromInside = Inside(from, &a), toInside = Inside(to, &b);
  if (!fromInside && !toInside) return target()->MoveFile(from, to);
  std::lock_guard<std::mutex> lock(mutex_);
  int fromParent = -1, toParent = -1;
  const int node = fromInside ? Find(a, &fromParent) : -1;
  if (toInside) Find(b, &toParent);
  // A missing source or target folder goes to the target layer for its error, without using a
  // change number.
  if ((fromInside && node < 0) || (toInside && toParent < 0)) return target()->MoveFile(from, to);
  if (!Take()) return true;
  if (!target()->MoveFile(from, to)) return false;
  if (fromInside && toInside && fromParent == toParent) {
    // One folder: the rename is one change, which survives whole or not at all.
    Node& folder = nodes_[static_cast<size_t>(fromParent)];
    Node::Change change;
    change.renamedFrom = platform::AsciiLower(a.back());
    change.key = platform::AsciiLower(b.back());
    change.entry = Node::Entry{b.back(), node};
    // Renaming "Log" to "log" has the key "log" on both sides, so there is no other entry to take
    // out.
    if (change.renamedFrom != change.key) folder.current.erase(change.renamedFrom);
    else change.renamedFrom.clear();
    folder.current[change.key] = change.entry;
    folder.unsynced.push_back(change);
    return true;
  }
  // Two folders have separate lists of changes, so one move can half survive: if just the old
  // folder is synced, a power loss leaves the file in neither; if just the new one, in both.
  if (fromInside) RemoveEntry(fromParent, a.back());
  if (toInside) {
    int moved = node;
    if (moved < 0) {  // arrives from outside: new to the tree, its content not yet flushed
      moved = NewNode(false);
      Node::Write w;
      w.bytes = ReadReal(to);
      nodes_[static_cast<size_t>(moved)].pending.push_back(std::move(w));
    }
    SetEntry(toParent, b.back(), moved);
  }
  return true;
}

bool CrashEnv::CopyFile(const std::string& from, const std::string& to) {
  std::vector<std::string> b;
  if (!Inside(to, &b)) return target()->CopyFile(from, to);
  std::lock_guard<std::mutex> lock(mutex_);
  int parent = -1;
  int node = Find(b, &parent);
  if (parent < 0) return target()->CopyFile(from, to);
  if (!Take()) return true;
  if (!target()->CopyFile(from, to)) return false;
  if (node < 0) {
    node = NewNode(false);
    SetEntry(parent, b.back(), node);
  }
  // The copy is one counted change but two pending ones. With "abcdef" overwritten by "xy", the
  // harsh mode can leave "xy", "xycdef", an empty file or "abcdef".
  FileTruncate(node, 0);
  Node::Write w;
  w.bytes = ReadReal(to);
  nodes_[static_cast<size_t>(node)].pending.push_back(std::move(w));
  return true;
}

bool CrashEnv::SyncDirectory(const std::string& path) {
  std::vector<std::string> c;
  if (!Inside(path, &c)) return target()->SyncDirectory(path);
  std::lock_guard<std::mutex> lock(mutex_);
  int parent = -1;
  const int node = Find(c, &parent);
  if (node < 0 || !nodes_[static_cast<size_t>(node)].directory) {
    platform::SetLastError(platform::ErrorFileNotFound());
    return false;
  }
  if (!Take()) return true;
  Node& folder = nodes_[static_cast<size_t>(node)];
  // Makes this folder's own entries durable, not the content of its files. A new file that was
  // never flushed therefore survives a power loss as an empty one.
  for (const Node::Change& change : folder.unsynced) ApplyChange(change, &folder.durableEntries);
  folder.unsynced.clear();
  return true;
}

}  // namespace testing_support
