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

// What extract and verify did: items handled, their bytes and the time taken.
struct RunStats {
  uint64_t items = 0;
  uint64_t bytes = 0;
  double seconds = 0;
};

struct Options {
  // Store every item as it is instead of LZO1X-1 compressing those that get smaller.
  bool store = false;
  // Stored items larger than this many bytes are flagged to be viewed in 8 MiB windows.
  uint64_t windowedOver = UINT64_MAX;
  // Receives a progress line now and then on long runs (null: none). The line has no line break.
  std::function<void(const std::string&)> progress;
  // Folder trees: symbolic links are followed (otherwise they are skipped with a notice).
  bool followLinks = false;
  // Receives one line for everything a command skips ("warning: skipped ..."). Null: none.
  std::function<void(const std::string&)> notice;
  // ExtractPackage and VerifyPackage fill this in when they succeed (null: not wanted).
  RunStats* stats = nullptr;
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

// Builds package from the folder tree dir (replacing any file of that name once complete). Names
// that cannot be package items (letter-case twins in one folder, device names, reserved
// characters, trailing dots or blanks, ...) are all listed in *error, one per line after the first,
// before anything is written; FIFOs, sockets and devices are skipped, as are symbolic links unless
// options.followLinks.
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
// Writes the content of one file item to out (a file opened in binary mode, or standard output).
bool ExtractItemTo(const std::string& package, const std::string& itemPath, FILE* out, std::string* error);
// Checks header, table and every file record's trailer digest. False with *error when the
// package cannot be checked at all; otherwise true, with one line per fault in *faults.
bool VerifyPackage(const std::string& package, const Options& options, std::vector<std::string>* faults,
                   std::string* error);
// Builds a patch package that turns the installation oldDir into newDir when applied: files ending
// in ".cpk" are compared item by item and become directories of the patch, other files are
// compared by content.
bool MakePatch(const std::string& oldDir, const std::string& newDir, const std::string& patch,
               const Options& options, PatchReport* report, std::string* error);

struct PublishOptions {
  std::string baseUrl;          // where the output folder is served ("http://host/game")
  std::string launcherVersion;  // latest_launch; empty: kept from an existing document
  bool serverTree = false;      // also the package server's tree under OUTDIR\stream
  std::string signingKey;       // secret key file: sign patchinfo.ini and the manifest (empty: unsigned)
  uint64_t counter = 0;         // release counter of the signatures (0: counted up by SignFile)
  uint64_t expires = 0;         // expiry of the signatures, seconds since 1970 UTC (0: the default)
};

struct PublishReport {
  std::vector<std::string> lines;  // what was written, one line each
};

// Publishes release folder newDir (its folder name is its version) on an update server's tree
// under outDir: a patch from each release in oldDirs (named by their folder names too) to newDir,
// "patches\<from>-<to>.cpk" with its digest beside it (".md5"); "patchinfo.ini" with those
// patches added to the chain already there (sections from another version are kept), latest_game
// the new version; the release manifest "manifest\<version>.txt" and the release's plain files
// under "release\<version>\"; with serverTree the package server's tree under "stream\".
bool PublishRelease(const std::vector<std::string>& oldDirs, const std::string& newDir, const std::string& outDir,
                    const PublishOptions& publish, const Options& options, PublishReport* report,
                    std::string* error);

// Applies a patch package to the installation (or release folder) dir with the launcher's own
// patch application: package items merged through the package journal, plain files replaced
// whole. The journal is dir\launcher\patch.journal when dir has a launcher folder (the launcher
// then finishes an interrupted change itself), else beside the patch.
bool ApplyPatch(const std::string& patch, const std::string& dir, const Options& options, std::string* error);

// The command line of cpktool (args without the program name). Writes results to out and errors
// (one line each) to err; progress goes to err when terminal is true. Returns the exit status:
// 0 success, 1 failure, 2 usage error.
int RunCommandLine(const std::vector<std::string>& args, FILE* out, FILE* err, bool terminal);

// Installs English texts for the package store's prompt keys as the process's string table when
// none is installed (programs without the launcher's table).
void InstallToolTexts();

}  // namespace cpktool
