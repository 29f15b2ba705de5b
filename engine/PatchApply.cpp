#include "engine/PatchApply.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "package/ItemPath.h"
#include "engine/Notifications.h"
#include "engine/TableFormat.h"
#include "package/FileUtil.h"
#include "platform/Prompter.h"
#include "platform/Text.h"
#include "text/ErrorPrompt.h"
#include "text/var_container.h"
#include "streaming/VDPK.h"

namespace engine {

namespace {

constexpr uint32_t kWindowBytes = 0x800000;  // large stored items are written 8 MiB at a time
// A plain file's new content is written under this name beside it, then renamed over it.
constexpr char kNewFileSuffix[] = ".patch-new";

// Item paths are single-byte text in the game's code page; the platform layer takes UTF-8.
std::string DiskPath(const char* itemPath) { return platform::AnsiToUtf8(itemPath); }

bool HasPackageExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot != std::string::npos && platform::AsciiEqualNoCase(path.substr(dot), ".cpk");
}

// Closes a view record when the scope ends.
class ViewHolder {
 public:
  ViewHolder(CPK* package, CPKFP* view) : package_(package), view_(view) {}
  ~ViewHolder() { Reset(nullptr); }
  CPKFP* get() const { return view_; }
  CPKFP* operator->() const { return view_; }
  void Reset(CPKFP* view) {
    if (view_) package_->CloseFP(view_);
    view_ = view;
  }

 private:
  CPK* package_;
  CPKFP* view_;
};

// reason completes "its item ... " (what writing the item would do).
void RefusePackage(const std::string& packagePath, const std::string& itemPath, const std::string& reason) {
  platform::Prompt prompt;
  prompt.text = platform::StringPrintf(
      "The patch package %s was refused: its item \"%s\" %s. Nothing of it was applied.",
      packagePath.c_str(), itemPath.c_str(), reason.c_str());
  prompt.caption = "Error";
  prompt.buttons = platform::Buttons::kOk;
  prompt.icon = platform::Icon::kError;
  platform::GetPrompter()->Ask(prompt);
}

}  // namespace

// --- free functions -------------------------------------------------------------------------------

bool RecoverPackageJournal(PackageJournal* journal) {
  std::string setAside;
  const bool recovered = journal->Recover(&setAside);
  if (!setAside.empty()) {
    platform::Prompt prompt;
    prompt.text = setAside;
    prompt.caption = "Warning";
    prompt.buttons = platform::Buttons::kOk;
    prompt.icon = platform::Icon::kExclamation;
    platform::GetPrompter()->Ask(prompt);
  }
  return recovered;
}

bool WaitForGameClientToClose() {
  platform::Env* env = platform::GetEnv();
  for (;;) {
    // Probed without creating it: a mutex made only to look would, for that moment, tell another
    // launcher (of another installation) that the game is running.
    if (!env->NamedMutexExists("Orin_client")) return true;
    platform::Prompt prompt;
    prompt.text = TableText("ClientRunning");
    prompt.buttons = platform::Buttons::kRetryCancel;
    prompt.icon = platform::Icon::kExclamation;
    if (platform::GetPrompter()->Ask(prompt) != platform::Answer::kRetry) return false;
  }
}

namespace {

// The name of an item as its record stores it (what GetFullPath joins), read with one positioned
// read instead of one per ancestor.
bool ReadItemName(CPK* source, int index, std::string* name) {
  const CPKEntry& e = source->entry(index);
  if (e.tailSize < kCpkTailExtra || e.tailSize > kCpkMaxTailSize) return false;
  char tail[kCpkMaxTailSize];
  size_t got = 0;
  if (!source->file()->ReadAt(static_cast<uint64_t>(e.offset) + e.storedSize, tail, e.tailSize, &got) ||
      got != e.tailSize) {
    return false;
  }
  const void* end = std::memchr(tail, 0, e.tailSize);
  if (end == nullptr) return false;
  name->assign(tail, static_cast<const char*>(end) - tail);
  return true;
}

// Adds the folders on the way to an item (every component of inner before a backslash, whatever
// it holds) and reserves the item in the target, an ordinary or a virtual package. The reserved
// index, or -1 when the target refused a folder or the item (it has said why).
template <class Package>
int ReserveItem(Package* target, const std::string& inner, const CPKEntry& entry) {
  int64_t parent = 0;
  size_t start = 0;
  for (size_t i = 1; i < inner.size(); ++i) {
    if (inner[i] != '\\') continue;
    parent = target->AddDirectory(inner.substr(start, i - start), static_cast<uint32_t>(parent));
    if (parent < 0) return -1;
    start = i + 1;
  }
  return target->AddItem(inner, static_cast<uint32_t>(parent), entry);
}

}  // namespace

