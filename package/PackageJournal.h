// Makes a change to one game package all-or-nothing across a crash. Before the first byte of the
// package is written, the journal saves what the change can overwrite: the header, the table and
// the file's length (or notes that the package did not exist). Item data only ever goes into
// space that the saved table does not use (holes, or the region from the saved table onwards), so
// putting the saved header and table back and cutting the file to its saved length returns the
// package exactly to its state before the change. When the change is complete (its header and
// table written) the journal is removed; a journal found later means the change was cut short,
// and Recover undoes it before anything else touches the packages.
//
// The journal is one file at a fixed path (one package changes at a time). It is written beside
// that path and renamed into place, so a journal is either complete or absent.
//
// A journal tells Recover to write bytes into a file or to delete one, so it is trusted only as
// far as it can be: it is read from its own fixed place only (which no download and no patch
// item can name), its digest must match (damage), and the package it names must be a package
// path as patch items are checked (relative to the game root, inside it, no name Windows would
// read as another, ending in ".cpk"). A journal that fails any of these is set aside beside its
// place (".rejected") without touching any other file, and Recover says why.
//
// Durability order. A power cut keeps only what was made durable, so the writes of a patch reach
// the disk in this order (File::Flush is FlushFileBuffers or fdatasync; Env::SyncDirectory makes a
// folder's entries durable: fsync of the folder on posix, write-through renames and folder flushes
// on Windows):
//  1. The journal, before the first change of its package: written beside its place, flushed,
//     renamed into place, its folder synced (Begin).
//  2. The package's records, header and table, in any order, then one flush of the package for the
//     whole batch of items (not one per item). Until that flush the journal covers whatever part of
//     them reached the disk: Recover puts the old header and table back and cuts the file to its old
//     length, and the records only ever went where the old table had nothing. A package that the
//     change created also has its folder synced, so that it cannot vanish once the journal is gone.
//  3. Only then the journal is deleted and its folder synced (Commit): the new table is durable
//     before the journal that could undo it is dropped. Recover likewise flushes the restored
//     package (or syncs the folder of the package it deleted) before it drops the journal.
//  4. Plain files of the patch are flushed when written, and the folders they (and new folders and
//     packages) are in are synced before the application reports success.
//  5. The settings file's version record last, once every package and file of the patch is durable:
//     written beside, flushed, renamed over the old file, its folder synced. So the recorded version
//     is never ahead of the packages it describes; at worst it lags behind, and the next run applies
//     the same patch again.
// Used on the update thread only.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

class PackageJournal {
 public:
  // journalPath: where the journal lives. root: the folder package paths are relative to (empty:
  // the current directory, which the launcher makes the game root).
  explicit PackageJournal(std::string journalPath, std::string root = std::string());

  // Saves the state of packagePath (relative to the root) before a change. existed: whether the
  // package file existed before (a package created by the change is deleted by Recover). For an
  // existing package, tableOffset and endOffset are its header's values (the table is
  // [tableOffset, endOffset)). False when the journal could not be written, or packagePath is no
  // package path inside the root; then the change must not start.
  bool Begin(const std::string& packagePath, bool existed, uint32_t tableOffset, uint32_t endOffset);
  // The change is complete and durable (its package flushed): removes the journal, durably.
  bool Commit();
  // Undoes a change cut short: if a journal is present, restores the package it names and removes
  // the journal. True when no journal is left in place (none was present, it was applied, or it
  // could not be trusted and was set aside: then *setAside, when given, says why and where it
  // went, in English); false when restoring failed, and the journal stays for the next attempt.
  bool Recover(std::string* setAside = nullptr);
  // Whether a journal is present (for tests and diagnostics).
  bool Pending() const;

  const std::string& path() const { return path_; }
  // Where an untrusted journal is set aside.
  std::string rejectedPath() const { return path_ + ".rejected"; }

 private:
  std::string PackageFile(const std::string& packagePath) const;
  bool SetAside(const std::string& why, std::string* setAside);

  std::string path_;
  std::string root_;
};

}  // namespace engine
