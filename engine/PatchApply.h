// Patch application: merges one patch package (a CPK whose tree mirrors the game root) into the
// installation. A directory whose name ends in ".cpk" stands for one of the game's packages and
// everything below it is merged into that package as items; every other directory is created on
// disk and every other file is written to disk at its path.
//
// Item paths come from the network. Before anything is written, every path of the package is
// checked (IsSafeItemPath, NamesLauncherStateFile); a package with a path that leaves the game
// root or names the launcher's state is refused whole.
//
// A kill at any moment must leave an installation that a later run can bring to the same end
// state by applying the same patch again. Plain files are written whole beside the old file and
// renamed over it, so each is either old or new, and are rewritten whole by that run. The merge
// into a game package is all-or-nothing through the package journal: item data goes only into
// holes the package had before, or behind its table (the space of replaced items is not reused
// until the end), and header and table are written once at the end; a merge cut short by a kill is
// undone by the journal before anything else touches the packages, so the package again holds
// exactly its old items. A stop ends the merge after the current item and writes header and
// table, so every item is then either as it was or as the patch has it.
//
// A power cut at any moment is survived the same way: the writes reach the disk in the order set
// out in package/PackageJournal.h, and Merge reports success only once everything it wrote is
// durable, so the version recorded after it is never ahead of the installation.
//
// A patch is all or nothing for the version record across its packages: each package's merge is
// whole or undone by itself, and Merge reports success only when every package and file of the
// patch was merged (a package skipped at the player's word included); otherwise the version is
// not recorded and the next run applies the whole patch again, which rewrites the packages that
// were already merged to the same items.
//
// Runs on the update thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "package/PackageJournal.h"
#include "package/CPK.h"
#include "platform/Env.h"
#include "platform/Notifier.h"

namespace streaming {
class VDPK;
}

namespace engine {

// The live items of a package by parent key, files and directories apart, each in table order
// (what CPK::ListFiles and ListDirectories give), gathered in one pass over the table so that
// walking a package of many directories costs no more than its size.
class PackageTree {
 public:
  explicit PackageTree(const CPK& package);
  const std::vector<uint32_t>& Files(uint32_t parentKey) const;
  const std::vector<uint32_t>& Directories(uint32_t parentKey) const;

 private:
  struct Children {
    std::vector<uint32_t> files, directories;
  };
  std::unordered_map<uint32_t, Children> children_;
  Children none_;
};

// What patch application needs from the engine.
struct PatchContext {
  platform::Notifier* notifier = nullptr;    // receives the progress positions; may be null
  const std::atomic<bool>* stop = nullptr;   // the engine's stop flag; may be null
  std::string journalPath;                   // where the package journal lives
  // The engine's packages-complete flag. While it is clear (a streaming run), an existing package
  // is a virtual package: a ".cpk" folder of the patch is merged into it through the virtual
  // package's own operations, and a whole package file written by the patch goes through the
  // two hooks below.
  bool packagesComplete = true;
  // Streaming runs: called with the item path (relative to the game root) of a plain file whose
  // path holds ".cpk", before it is written (returns 1 to go on, -1 to skip the item) and after
  // it was written.
  std::function<int(const std::string& itemPath)> beforePackageFile;
  std::function<void(const std::string& itemPath)> afterPackageFile;
};

class PatchApplier {
 public:
  explicit PatchApplier(const PatchContext& context);
  ~PatchApplier();
  PatchApplier(const PatchApplier&) = delete;
  PatchApplier& operator=(const PatchApplier&) = delete;

  // Opens the patch package read-only, undoes a package change a crash cut short, checks every
  // item path and merges the package. True when every item was handled and everything written is
  // durable; false when the package could not be opened or was refused, the merge was aborted or
  // stopped, or a game package could not be opened or created (and was skipped at the player's
  // word). The package file is left where it is either way.
  bool Merge(const std::string& packagePath);

  // The steps of the merge, on the open source. Results: MergeTree and MergeIntoPackage 0 abort,
  // 1 go on; ExtractFile 1 done or skipped, 0 abort.
  int MergeTree(uint32_t key);
  int MergeIntoPackage(uint32_t key);
  // Makes the folders below key in the open target package and lists the files below it.
  int MakePackageFolders(uint32_t key, std::vector<uint32_t>* files);
  int ExtractFile(uint32_t key);