PackageTree::PackageTree(const CPK& package) {
  for (uint32_t i = 0; i < package.header().usedCount; ++i) {
    const CPKEntry& e = package.entry(static_cast<int>(i));
    if (IsDirectoryEntry(e)) children_[e.parentKey].directories.push_back(e.key);
    else if (IsFileEntry(e)) children_[e.parentKey].files.push_back(e.key);
  }
}

const std::vector<uint32_t>& PackageTree::Files(uint32_t parentKey) const {
  const auto it = children_.find(parentKey);
  return it == children_.end() ? none_.files : it->second.files;
}

const std::vector<uint32_t>& PackageTree::Directories(uint32_t parentKey) const {
  const auto it = children_.find(parentKey);
  return it == children_.end() ? none_.directories : it->second.directories;
}

bool CheckPackagePaths(CPK* source, const PackageTree& tree, std::unordered_map<uint32_t, std::string>* paths,
                       std::string* badPath, std::string* reason) {
  // Top-down over what MergeTree visits, building each path from its parent's. (Paths end at the
  // package store's length limit, so the merge's recursion is as shallow as the paths are short.)
  std::vector<std::pair<uint32_t, std::string>> pending{{0, std::string()}};
  std::unordered_set<uint32_t> seen{0};  // the root and every item given a path
  while (!pending.empty()) {
    const uint32_t key = pending.back().first;
    const std::string parent = pending.back().second;
    pending.pop_back();
    const std::vector<uint32_t>& directories = tree.Directories(key);
    std::vector<uint32_t> children = directories;
    const std::vector<uint32_t>& files = tree.Files(key);
    children.insert(children.end(), files.begin(), files.end());
    for (size_t i = 0; i < children.size(); ++i) {
      const int index = source->FindIndex(children[i]);
      std::string name;
      // An item whose name cannot be read, or whose path is too long for the package store, is
      // left out: the merge skips what has no checked path.
      if (index < 0 || !ReadItemName(source, index, &name)) continue;
      const std::string path = parent.empty() ? name : parent + "\\" + name;
      // A key met a second time means the table leads back into itself (a folder inside itself,
      // or one key given to two items): the merge would go round it for ever.
      if (!seen.insert(children[i]).second) {
        *badPath = path;
        *reason = "appears more than once in the package's table";
        return false;
      }
      if (path.size() > kCpkMaxFullPath) continue;
      std::string why;
      if (!IsSafeItemPath(DiskPath(path.c_str()), &why)) {
        *badPath = path;
        *reason = "would be written outside the game folder (" + why + ")";
        return false;
      }
      // The launcher's own state is never the patch's to replace: a planted journal would be
      // "restored" by the next run, a planted settings file would move the installation to
      // another server.
      if (NamesLauncherStateFile(path)) {
        *badPath = path;
        *reason = "would replace the launcher's own state file";
        return false;
      }
      if (paths) (*paths)[children[i]] = path;
      if (i < directories.size()) pending.emplace_back(children[i], path);
    }
  }
  return true;
}

void CreateFoldersOnTheWay(const std::string& path, bool includeLast) {
  platform::Env* env = platform::GetEnv();
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '\\' && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (env->GetPathKind(prefix) != platform::PathKind::kDirectory) env->CreateDirectory(prefix);
  }
  if (includeLast && env->GetPathKind(path) != platform::PathKind::kDirectory) env->CreateDirectory(path);
}

