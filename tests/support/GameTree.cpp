/*
 * Turns a map of paths to contents into package files and folder trees, and reads such trees back
 * into a map of the same form. For an installation, each path is cut at its first package
 * component: the part behind it goes through AddItems into that package, and a path without one
 * becomes a plain file or folder. Reading walks the folders, opens the packages it meets and puts
 * each package's own path in front of its item paths. The expected result is computed purely on
 * maps, so comparing needs no disk access.
 */
#include "tests/support/GameTree.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <algorithm>
#include <memory>

#include "package/CPK.h"
#include "package/FileUtil.h"
#include "platform/Env.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace testing_support {

namespace {

// Empty components are dropped, so a trailing backslash leaves no trace: "data\a.cpk\" gives
// "data" and "a.cpk". Callers that must tell a directory from a file look at the last character of
// the original path instead.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The index runs one past the end so that the last component is pushed by the same branch as the
  // others.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The size test asks for more than the extension itself, so a component that is just ".cpk" is no
// package.
bool IsPackageName(const std::string& component) {
  return component.size() > 4 && platform::AsciiLower(component.substr(component.size() - 4)) == ".cpk";
}

// Index of the first component that names a package, or -1.
int PackageComponent(const std::vector<std::string>& parts) {
  // The last component is left out: a package counts only when something lies inside it.
  // "data\a.cpk\x.txt" gives 1, while "data\a.cpk" alone gives -1 and is handled as a plain path.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (IsPackageName(parts[i])) return static_cast<int>(i);
  }
  return -1;
}

// Joins the half-open range from..to; an empty range gives an empty string.
std::string Join(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (!out.empty()) out += '\\';
    out += parts[i];
  }
  return out;
}

// Walks down from key 0, the package root, using the key returned for each directory as the parent
// of the next. A count of 0 returns the root itself, which is how items without a directory are
// placed. -1 means the failure has already been reported.
int64_t EnsureDirectories(CPK* cpk, const std::vector<std::string>& parts, size_t count) {
  int64_t parent = 0;
  for (size_t i = 0; i < count; ++i) {
    parent = cpk->AddDirectory(parts[i], static_cast<uint32_t>(parent));
    if (parent < 0) {
      ADD_FAILURE() << "cannot add directory " << parts[i];
      return -1;
    }
  }
  return parent;
}

// An empty result means "store it uncompressed", whether the library failed or there was nothing
// to compress.
std::string Compress(const std::string& data) {
  static bool ready = (lzo_init() == LZO_E_OK);
  if (!ready || data.empty()) return std::string();
  // Room for data that grows under LZO1X-1: 1600 input bytes reserve 1600 + 100 + 67 = 1767. The
  // string is cut to the real length afterwards.
  std::string out(data.size() + data.size() / 16 + 64 + 3, '\0');
  std::unique_ptr<unsigned char[]> work(new unsigned char[LZO1X_1_MEM_COMPRESS]);
  lzo_uint outLength = out.size();
  if (lzo1x_1_compress(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       reinterpret_cast<unsigned char*>(&out[0]), &outLength, work.get()) != LZO_E_OK) {
    return std::string();
  }
  out.resize(outLength);
  return out;
}

// Each item goes through AddItem, WriteRecord and CompleteAdd in that order, all inside one batch.
// The function returns void because the ASSERT macros need that; they leave only this function, so
// the caller still reaches its Close.
void AddItems(CPK* cpk, const ItemMap& items, bool compress, uint64_t windowedFrom) {
  cpk->BeginBatch();
  for (const auto& item : items) {
    const std::vector<std::string> parts = Split(item.first);
    if (parts.empty()) continue;
    if (item.first.back() == '\\') {
      EnsureDirectories(cpk, parts, parts.size());
      continue;
    }
    const int64_t parent = EnsureDirectories(cpk, parts, parts.size() - 1);
    if (parent < 0) return;
    const std::string& content = item.second;
    std::string stored = content;
    CPKEntry entry{};
    entry.flags = CPK_ITEM_USED;
    entry.method = CPK_METHOD_STORED;
    if (compress) {
      std::string packed = Compress(content);
      // Compression is kept only when it really saves bytes; otherwise the entry stays a stored
      // one.
      if (!packed.empty() && packed.size() < content.size()) {
        stored = packed;
        entry.method = CPK_METHOD_LZO;
      }
    }
    // Compressed items never get the windowed flag. With windowedFrom 65536, a stored item of
    // exactly 65536 bytes is flagged and one of 65535 is not.
    if (entry.method == CPK_METHOD_STORED && windowedFrom != 0 && content.size() >= windowedFrom) {
      entry.flags |= CPK_ITEM_WINDOWED;
    }
    const std::string& name = parts.back();
    entry.storedSize = static_cast<uint32_t>(stored.size());
    entry.fullSize = static_cast<uint32_t>(content.size());
    entry.tailSize = static_cast<uint32_t>(name.size()) + kCpkTailExtra;
    // The record is the stored bytes, the name, 42 zero bytes and a 16-byte MD5. For 100 stored
    // bytes named "a.txt" that makes 100 + 5 + 42 + 16 = 163. The digest covers the bytes as
    // stored, so for a compressed item it is not the MD5 of the content.
    std::string record = stored + name + std::string(2 + 40, '\0');
    Md5Context md5;
    uint8_t digest[16];
    Md5Buffer(stored.data(), stored.size(), &md5, digest);
    record.append(reinterpret_cast<const char*>(digest), 16);
    const int j = cpk->AddItem(name, static_cast<uint32_t>(parent), entry);
    ASSERT_GE(j, 0) << item.first;
    ASSERT_TRUE(cpk->WriteRecord(j, 0, record.data(), record.size())) << item.first;
    ASSERT_TRUE(cpk->CompleteAdd(j)) << item.first;
  }
  ASSERT_TRUE(cpk->EndBatch());
}

