// The publisher's package commands (the cpktool program is a thin shell around them): build a
// package from a folder, list, extract, add, delete, verify, and build a patch package from two
// installation folders. The functions run in the calling process so that tests on every target
// can call them directly.
//
// Every function reports failure as false with a one-line English message in *error that names
// the file concerned; the package store's prompts are collected for that message instead of being
// shown (the functions install their own prompter while they run and never wait for an answer).
// Not thread-safe: one command at a time in a process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace cpktool {

struct Options {
  // Store every item as it is instead of LZO1X-1 compressing those that get smaller.
  bool store = false;
  // Stored items larger than this many bytes are flagged to be viewed in 8 MiB windows.
  uint64_t windowedOver = UINT64_MAX;
  // Receives a progress line now and then on long runs (null: none). The line has no line break.
  std::function<void(const std::string&)> progress;
};

// One live item of a package, as ListPackage reports it.
struct ListedItem {
  std::string path;  // full item path, backslash-separated ("<item KEY>" when it has no path)
  bool directory = false;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t storedSize = 0;
  uint32_t fullSize = 0;
  uint32_t offset = 0;
  bool present = false;  // presentSize covers the whole record
};

// What a patch carries and what it cannot express.
struct PatchReport {
  std::vector<std::string> files;      // plain files carried (item paths)
  std::vector<std::string> items;      // package items carried ("data\model.cpk\mesh\a.bin")
  std::vector<std::string> directories;  // directories and packages created
  std::vector<std::string> removed;    // in OLD but not in NEW: a patch cannot delete them
};

// Builds package from the folder tree dir (replacing any file of that name once complete).
bool CreatePackage(const std::string& package, const std::string& dir, const Options& options,
                   std::string* error);
// The live items of a package, in path order.
bool ListPackage(const std::string& package, std::vector<ListedItem>* items, std::string* error);
// Writes the items (all when items is empty; a directory brings everything below it) under dir.
// Item paths that could name anything outside dir are refused before anything is written.
bool ExtractPackage(const std::string& package, const std::string& dir, const std::vector<std::string>& items,
                    const Options& options, std::string* error);
// Adds (or replaces) one file at itemPath, creating the package and the directories on the way.
bool AddFile(const std::string& package, const std::string& file, const std::string& itemPath,
             const Options& options, std::string* error);
// Deletes one item (a directory with everything below it).
bool DeleteItemPath(const std::string& package, const std::string& itemPath, std::string* error);
// Checks header, table and every file record's trailer digest. False with *error when the
// package cannot be checked at all; otherwise true, with one line per fault in *faults.
bool VerifyPackage(const std::string& package, const Options& options, std::vector<std::string>* faults,
                   std::string* error);
// Builds a patch package that turns the installation oldDir into newDir when applied: files ending
// in ".cpk" are compared item by item and become directories of the patch, other files are
// compared by content.
bool MakePatch(const std::string& oldDir, const std::string& newDir, const std::string& patch,
               const Options& options, PatchReport* report, std::string* error);

// The command line of cpktool (args without the program name). Writes results to out and errors
// (one line each) to err; progress goes to err when terminal is true. Returns the exit status:
// 0 success, 1 failure, 2 usage error.
int RunCommandLine(const std::vector<std::string>& args, FILE* out, FILE* err, bool terminal);

// Installs English texts for the package store's prompt keys as the process's string table when
// none is installed (programs without the launcher's table).
void InstallToolTexts();

}  // namespace cpktool