std::unique_ptr<platform::File> CreateTargetFile(const std::string& path) {
  platform::Env* env = platform::GetEnv();
  if (path.empty()) return nullptr;
  if (FileExists(path)) {
    env->SetFileWritable(path);
    if (!env->DeleteFile(path)) {
      ShowTableError("DeleteFileFailed", {path}, true);
      return nullptr;
    }
  }
  CreateFoldersOnTheWay(path, false);
  return env->OpenFile(path, platform::kReadWrite, platform::kShareNone, platform::Disposition::kOpenAlways,
                       platform::kFlagRandomAccess);
}

// --- PatchApplier ---------------------------------------------------------------------------------

PatchApplier::PatchApplier(const PatchContext& context) : context_(context), journal_(context.journalPath) {}

PatchApplier::~PatchApplier() {
  if (target_.IsOpen() || journalOpen_) FinishTarget();
  source_.Close();
}

bool PatchApplier::Stopped() const { return context_.stop != nullptr && context_.stop->load(); }

void PatchApplier::PostProgress() {
  if (context_.notifier == nullptr || patchItemCount_ == 0) return;
  const uint64_t percent = static_cast<uint64_t>(itemCounter_) * 100 / patchItemCount_;
  context_.notifier->Post(kWmLauncherProgressPos, static_cast<uint32_t>(percent), 0);
}

bool PatchApplier::Merge(const std::string& packagePath) {
  // A package change that a crash cut short is undone before anything else is read or written.
  if (!RecoverPackageJournal(&journal_)) {
    ShowErrorPrompt("A game package changed by an interrupted update could not be restored (%s).",
                    journal_.path().c_str());
    return false;
  }
  if (!source_.Open(packagePath, CPK::Access::kReadOnly)) return false;
  std::string badPath, reason;
  tree_.reset(new PackageTree(source_));
  if (!CheckPackagePaths(&source_, *tree_, &paths_, &badPath, &reason)) {
    source_.Close();
    RefusePackage(packagePath, DiskPath(badPath.c_str()), reason);
    return false;
  }
  patchItemCount_ = source_.header().liveCount;
  itemCounter_ = 0;
  skippedPackage_ = false;
  folders_.clear();
  const int result = MergeTree(0);
  const bool finished = FinishTarget();
  source_.Close();
  // A package that could not be opened or created was skipped at the player's word; the patch is
  // then not applied whole, and the next run applies it again.
  if (result == 0 || !finished || skippedPackage_) return false;
  // Everything written outside the packages (already flushed) has its folder entries made durable
  // before success is reported, so the version that the caller then records is never ahead.
  for (const std::string& folder : folders_) {
    if (!platform::GetEnv()->SyncDirectory(folder)) return false;
  }
  return true;
}

void PatchApplier::NoteFolders(const std::string& path) {
  for (std::string at = path;;) {
    at = platform::ParentDirectory(at);
    if (!folders_.insert(at).second || at == "." || at.size() <= 3) break;
  }
}

bool PatchApplier::FinishTarget() {
  // A merge that went wrong is undone whole, so the package holds its old items again; a merge
  // that ended, or stopped between two items, is kept.
  bool ok = !mergeFailed_;
  if (target_.IsOpen()) {
    // One flush for the whole batch: records, header and table are durable before the journal
    // goes. A package the merge created also has its folder entries (and those of new folders on
    // the way) made durable, or it could vanish after the journal that would undo it.
    ok = ok && target_.EndBatch() && target_.Flush();
    if (ok && targetCreated_) {
      for (std::string at = target_.path();;) {
        at = platform::ParentDirectory(at);
        if (!platform::GetEnv()->SyncDirectory(at)) {
          ok = false;
          break;
        }
        if (at == "." || at.size() <= 3) break;
      }
    }
    target_.Close();
  }
  if (journalOpen_) {
    journalOpen_ = false;
    if (ok) ok = journal_.Commit();
    else journal_.Recover();
  }
  mergeFailed_ = false;
  return ok;
}

