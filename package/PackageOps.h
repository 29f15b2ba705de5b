// Operations on whole packages, for the publisher's tool and for the launcher's own checks and
// repairs: build a package from a folder, list, extract, add, delete, verify, and build a patch
// package from two installation folders. The functions run in the calling process so that tests
// on every target can call them directly.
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

#include "platform/Prompter.h"

namespace packageops {

// What create, extract and verify did: items handled, their bytes (the files' bytes for create
// and extract, the stored bytes for verify), the time taken, and of that the time spent waiting
// for the package to reach the disk (create).
struct RunStats {
  uint64_t items = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  double flushSeconds = 0;
};

// The most threads a command uses by default, however many cores the machine has: beyond this
// the threads mostly wait for the disk and each holds buffers of its own.
constexpr unsigned kDefaultThreadCap = 16;
// The most threads a command accepts.
constexpr unsigned kMaxThreads = 64;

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
  // CreatePackage, ExtractPackage and VerifyPackage fill this in when they succeed (null: not wanted).
  RunStats* stats = nullptr;
  // Threads that create reads and compresses files on, and that extract and verify read,
  // decompress and digest items on. 0: one per core, at most kDefaultThreadCap; 1: everything on
  // the calling thread. The result is the same whatever the number: create writes the items in
  // the order of the tree, so the package is the same byte for byte.
  unsigned threads = 0;
};

// The number of threads options asks for (see Options::threads), between 1 and kMaxThreads.
unsigned ThreadCount(const Options& options);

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

// --- for commands built on the operations ----------------------------------------------------------

// Installed while a command runs: every prompt of the package store is kept as one line of text
// and answered with the choice that lets the operation fail on its own (Yes to "Continue?",
// Cancel, Abort), so nothing waits for a person and the program is never ended from inside.
class PromptCollector : public platform::Prompter {
 public:
  PromptCollector() { previous_ = platform::SetPrompter(this); }
  ~PromptCollector() override { platform::SetPrompter(previous_); }

  platform::Answer Ask(const platform::Prompt& prompt) override {
    std::string text = prompt.text;
    const std::string kContinue = "\r\nContinue?";
    if (text.size() >= kContinue.size() && text.compare(text.size() - kContinue.size(), kContinue.size(), kContinue) == 0) {
      text.resize(text.size() - kContinue.size());
    }
    // The store's prompts name a code and the system's error for a dialog; a tool's message says
    // the same in words: "cannot read the file: Input/output error".
    const std::string kShortRead = "CE_CANNOT_READ_DISC_FILE";
    if (text.compare(0, kShortRead.size(), kShortRead) == 0) text.replace(0, kShortRead.size(), "cannot read the file");
    const size_t code = text.find("\r\nSystemCode:");
    if (code != std::string::npos) {
      const size_t info = text.find(" Info:", code);
      text = text.substr(0, code) + (info == std::string::npos ? std::string() : ": " + text.substr(info + 6));
    }
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        line += "; ";
        ++i;
      } else if (text[i] == '\n' || text[i] == '\r') {
        line += ' ';
      } else {
        line += text[i];
      }
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ';')) line.pop_back();
    if (!line.empty()) messages_.push_back(line);
    switch (prompt.buttons) {
      case platform::Buttons::kYesNo: return platform::Answer::kYes;
      case platform::Buttons::kYesNoCancel: return platform::Answer::kYes;
      default: return platform::DeclineAnswer(prompt.buttons);
    }
  }

  // The messages so far, joined into one line, and forgets them.
  std::string Take() {
    std::string joined;
    for (const std::string& m : messages_) {
      if (!joined.empty()) joined += "; ";
      joined += m;
    }
    messages_.clear();
    return joined;
  }

 private:
  platform::Prompter* previous_;
  std::vector<std::string> messages_;
};

// Sets *error to "file: message" (the file in the system's form), adding what the package store said.
bool Fail(std::string* error, PromptCollector* prompts, const std::string& file, const std::string& message);

// One file or folder found under a folder tree.
struct TreeEntry {
  std::string itemPath;    // relative, backslash-separated, in the package's code page
  std::string nativePath;  // where it is on disk
  bool directory = false;
  uint64_t size = 0;
};

// Lists everything under root (folders before their contents, names in byte order), failing with
// every name that cannot be a package item listed (one per line) when there is one. found (if
// given) sees each entry as it is listed, before the whole tree is known to be sound.
bool ScanWholeTree(const std::string& root, const Options& options, std::vector<TreeEntry>* entries,
                   std::string* error, const std::function<void(const TreeEntry&)>& found = nullptr);

// Whether an item or file name ends in ".cpk" (any letter case).
bool EndsWithCpk(const std::string& name);

}  // namespace packageops