std::string ReadItem(CPK* cpk, int index) {
  std::string content;
  CPKFP* fp = cpk->OpenFP(index, 0, false);
  if (!fp) {
    ADD_FAILURE() << "cannot open item " << index << " of " << cpk->path();
    return content;
  }
  // Copied out because it is still needed after fp has been closed.
  const uint32_t fullSize = fp->fullSize;
  if (fp->compressed || fp->available >= fullSize) {
    content.assign(reinterpret_cast<const char*>(fp->output), fullSize);
    cpk->CloseFP(fp);
    return content;
  }
  // Here only part of the item is in view, so it is read window by window, each opened at the
  // offset reached so far. With 100000 bytes and 65536 available, the second open starts at 65536
  // and takes 34464. A failed reopen ends the loop and shows up in the size check below.
  while (fp) {
    const uint32_t n = std::min<uint32_t>(fp->available, fullSize - static_cast<uint32_t>(content.size()));
    content.append(reinterpret_cast<const char*>(fp->output), n);
    cpk->CloseFP(fp);
    fp = content.size() < fullSize ? cpk->OpenFP(index, static_cast<uint32_t>(content.size()), false) : nullptr;
  }
  if (content.size() != fullSize) ADD_FAILURE() << "short item " << index << " of " << cpk->path();
  return content;
}

void ReadPackage(const std::string& diskPath, const std::string& prefix, ItemMap* out) {
  CPK cpk;
  if (!cpk.Open(diskPath, CPK::Access::kReadOnly)) {
    ADD_FAILURE() << "cannot open package " << diskPath << ": " << cpk.fault();
    return;
  }
  // Directories still to be listed, starting with the root key 0. An explicit stack replaces
  // recursion; the visiting order does not matter because the result is a sorted map.
  std::vector<uint32_t> pending{0};
  while (!pending.empty()) {
    const uint32_t key = pending.back();
    pending.pop_back();
    for (uint32_t dir : cpk.ListDirectories(key)) {
      std::string path;
      if (!cpk.GetFullPath(dir, &path)) { ADD_FAILURE() << "bad directory in " << diskPath; continue; }
      (*out)[prefix + "\\" + path + "\\"] = std::string();
      pending.push_back(dir);
    }
    for (uint32_t file : cpk.ListFiles(key)) {
      std::string path;
      if (!cpk.GetFullPath(file, &path)) { ADD_FAILURE() << "bad item in " << diskPath; continue; }
      (*out)[prefix + "\\" + path] = ReadItem(&cpk, cpk.FindIndex(file));
    }
  }
}

void ReadFolder(const std::string& root, const std::string& relative, const std::vector<std::string>& skip,
                ItemMap* out) {
  platform::Env* env = platform::GetEnv();
  std::vector<platform::DirEntry> entries;
  const std::string folder = relative.empty() ? root : platform::JoinPath(root, relative);
  // A folder that cannot be listed adds nothing and raises no failure, so a missing root reads as
  // an empty installation.
  if (!env->ListDirectory(folder, &entries)) return;
  for (const auto& e : entries) {
    const std::string rel = relative.empty() ? e.name : relative + "\\" + e.name;
    // The skip list applies to the top level only; a folder of the same name deeper down is still
    // read.
    if (relative.empty()) {
      bool skipped = false;
      for (const auto& s : skip) skipped = skipped || platform::AsciiEqualNoCase(s, e.name);
      if (skipped) continue;
    }
    const std::string full = platform::JoinPath(root, rel);
    if (e.isDirectory) {
      ReadFolder(root, rel, skip, out);
    } else if (IsPackageName(e.name)) {
      ReadPackage(full, rel, out);
    } else {
      (*out)[rel] = ReadFileBytes(full);
    }
  }
}

}  // namespace