int PatchApplier::Abort() {
  mergeFailed_ = true;
  return 0;
}

CPKFP* PatchApplier::OpenSourceItem(uint32_t key, std::string* itemPath, int* index) {
  const int idx = source_.FindIndex(key);
  if (idx < 0) {
    ShowTableError("ItemNotExistInCPK");
    return nullptr;
  }
  CPKFP* view = source_.OpenFP(idx, 0, false);
  if (view == nullptr) {
    ShowTableError("FailInOpenCPKItem");
    return nullptr;
  }
  if (!FullPath(key, itemPath)) {
    ShowTableError("FailInOpenCPKItem");
    source_.CloseFP(view);
    return nullptr;
  }
  if (index != nullptr) *index = idx;
  return view;
}

const CPKEntry* PatchApplier::PatchFileRecord(uint32_t file, std::string* inner) {
  const int idx = source_.FindIndex(file);
  if (idx < 0) {
    ShowTableError("ItemNotExistInCPK");
    return nullptr;
  }
  std::string path;
  if (!FullPath(file, &path)) {
    ShowTableError("FailInOpenCPKItem");
    return nullptr;
  }
  inner->clear();
  if (!SplitPackagePath(path, nullptr, inner)) {
    ShowTableError("FailInCheckCPKFile");
    inner->clear();
  }
  return &source_.entry(idx);
}

bool PatchApplier::FullPath(uint32_t key, std::string* path) {
  const auto it = paths_.find(key);
  if (it == paths_.end()) return false;
  *path = it->second;
  return true;
}

int PatchApplier::MergeTree(uint32_t key) {
  if (key != 0) {
    std::string itemPath;
    ViewHolder v(&source_, OpenSourceItem(key, &itemPath));
    if (!v.get()) return 1;
    const std::string path = DiskPath(itemPath.c_str());
    if (HasPackageExtension(path)) {
      ++itemCounter_;
      // The target may still hold the previous package.
      if (!FinishTarget()) return 0;
      const bool exists = PathExistsA(path);
      v.Reset(nullptr);
      return MergePackage(key, path, exists, itemPath);
    }
    CreateFoldersOnTheWay(path, true);
    NoteFolders(path);
    ++itemCounter_;
  }
  const std::vector<uint32_t>& directories = tree_->Directories(key);
  if (!directories.empty()) {
    if (Stopped()) return 0;
    for (uint32_t child : directories) {
      if (MergeTree(child) == 0) return 0;
    }
  }
  for (uint32_t file : tree_->Files(key)) {
    if (Stopped()) return 0;
    if (ExtractFile(file) == 0) return 0;
  }
  return 1;
}

int PatchApplier::MergePackage(uint32_t key, const std::string& diskPath, bool exists, const std::string& itemPath) {
  if (exists) {
    if (!context_.packagesComplete) {
      // A streaming installation's package: its contents are still arriving, so the patch goes
      // in through the virtual package, beside the fetch workers. A package that does not open
      // as one is left out.
      streaming::VDPK target;
      if (!target.Open(itemPath)) return 1;
      const int r = MergeIntoVirtualPackage(key, &target);
      target.Close();
      return r;
    }
    if (!target_.Open(diskPath)) {
      skippedPackage_ = true;
      return 1;
    }
    targetCreated_ = false;
    if (!journal_.Begin(diskPath, true, target_.header().tableOffset, target_.header().endOffset)) {
      target_.Close();
      ShowErrorPrompt("Cannot save the state of %s before changing it.", diskPath.c_str());
      return 0;
    }
  } else {
    if (!journal_.Begin(diskPath, false, 0, 0)) {
      ShowErrorPrompt("Cannot save the state of %s before changing it.", diskPath.c_str());
      return 0;
    }
    CreateFoldersOnTheWay(diskPath, false);
    if (!target_.Create(diskPath)) {
      ShowTableError("CreateCPKFailed");
      journal_.Recover();
      skippedPackage_ = true;
      return 1;
    }
    targetCreated_ = true;
  }
  journalOpen_ = true;
  // The space of the items this patch replaces stays untouched until the new table is written,
  // so the journal's header and table describe intact records until then.
  target_.BeginBatchKeepingDeletedSpace();
  return MergeIntoPackage(key);
}

