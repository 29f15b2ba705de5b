// A platform layer that can lose power. It wraps the real one for one folder tree (the root) and
// keeps, beside the files, what the disk would hold after a power cut: the content of every file
// as of its last Flush, and the entries of every folder as of its last SyncDirectory. Everything
// written after that is in the "cache" only; LosePower throws it away (or, in the harsh mode, keeps
// an arbitrary part of it) and rewrites the tree under the root to what survived.
//
// Changes are counted (every write, length change, flush, creation, deletion, rename, folder
// creation and folder sync under the root), so a test can cut the power right before any one of
// them: from then on nothing reaches the disk any more (every change is refused silently, as if it
// had been made), the stop flag is raised so that the code under test ends soon, and the test then
// calls LosePower and starts again ("reboots") on what is left.
//
// Paths outside the root pass through untouched and untracked. Files flushed or folders synced
// are not flushed on the real disk: what counts is the model. Thread-safe (one lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Env.h"

namespace testing_support {

class CrashEnv : public platform::EnvWrapper {
 public:
  enum class Loss {
    kUnflushed,  // every write after a file's last flush is lost; every folder change after its last sync
    kArbitrary,  // an arbitrary subset of those writes survives (in order), and an arbitrary first
                 // part of each folder's unsynced changes
  };

  // Takes the tree under root as it is now as durable. root is an absolute path; relative paths
  // given later are taken relative to it (the code under test runs with root as its current folder).
  CrashEnv(platform::Env* target, const std::string& root);
  ~CrashEnv() override;

  // Cuts the power right before change number `change` (counted from 0 since the last LosePower):
  // that change and all later ones never reach the disk. *stop (when given) is set at that moment.
  void CutPowerAt(int64_t change, std::atomic<bool>* stop = nullptr);
  // Changes made (reaching the disk) since the last LosePower.
  int64_t changes() const;
  bool powerCut() const;
  // The power goes: the tree under the root becomes what the disk kept (see Loss; seed chooses the
  // arbitrary part). Every file of the code under test must be closed. Afterwards the power is on
  // again, the counter starts from 0, and the tree is durable as it now is.
  void LosePower(Loss mode, uint32_t seed = 0);
  // Whether every change so far is durable (nothing would be lost by a power cut now).
  bool AllDurable() const;
  // Puts the tree back as it was when this object was made (durable, the power on, the counter at
  // 0), rewriting only what differs. Every file of the code under test must be closed.
  void Rewind();

  // --- Env -----------------------------------------------------------------------------------
  std::unique_ptr<platform::File> OpenFile(const std::string& path, unsigned access, unsigned share,
                                           platform::Disposition disposition, unsigned flags) override;
  bool DeleteFile(const std::string& path) override;
  bool RemoveDirectory(const std::string& path) override;
  bool CreateDirectory(const std::string& path) override;
  bool MoveFile(const std::string& from, const std::string& to) override;
  bool CopyFile(const std::string& from, const std::string& to) override;
  bool SyncDirectory(const std::string& path) override;

  struct Node;
  class TrackedFile;

 private:
  friend class TrackedFile;
  // The path of `path` below the root as components, or false when it lies outside.
  bool Inside(const std::string& path, std::vector<std::string>* components) const;
  // The node of a path below the root in the current tree (-1: none); *parent receives the
  // folder that would hold it (-1 when that folder does not exist).
  int Find(const std::vector<std::string>& components, int* parent) const;
  // Counts a change; false when the power is (now) cut.
  bool Take();
  int NewNode(bool directory);
  void SetEntry(int folder, const std::string& name, int node);
  void RemoveEntry(int folder, const std::string& name);
  void Snapshot(const std::string& path, int folder);
  void Become(const std::vector<Node>& durable);
  void Reconcile(const std::string& path, int folder, const std::vector<Node>& want);
  void Build(const std::string& path, int folder, const std::vector<Node>& want);
  void WriteReal(const std::string& path, const std::string& content);
  void DeleteTree(const std::string& path, bool directory);
  std::string Content(int node) const;
  std::string Native(const std::vector<std::string>& components) const;
  // For TrackedFile.
  bool FileWrite(int node, uint64_t offset, const void* data, size_t n);
  void FileTruncate(int node, uint64_t size);
  bool FileFlush(int node);
  std::string ReadReal(const std::string& path);

  mutable std::mutex mutex_;  // guards everything below
  std::string root_;
  std::vector<std::string> rootComponents_;
  std::vector<Node> nodes_;  // node 0 is the root folder
  std::vector<Node> initial_;  // nodes_ when this object was made
  int64_t changes_ = 0;
  int64_t cutAt_ = -1;
  bool cut_ = false;
  std::atomic<bool>* stop_ = nullptr;
};

}  // namespace testing_support
