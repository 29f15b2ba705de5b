/*
 * Builds the folder tree a package server hands out from a release tree. PrepareServerTree sorts
 * the release files into packages and the rest, adds the resource lists to a staged copy of the
 * system package, and passes each package to MakeServedPackage. The blocks that call returns for
 * packages outside data\map go to WriteTableBundle, and the remaining files become the client
 * patch. Digest files are written last for the bundle and the patch, since they are computed from
 * the finished files. Steps report failure through Fail, and the first failure ends the run.
 */
#include "streaming/ServerTree.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "package/ItemPath.h"
#include "package/FileUtil.h"
#include "package/PackageCipher.h"
#include "package/PackageOps.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "platform/Text.h"
#include "streaming/VDPK.h"

namespace streaming {

namespace {

// Prompts of the package store while the tree is made become part of the error message.
class Collector : public platform::Prompter {
 public:
  // Installs itself for as long as it lives and puts the former prompter back at the end, so
  // nested collectors must end in reverse order, as local variables do.
  Collector() { previous_ = platform::SetPrompter(this); }
  ~Collector() override { platform::SetPrompter(previous_); }
  platform::Answer Ask(const platform::Prompt& prompt) override {
    std::string text = prompt.text;
    // Only the statement is kept, not the question: "Bad table\r\nContinue?" becomes "Bad table".
    // Remaining line breaks turn into spaces so that the error stays on one line.
    const size_t cut = text.find("\r\nContinue?");
    if (cut != std::string::npos) text.resize(cut);
    for (char& c : text) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    if (!messages_.empty()) messages_ += "; ";
    messages_ += text;
    // A yes/no question is answered with yes, so the package store carries on without a user;
    // other prompts are declined.
    return prompt.buttons == platform::Buttons::kYesNo ? platform::Answer::kYes : platform::DeclineAnswer(prompt.buttons);
  }
  std::string messages_;