int PatchApplier::MergeIntoPackage(uint32_t key) {
  platform::Env* env = platform::GetEnv();
  // The folders first, then the files in the order their records lie in the patch: records that
  // follow one another there are then appended one after another and copied as one piece.
  std::vector<uint32_t> files;
  if (MakePackageFolders(key, &files) == 0) return 0;
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(files.size());
  for (uint32_t file : files) {
    const int idx = source_.FindIndex(file);
    order.emplace_back(idx < 0 ? 0 : source_.entry(idx).offset, file);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const std::pair<uint64_t, uint32_t>& a, const std::pair<uint64_t, uint32_t>& b) {
                     return a.first < b.first;
                   });
  for (const auto& item : order) {
    const uint32_t file = item.second;
    if (Stopped()) return 0;
    env->SleepMs(0);
    ++itemCounter_;
    std::string inner;
    const CPKEntry* found = PatchFileRecord(file, &inner);
    if (found == nullptr) continue;
    // Records are copied as they are stored, from file to file by the system where it can (no
    // byte passes through this process), else in pieces through a buffer: no item is ever held
    // in memory whole.
    const CPKEntry& entry = *found;
    const uint64_t total = static_cast<uint64_t>(entry.storedSize) + entry.tailSize;
    const int j = ReserveItem(&target_, inner, entry);
    // An item that cannot be added would be missing from a patch recorded as applied (the package
    // store has said why).
    if (j < 0) return Abort();
    if (!target_.CopyRecord(j, 0, source_.file(), entry.offset, total)) {
      ShowTableError("FailInWriteToCPK", {}, true);
      return Abort();
    }
    if (!target_.CompleteAdd(j)) return Abort();
    PostProgress();
  }
  return 1;
}

int PatchApplier::MakePackageFolders(uint32_t key, std::vector<uint32_t>* files) {
  const std::vector<uint32_t>& here = tree_->Files(key);
  files->insert(files->end(), here.begin(), here.end());
  const std::vector<uint32_t>& directories = tree_->Directories(key);
  for (uint32_t dir : directories) {
    if (Stopped()) return 0;
    ++itemCounter_;
    std::string itemPath, inner;
    ViewHolder v(&source_, OpenSourceItem(dir, &itemPath));
    if (!v.get()) continue;
    if (SplitPackagePath(itemPath, nullptr, &inner)) {
      if (target_.MakeDirectories(inner) < 0) return Abort();
    } else {
      ShowTableError("FailInCheckCPKFile");
    }
    v.Reset(nullptr);
    if (MakePackageFolders(dir, files) == 0) return 0;
  }
  return 1;
}

int PatchApplier::MergeIntoVirtualPackage(uint32_t key, streaming::VDPK* target) {
  platform::Env* env = platform::GetEnv();
  const std::vector<uint32_t>& files = tree_->Files(key);
  const std::vector<uint32_t>& directories = tree_->Directories(key);
  for (uint32_t file : files) {
    if (Stopped()) return 0;
    env->SleepMs(0);
    ++itemCounter_;
    std::string inner;
    const CPKEntry* found = PatchFileRecord(file, &inner);
    if (found == nullptr) continue;
    const CPKEntry& entry = *found;
    const uint64_t total = static_cast<uint64_t>(entry.storedSize) + entry.tailSize;
    const int j = ReserveItem(target, inner, entry);
    if (j < 0) return 0;
    // The record is copied as it is stored, into the space reserved at the append position.
    platform::File* data = target->dataFile();
    if (total > 0 && (data == nullptr || !data->CopyFrom(source_.file(), entry.offset, target->pendingOffset(), total))) {
      ShowTableError("FailInWriteToCPK", {}, true);
      return 0;
    }
    if (!target->CompleteAdd(j)) return 0;
    PostProgress();
  }
  for (uint32_t dir : directories) {
    if (Stopped()) return 0;
    ++itemCounter_;
    const int idx = source_.FindIndex(dir);
    if (idx < 0) {
      ShowTableError("ItemNotExistInCPK");
      continue;
    }
    std::string itemPath, inner;
    if (!FullPath(dir, &itemPath)) {
      ShowTableError("FailInOpenCPKItem");
      continue;
    }
    if (SplitPackagePath(itemPath, nullptr, &inner)) {
      if (target->MakeDirectories(inner) < 0) return 0;
    } else {
      ShowTableError("FailInCheckCPKFile");
    }
    if (MergeIntoVirtualPackage(dir, target) == 0) return 0;
  }
  return 1;
}