void WritePackage(const std::string& path, const ItemMap& items, bool compress, uint64_t windowedFrom) {
  CPK cpk;
  // Removes what an earlier call may have left; the result is ignored because usually there is no
  // such file.
  platform::GetEnv()->DeleteFile(path);
  ASSERT_TRUE(cpk.Create(path)) << path;
  AddItems(&cpk, items, compress, windowedFrom);
  cpk.Close();
}

void WriteInstallation(const std::string& root, const ItemMap& items, bool compress) {
  // Items are grouped by package first, so that each package is opened once and filled in one
  // batch. "data\a.cpk\x\y.txt" is filed under "data\a.cpk" as "x\y.txt".
  std::map<std::string, ItemMap> packages;
  for (const auto& item : items) {
    const std::vector<std::string> parts = Split(item.first);
    const int p = PackageComponent(parts);
    const std::string full = platform::JoinPath(root, item.first);
    if (p < 0) {
      if (item.first.back() == '\\') {
        platform::MakeDirectories(full);
      } else {
        platform::MakeDirectories(platform::JoinPath(root, Join(parts, 0, parts.size() - 1)));
        WriteFileBytes(full, item.second);
      }
      continue;
    }
    std::string inner = Join(parts, static_cast<size_t>(p) + 1, parts.size());
    // Split lost the trailing backslash, and AddItems needs it to recognise a directory.
    if (item.first.back() == '\\') inner += '\\';
    packages[Join(parts, 0, static_cast<size_t>(p) + 1)][inner] = item.second;
  }
  for (const auto& package : packages) {
    const std::vector<std::string> parts = Split(package.first);
    if (parts.size() > 1) platform::MakeDirectories(platform::JoinPath(root, Join(parts, 0, parts.size() - 1)));
    CPK cpk;
    const std::string full = platform::JoinPath(root, package.first);
    const bool exists = platform::GetEnv()->GetPathKind(full) == platform::PathKind::kFile;
    ASSERT_TRUE(exists ? cpk.Open(full) : cpk.Create(full)) << full;
    AddItems(&cpk, package.second, compress, 0);
    cpk.Close();
  }
}

ItemMap ReadInstallation(const std::string& root, const std::vector<std::string>& skip) {
  ItemMap out;
  ReadFolder(root, std::string(), skip, &out);
  return out;
}

ItemMap ExpectedInstallation(const ItemMap& base, const std::vector<ItemMap>& patches) {
  ItemMap out = base;
  for (const auto& patch : patches) {
    for (const auto& item : patch) out[item.first] = item.second;
  }
  // Collected in a separate map so that the loop over out does not walk into entries it has just
  // added.
  ItemMap directories;
  for (const auto& item : out) {
    const std::vector<std::string> parts = Split(item.first);
    const int p = PackageComponent(parts);
    if (p < 0) continue;
    // A directory item must list itself as well, hence the extra step. "data\a.cpk\x\y.txt" has 4
    // parts with the package at 1, so i is 3 and yields "data\a.cpk\x\"; an item directly in the
    // package yields nothing.
    const size_t last = item.first.back() == '\\' ? parts.size() + 1 : parts.size();
    for (size_t i = static_cast<size_t>(p) + 2; i < last; ++i) directories[Join(parts, 0, i) + "\\"] = std::string();
  }
  for (auto& d : directories) out[d.first] = std::string();
  // Plain directories are not part of the comparison.
  for (auto it = out.begin(); it != out.end();) {
    // ReadFolder reports no plain directories, so they are removed here too. A bare "data\a.cpk\"
    // also goes, since a package is not listed as an item of its own.
    const std::vector<std::string> parts = Split(it->first);
    if (it->first.back() == '\\' && PackageComponent(parts) < 0) it = out.erase(it);
    else { if (it->first.back() == '\\') it->second.clear(); ++it; }
  }
  return out;
}

std::string DescribeDifferences(const ItemMap& expected, const ItemMap& actual, size_t limit) {
  std::string out;
  size_t lines = 0;
  auto add = [&](const std::string& line) {
    // Counts every difference but prints only the first ones: 25 differences with a limit of 20
    // give 20 lines and a closing "5 more".
    if (lines++ < limit) out += line + "\n";
  };
  for (const auto& e : expected) {
    auto it = actual.find(e.first);
    if (it == actual.end()) add("missing: " + e.first);
    else if (it->second != e.second) add("differs: " + e.first + " (" + std::to_string(it->second.size()) +
                                         " bytes, expected " + std::to_string(e.second.size()) + ")");
  }
  for (const auto& a : actual) {
    if (!expected.count(a.first)) add("unexpected: " + a.first);
  }
  if (lines > limit) out += std::to_string(lines - limit) + " more\n";
  return out;
}

}  // namespace testing_support