 private:
  platform::Prompter* previous_;
};

// Returns false so that a caller can set the message and leave in one statement. A null error just
// drops the text.
bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

void Md5Of(const void* data, size_t n, uint8_t digest[16]) {
  Md5Context ctx;
  Md5Buffer(data, n, &ctx, digest);
}

// A short write counts as a failure. Zero bytes succeed without touching the file, so an empty
// vector's null data pointer is never passed on.
bool WriteAll(platform::File* file, uint64_t offset, const void* data, size_t n) {
  size_t put = 0;
  return n == 0 || (file->WriteAt(offset, data, n, &put) && put == n);
}

// Makes the parent folders first and replaces a file already there. Callers test the result for
// null.
std::unique_ptr<platform::File> Create(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  if (cut != std::string::npos) platform::MakeDirectories(path.substr(0, cut));
  return platform::GetEnv()->OpenFile(path, platform::kReadWrite, platform::kShareRead,
                                      platform::Disposition::kCreateAlways, platform::kFlagNone);
}

// Least significant byte first, whatever the machine's byte order: 0x01020304 is stored as 04 03
// 02 01.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool EndsWithNoCase(const std::string& s, const std::string& tail) {
  // The length test comes first because the subtraction would wrap for a string shorter than the
  // tail.
  return s.size() >= tail.size() && platform::AsciiEqualNoCase(s.substr(s.size() - tail.size()), tail);
}

bool StartsWithNoCase(const std::string& s, const std::string& head) {
  return s.size() >= head.size() && platform::AsciiEqualNoCase(s.substr(0, head.size()), head);
}

// Relative paths (backslashes) of every file below dir.
bool ListFilesBelow(const std::string& dir, const std::string& relative, std::vector<std::string>* files,
                    std::string* error) {
  std::vector<platform::DirEntry> children;
  const std::string here = relative.empty() ? dir : platform::JoinPath(dir, relative);
  if (!platform::GetEnv()->ListDirectory(here, &children)) return Fail(error, here + ": cannot read the folder");
  // Sorting by name makes the result independent of the order the file system lists in, and with
  // it the order of the packages in the bundle.
  std::sort(children.begin(), children.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const platform::DirEntry& c : children) {
    const std::string path = relative.empty() ? c.name : relative + "\\" + c.name;
    // Folders are only descended into and never listed themselves, so an empty folder leaves no
    // trace in the result.
    if (c.isDirectory) {
      if (!ListFilesBelow(dir, path, files, error)) return false;
    } else {
      files->push_back(path);
    }
  }
  return true;
}

bool WriteDigestFile(const std::string& file, std::string* error) {
  Md5Context ctx;
  uint8_t digest[16];
  if (!Md5File(file, &ctx, digest)) return Fail(error, file + ": cannot compute its digest");
  std::string hex;
  DigestToHex(digest, &hex);
  auto out = Create(file + ".md5");
  // The digest alone: installations compare the whole text of the file with it.
  if (!out || !WriteAll(out.get(), 0, hex.data(), hex.size())) return Fail(error, file + ".md5: cannot write");
  return true;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::string bytes;
  std::vector<std::string> lines;
  // An unreadable file gives the same empty result as one without text; callers treat both as "no
  // list".
  if (!ReadWholeFile(path, &bytes)) return lines;
  // A UTF-8 byte-order mark would otherwise become part of the first line, and so of the first map
  // name or item path.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string ResourceListText(const std::vector<std::string>& lines) {
  // This is the two-byte mark that ResourceList skips when it reads the item. Each character
  // follows low byte first.
  std::string out = "\xFF\xFE";
  for (const std::string& line : lines) {
    const std::u16string wide = platform::Utf8ToUtf16(line + "\r\n");
    for (char16_t c : wide) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
  }
  return out;
}

// All offsets are settled before anything is written, because the header and the enciphered table
// both contain them. served may be null when only the file is wanted; otherwise it receives the
// blocks for the table bundle.
bool MakeServedPackage(const std::string& source, const std::string& target, const std::string& localPath,
                       ServedPackage* served, std::string* error) {
  Collector prompts;
  CPK cpk;
  if (!cpk.Open(source, CPK::Access::kReadOnly)) {
    return Fail(error, source + ": not a package (" + (cpk.fault().empty() ? prompts.messages_ : cpk.fault()) + ")");
  }
  const CPKHeader& src = cpk.header();
  // Two orders are in use from here on: live keeps the table order for the entries, byOffset the
  // file order for the records. newOffset, indexed by the source table's index, joins them.
  std::vector<int> live;
  for (uint32_t i = 0; i < src.usedCount; ++i) {
    if (IsLiveEntry(cpk.entry(static_cast<int>(i)))) live.push_back(static_cast<int>(i));
  }
  // Records keep the order they have in the source, so that neighbours stay neighbours.
  std::vector<int> byOffset = live;
  std::sort(byOffset.begin(), byOffset.end(),
            [&cpk](int a, int b) { return cpk.entry(a).offset < cpk.entry(b).offset; });
  std::vector<uint32_t> newOffset(src.capacity, 0);
  uint64_t position = kVirtualDataStart;
  for (int i : byOffset) {
    // Records are packed without gaps: one of 100 + 20 bytes at 144 puts the next at 264. The cast
    // may cut a huge position, but the 64-bit sum is tested below before any of these offsets is
    // used.
    newOffset[static_cast<size_t>(i)] = static_cast<uint32_t>(position);
    position += static_cast<uint64_t>(cpk.entry(i).storedSize) + cpk.entry(i).tailSize;
  }
  // The table never shrinks and has at least one unused entry: 64 live entries in a source
  // capacity of 64 give 65.
  const uint32_t capacity = std::max<uint32_t>(src.capacity, static_cast<uint32_t>(live.size()) + 1);
  const uint64_t tableBytes = static_cast<uint64_t>(capacity) * kCpkEntrySize;
  // The 16 bytes are the table's MD5, which ends the file. The limit comes from the 32-bit offset
  // fields.
  if (position + tableBytes + 16 > 0xFFFFFFFFull) return Fail(error, source + ": too large to be served");

  CPKHeader h;
  // Fields not assigned below must be zero, since the whole header is enciphered and hashed.
  std::memset(&h, 0, sizeof h);
  h.magic = kCpkMagic;
  h.version = kCpkVersion;
  h.tableOffset = static_cast<uint32_t>(position);
  h.reserved12 = kCpkHeaderSize;
  h.reserved24 = kCpkHeaderSize;
  h.liveCount = static_cast<uint32_t>(live.size());
  h.usedCount = static_cast<uint32_t>(live.size());
  h.capacity = capacity;
  h.endOffset = static_cast<uint32_t>(position + tableBytes + 16);
  h.appendOffset = kVirtualDataStart;

  PackageCipher cipher;
  // Entries past the used ones stay as plain zeros and are not enciphered. The digest covers them
  // too, so whoever holds only the used entries must append zeros up to the capacity before
  // comparing it.
  std::vector<uint8_t> table(static_cast<size_t>(tableBytes), 0);
  uint8_t plain[kCpkEntrySize];
  for (size_t n = 0; n < live.size(); ++n) {
    CPKEntry e = cpk.entry(live[n]);
    e.offset = newOffset[static_cast<size_t>(live[n])];
    // The entry describes a record of which nothing is present yet. Its sizes are carried over
    // unchanged because the record's bytes are copied as they are.
    e.presentSize = 0;
    e.remoteOffset = 0;
    e.reserved = 0;
    StoreCPKEntry(e, plain);
    cipher.Encipher(plain, sizeof plain, &table[n * kCpkEntrySize], kCpkEntrySize);
  }
  uint8_t tableDigest[16];
  Md5Of(table.data(), table.size(), tableDigest);
  // Takes the header by value, since it is needed in two variants. The MD5 is taken after
  // enciphering and placed right behind the header, so it can be checked without deciphering.
  auto headerBlock = [&cipher](CPKHeader header) {
    std::vector<uint8_t> block(kVirtualDataStart);
    StoreCPKHeader(header, block.data());
    cipher.Encipher(block.data(), kCpkHeaderSize, block.data(), kCpkHeaderSize);
    Md5Of(block.data(), kCpkHeaderSize, block.data() + kCpkHeaderSize);
    return block;
  };
  const std::vector<uint8_t> servedHeader = headerBlock(h);

  auto out = Create(target);
  if (!out) return Fail(error, target + ": cannot create");
  if (!WriteAll(out.get(), 0, servedHeader.data(), servedHeader.size())) return Fail(error, target + ": cannot write");
  std::vector<uint8_t> record;
  for (int i : byOffset) {
    const CPKEntry& e = cpk.entry(i);
    // Stored data and tail are copied as one raw piece, without decoding, so the digest at the
    // record's end still fits.
    record.resize(static_cast<size_t>(e.storedSize) + e.tailSize);
    size_t got = 0;
    if (!cpk.file()->ReadAt(e.offset, record.data(), record.size(), &got) || got != record.size()) {
      return Fail(error, source + ": cannot read a record");
    }
    if (!WriteAll(out.get(), newOffset[static_cast<size_t>(i)], record.data(), record.size())) {
      return Fail(error, target + ": cannot write");
    }
  }
  if (!WriteAll(out.get(), h.tableOffset, table.data(), table.size()) ||
      !WriteAll(out.get(), h.tableOffset + table.size(), tableDigest, 16)) {
    return Fail(error, target + ": cannot write");
  }
  if (served) {
    // The local variant differs from the served header only in where the table lies. That changes
    // the enciphered bytes and their MD5, so the block is made anew.
    CPKHeader local = h;
    local.tableOffset = kVirtualTable;
    served->localPath = localPath;
    served->size = h.endOffset;
    served->capacity = capacity;
    served->used = h.usedCount;
    served->headerBlock = headerBlock(local);
    // Only the used entries travel in the bundle: with 10 used of 64, the block holds 10 entries
    // and the 16-byte digest of all 64.
    served->tableBlock.assign(table.begin(), table.begin() + static_cast<size_t>(h.usedCount) * kCpkEntrySize);
    served->tableBlock.insert(served->tableBlock.end(), tableDigest, tableDigest + 16);
  }
  return true;
}

bool WriteTableBundle(const std::string& path, const std::vector<ServedPackage>& packages, std::string* error) {
  // A count, then one 120-byte row per package, then the blocks. Offsets in the rows count from
  // the start of the file: with two packages the first header block lies at 4 + 2 * 120 = 244, and
  // its table block at 244 + 144 = 388.
  std::vector<uint8_t> bytes(4 + packages.size() * 120, 0);
  PutU32(bytes.data(), static_cast<uint32_t>(packages.size()));
  for (size_t i = 0; i < packages.size(); ++i) {
    const ServedPackage& p = packages[i];
    // The path field has 52 bytes, and 51 characters at most leave a zero to end it.
    if (p.localPath.size() >= 52) return Fail(error, p.localPath + ": the path is too long for the table bundle");
    uint8_t* r = bytes.data() + 4 + i * 120;
    std::memcpy(r, p.localPath.data(), p.localPath.size());
    PutU32(r + 52, p.size);
    PutU32(r + 56, static_cast<uint32_t>(p.headerBlock.size()));
    PutU32(r + 60, static_cast<uint32_t>(p.tableBlock.size()));
    PutU32(r + 64, p.capacity);
    PutU32(r + 68, p.used);
    // The size before the insert is the offset at which the block will start, so each offset must
    // be stored before its block is appended.
    PutU32(r + 72, static_cast<uint32_t>(bytes.size()));
    bytes.insert(bytes.end(), p.headerBlock.begin(), p.headerBlock.end());
    r = bytes.data() + 4 + i * 120;  // the insert may have moved the bytes
    PutU32(r + 76, static_cast<uint32_t>(bytes.size()));
    bytes.insert(bytes.end(), p.tableBlock.begin(), p.tableBlock.end());
    // Tested after each package, so offsets that no longer fit 32 bits end the call before
    // anything reaches the disk.
    if (bytes.size() > 0xFFFFFFFFull) return Fail(error, path + ": the table bundle would be too large");
  }
  auto out = Create(path);
  if (!out || !WriteAll(out.get(), 0, bytes.data(), bytes.size())) return Fail(error, path + ": cannot write");
  return true;
}

// Works in a fixed order: lists into the staged system package, then the served packages, the
// table bundle, and the client patch. report may be null.
bool PrepareServerTree(const std::string& releaseDir, const std::string& outDir, const ServerTreeOptions& options,
                       ServerTreeReport* report, std::string* error) {
  std::string why;
  // The version becomes a single folder level between outDir and the package paths.
  if (options.version.empty() || options.version.find_first_of("\\/") != std::string::npos) {
    return Fail(error, "the version must be one folder name");
  }
  std::string client = options.client;
  // Later steps split this path at backslashes only, so "client/client.cpk" must become
  // "client\client.cpk" first.
  std::replace(client.begin(), client.end(), '/', '\\');
  if (client.empty() || client.back() == '\\') return Fail(error, "the client bundle needs a file name");
  std::vector<std::string> files;
  if (!ListFilesBelow(releaseDir, "", &files, error)) return false;
  std::vector<std::string> packages, others, maps;
  std::string system;
  for (const std::string& f : files) {
    if (StartsWithNoCase(f, "data\\") && EndsWithNoCase(f, ".cpk")) {
      packages.push_back(f);
      if (platform::AsciiEqualNoCase(f, "data\\system.cpk")) system = f;
      // 9 is the length of "data\map\". Only packages directly in that folder name a map:
      // "data\map\a01.cpk" has 16 characters, and 16 - 9 - 4 = 3 leaves "a01". Packages in deeper
      // folders are served but name none.
      if (StartsWithNoCase(f, "data\\map\\") && f.find('\\', 9) == std::string::npos) {
        maps.push_back(f.substr(9, f.size() - 9 - 4));
      }
    } else {
      others.push_back(f);
    }
  }
  if (packages.empty()) return Fail(error, releaseDir + ": no packages under data");
  const std::string staging = platform::JoinPath(outDir, ".staging");
  // A run that fails leaves its staging folder behind; clearing it here keeps old files out of
  // this run's results.
  DeleteTree(staging);
  platform::MakeDirectories(staging);

  // The resource lists go into (a copy of) the system package.
  std::vector<std::string> mapOrder = maps;
  std::string systemSource;
  if (!system.empty()) {
    systemSource = platform::JoinPath(staging, "system.cpk");
    // The lists are added to a copy so that the release tree stays unchanged.
    if (!platform::GetEnv()->CopyFile(platform::JoinPath(releaseDir, system), systemSource)) {
      return Fail(error, system + ": cannot copy");
    }
    if (!options.reslistDir.empty()) {
      const std::vector<std::string> listed = ReadLines(platform::JoinPath(options.reslistDir, "maplist.txt"));
      if (listed.empty()) return Fail(error, options.reslistDir + ": maplist.txt is missing or empty");
      // The given list replaces the names found in the release, in both order and content: a map
      // package not listed is still served but gets no resource list.
      mapOrder.clear();
      for (const std::string& line : listed) {
        size_t start = 0;
        // A line may hold several names, and empty ones are skipped: "a,,b" gives a and b. When no
        // comma is left, start moves past the line's size and ends the loop.
        while (start <= line.size()) {
          size_t end = line.find(',', start);
          if (end == std::string::npos) end = line.size();
          if (end > start) mapOrder.push_back(line.substr(start, end - start));
          start = end + 1;
        }
      }
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    std::vector<std::string> mapRows;
    for (const std::string& m : mapOrder) mapRows.push_back(m);
    lists.emplace_back("maplist", mapRows);
    for (const std::string& m : mapOrder) {
      std::vector<std::string> rows;
      if (!options.reslistDir.empty()) rows = ReadLines(platform::JoinPath(options.reslistDir, m + ".txt"));
      // A list must hold a row; a map without its own needs nothing but its list.
      if (rows.empty()) rows.push_back("data\\reslist\\" + m + ".csv");
      lists.emplace_back(m, rows);
    }
    packageops::Options add;
    for (const auto& list : lists) {
      std::string reason;
      // The name becomes both a staging file name and part of an item path, so a separator in it
      // would lead to another folder.
      if (list.first.find_first_of("\\/") != std::string::npos || !engine::IsSafeItemPath(list.first, &reason)) {
        return Fail(error, list.first + ": not a usable map name");
      }
      const std::string file = platform::JoinPath(staging, list.first + ".csv");
      auto out = Create(file);
      const std::string text = ResourceListText(list.second);
      if (!out || !WriteAll(out.get(), 0, text.data(), text.size())) return Fail(error, file + ": cannot write");
      // Closes the file, and with it the write access, before AddFile reads it by name.
      out.reset();
      if (!packageops::AddFile(systemSource, file, "data\\reslist\\" + list.first + ".csv", add, error)) return false;
    }
  } else if (!maps.empty()) {
    return Fail(error, releaseDir + ": map packages need data\\system.cpk for their resource lists");
  }

  std::vector<ServedPackage> bundled;
  for (const std::string& p : packages) {
    // The system package comes from staging, because only that copy contains the resource lists.
    const std::string source = p == system ? systemSource : platform::JoinPath(releaseDir, p);
    const std::string relative = options.version + "\\" + p;
    ServedPackage served;
    if (!MakeServedPackage(source, platform::JoinPath(outDir, relative), p, &served, error)) return false;
    if (report) {
      report->packages.push_back(relative);
      report->bytes += served.size;
    }
    // Map packages are served but kept out of the table bundle. The move empties served, so its
    // size is added to the report before.
    if (!StartsWithNoCase(p, "data\\map\\")) {
      if (report) report->bundled.push_back(p);
      bundled.push_back(std::move(served));
    }
  }
  const size_t cut = client.find_last_of('\\');
  // A client path without a folder puts the tables straight into outDir; "client\client.cpk" puts
  // them into outDir\client.
  const std::string clientDir = cut == std::string::npos ? std::string() : client.substr(0, cut);
  const std::string tables =
      clientDir.empty() ? platform::JoinPath(outDir, "cpkTables.tb") : platform::JoinPath(platform::JoinPath(outDir, clientDir), "cpkTables.tb");
  if (!WriteTableBundle(tables, bundled, error) || !WriteDigestFile(tables, error)) return false;

  // The client bundle: a patch from nothing to every file that is not a served package.
  const std::string empty = platform::JoinPath(staging, "empty");
  // MakePatch compares whole folders, so the files that are not packages are gathered in a tree of
  // their own; the release tree would bring the packages along.
  const std::string clientTree = platform::JoinPath(staging, "client");
  platform::MakeDirectories(empty);
  platform::MakeDirectories(clientTree);
  for (const std::string& f : others) {
    const std::string to = platform::JoinPath(clientTree, f);
    const size_t slash = to.find_last_of("\\/");
    if (slash != std::string::npos) platform::MakeDirectories(to.substr(0, slash));
    if (!platform::GetEnv()->CopyFile(platform::JoinPath(releaseDir, f), to)) return Fail(error, f + ": cannot copy");
  }
  const std::string clientPath = platform::JoinPath(outDir, client);
  if (!clientDir.empty()) platform::MakeDirectories(platform::JoinPath(outDir, clientDir));
  packageops::PatchReport patchReport;
  if (!packageops::MakePatch(empty, clientTree, clientPath, packageops::Options(), &patchReport, error)) return false;
  if (!WriteDigestFile(clientPath, error)) return false;
  DeleteTree(staging);
  platform::GetEnv()->RemoveDirectory(staging);
  // Set only on success. The other report fields are appended to while packages are made, so a
  // failed run can leave them partly filled, and a reused report keeps its earlier entries.
  if (report) report->maps = mapOrder;
  return true;
}

}  // namespace streaming