int PatchApplier::ExtractFile(uint32_t key) {
  ++itemCounter_;
  std::string itemPath;
  int idx = -1;
  {
    ViewHolder v(&source_, OpenSourceItem(key, &itemPath, &idx));
    if (!v.get()) return 1;
  }
  platform::Env* env = platform::GetEnv();
  const std::string path = DiskPath(itemPath.c_str());
  // The new content is written beside the old file and renamed over it once it is complete and
  // flushed, so a full disk, a failed write or a kill leaves the old file (or, for a new file,
  // nothing) instead of neither.
  const std::string temporary = path + kNewFileSuffix;
  // A streaming run that replaces a whole package file: the package's virtual copy is closed
  // first and made again from the new file afterwards.
  const bool packageFile = !context_.packagesComplete && platform::AsciiLower(itemPath).find(".cpk") != std::string::npos;
  if (packageFile && context_.beforePackageFile && context_.beforePackageFile(itemPath) < 0) return 1;
  for (;;) {
    if (std::unique_ptr<platform::File> f = CreateTargetFile(temporary)) {
      const bool written = WriteItem(f.get(), idx);
      const bool flushed = written && f->Flush();
      f.reset();
      if (!written) {
        env->DeleteFile(temporary);
        return 0;
      }
      if (flushed) {
        if (FileExists(path)) env->SetFileWritable(path);
        if (env->MoveFile(temporary, path)) {
          // The new name is made durable (with those of the patch's other files and folders, one
          // sync per folder) before the merge reports success and the patch can be recorded.
          NoteFolders(path);
          break;
        }
        // The old file is in use or may not be replaced.
        if (FileExists(path)) ShowTableError("DeleteFileFailed", {path}, true);
      }
      env->DeleteFile(temporary);
    }
    platform::Prompt prompt;
    prompt.text = path;
    prompt.caption = TableText("CreateFileFailed");
    prompt.buttons = platform::Buttons::kAbortRetryIgnore;
    prompt.icon = platform::Icon::kError;
    const platform::Answer answer = platform::GetPrompter()->Ask(prompt);
    if (answer == platform::Answer::kAbort) return 0;
    if (answer == platform::Answer::kIgnore) return 1;
  }
  if (packageFile && context_.afterPackageFile) context_.afterPackageFile(itemPath);
  PostProgress();
  return 1;
}

bool PatchApplier::WriteItem(platform::File* f, int idx) {
  ViewHolder v(&source_, source_.OpenFP(idx, 0, false));
  if (!v.get()) {
    ShowTableError("FailInOpenCPKItem");
    return false;
  }
  const uint32_t fullSize = v->fullSize;
  if (!v->compressed && v->available < fullSize) {
    // A large stored item arrives in views of 8 MiB.
    uint32_t written = 0;
    while (written < fullSize) {
      const uint32_t n = std::min(fullSize - written, kWindowBytes);
      if (n > v->available) return false;
      if (!WriteWithSpaceRetry(f, v->output, n, written)) return false;
      written += n;
      v.Reset(nullptr);
      if (written >= fullSize) break;
      v.Reset(source_.OpenFP(idx, written, false));
      if (!v.get()) {
        ShowTableError("FailInOpenCPKItem");
        return false;
      }
    }
    return true;
  }
  return WriteWithSpaceRetry(f, v->output, fullSize, 0);
}

}  // namespace engine