  // Number of items of the package being applied (its header's live count) and items handled.
  uint32_t patchItemCount() const { return patchItemCount_; }
  uint32_t itemCounter() const { return itemCounter_; }

 private:
  bool Stopped() const;
  void PostProgress();
  // Merges the source directory `key` into the package at diskPath (existing or not).
  int MergePackage(uint32_t key, const std::string& diskPath, bool exists, const std::string& itemPath);
  // The streaming branch: merges the source directory `key` into the virtual package that the
  // item path (relative to the game root) names. 0 abort, 1 done.
  int MergeIntoVirtualPackage(uint32_t key, streaming::VDPK* target);
  // Ends the merge into the open target: writes its header and table and drops the journal, or,
  // after a failure, undoes the merge with the journal. Closes the target. False when the merge
  // is not kept.
  bool FinishTarget();
  // Marks the merge into the target as failed; returns 0 (abort).
  int Abort();
  // Remembers the folders on the way to path (relative to the game root), whose entries Merge
  // makes durable before it reports success.
  void NoteFolders(const std::string& path);
  // The full path of a source item as the path check saw it; false for an item it did not pass.
  // Every path the merge writes to comes from here.
  bool FullPath(uint32_t key, std::string* path);
  // Opens a view of the source item `key` from its start and puts its checked full path in
  // *itemPath (and its table index in *index, when given); the caller closes the view (CloseFP).
  // Null, with the error shown, when the item is missing, cannot be read or did not pass the path
  // check: the caller skips it.
  CPKFP* OpenSourceItem(uint32_t key, std::string* itemPath, int* index = nullptr);
  // The record of a source file that a merge adds to a package, and in *inner its path inside
  // that package (empty, and the error shown, when the path names no package). Null, with the
  // error shown, when the file is to be skipped.
  const CPKEntry* PatchFileRecord(uint32_t file, std::string* inner);
  // Writes the content of the source item at idx to f from its start. False when it could not
  // be read or written whole (the user was asked where that applies).
  bool WriteItem(platform::File* f, int idx);

  PatchContext context_;
  CPK source_;
  CPK target_;
  PackageJournal journal_;
  bool journalOpen_ = false;  // a journal covers the open target
  bool mergeFailed_ = false;  // the merge into the open target went wrong: undo it
  bool targetCreated_ = false;  // the open target did not exist before this merge
  bool skippedPackage_ = false;  // a package could not be opened or created and was left out
  std::set<std::string> folders_;  // folders whose entries the merge changed (NoteFolders)
  uint32_t patchItemCount_ = 0;
  uint32_t itemCounter_ = 0;
  std::unique_ptr<PackageTree> tree_;                // the source's items by parent
  std::unordered_map<uint32_t, std::string> paths_;  // checked full paths of the source items
};

// Undoes a package change a crash cut short (PackageJournal::Recover); a journal that cannot be
// trusted is set aside, and the player is told so with an OK box. Returns Recover's result.
bool RecoverPackageJournal(PackageJournal* journal);

// The game client check: while the named mutex "Orin_client" exists, asks "ClientRunning" with
// Retry and Cancel. True when no client runs; false when the user cancelled.
bool WaitForGameClientToClose();

// Checks the path of every item below the root of `source` (the items a merge visits). False with
// the first offending path and the reason (what writing it would do) when one would leave the
// game root or replace the launcher's own state (NamesLauncherStateFile). *paths (when given)
// receives the full path of every item checked, by key.
bool CheckPackagePaths(CPK* source, const PackageTree& tree, std::unordered_map<uint32_t, std::string>* paths,
                       std::string* badPath, std::string* reason);

// Opens a file to be written with the content of a patch item: an existing file is made writable
// and deleted ("DeleteFileFailed" when that fails), the folders on the way are created, and the
// file is created for reading and writing, not shared. Null when the file cannot be made.
std::unique_ptr<platform::File> CreateTargetFile(const std::string& path);

// Creates every folder on the way to path (each prefix that ends before a backslash or slash at a
// position greater than 0); with includeLast, path itself too.
void CreateFoldersOnTheWay(const std::string& path, bool includeLast);

}  // namespace engine
