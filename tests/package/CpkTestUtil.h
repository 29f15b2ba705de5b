// Helpers of the package tests: items written through CPK as cpktool writes them, the plain
// header and table of a package file (to forge hostile packages), a string table for the prompt
// texts, and Env wrappers that count or fail the writes of package files.
#pragma once

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package/CPK.h"
#include "package/FileUtil.h"
#include "package/PackageCipher.h"
#include "platform/Env.h"
#include "text/var_container.h"
#include "tests/support/TestSupport.h"

namespace cpk_test {

inline std::string Lzo(const std::string& data) {
  EnsureLzoReady();
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  std::string out(data.size() + data.size() / 16 + 64 + 3, '\0');
  lzo_uint length = out.size();
  EXPECT_EQ(lzo1x_1_compress(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                             reinterpret_cast<uint8_t*>(&out[0]), &length, work.data()),
            LZO_E_OK);
  out.resize(length);
  return out;
}

// Text that LZO1X-1 shrinks well.
inline std::string Text(size_t n, uint32_t seed) {
  static const char* kWords[] = {"monster ", "skill ", "level ", "map\r\n", "npc ", "quest ", "item=", "7 "};
  const std::string noise = testing_support::RandomBytes(n + 1, seed);
  std::string out;
  for (size_t i = 0; out.size() < n; ++i) out += kWords[static_cast<uint8_t>(noise[i % noise.size()]) % 8];
  out.resize(n);
  return out;
}

inline std::string Digest(const std::string& bytes) {
  Md5Context ctx;
  uint8_t d[16];
  Md5Buffer(bytes.data(), bytes.size(), &ctx, d);
  return std::string(reinterpret_cast<const char*>(d), 16);
}

// The key of the directory holding itemPath, adding the chain one component at a time.
inline uint32_t EnsureParent(CPK* cpk, const std::string& itemPath) {
  uint32_t parent = 0;
  size_t start = 0;
  for (size_t i = 0; i < itemPath.size(); ++i) {
    if (itemPath[i] != '\\') continue;
    const int64_t key = cpk->AddDirectory(itemPath.substr(start, i - start), parent);
    EXPECT_GE(key, 0) << itemPath;
    parent = static_cast<uint32_t>(key);
    start = i + 1;
  }
  return parent;
}

// Adds a file item whose record is `data` as given (compressed by the caller for LZO), with the
// name tail and digest every writer produces. Returns the entry index or -1.
inline int AddItemBytes(CPK* cpk, const std::string& itemPath, const std::string& stored, uint32_t fullSize,
                        uint16_t method, uint16_t extraFlags = 0) {
  const uint32_t parent = EnsureParent(cpk, itemPath);
  const size_t slash = itemPath.rfind('\\');
  const std::string name = slash == std::string::npos ? itemPath : itemPath.substr(slash + 1);
  CPKEntry source;
  std::memset(&source, 0, sizeof source);
  source.flags = static_cast<uint16_t>(CPK_ITEM_USED | extraFlags);
  source.method = method;
  source.storedSize = static_cast<uint32_t>(stored.size());
  source.fullSize = fullSize;
  source.tailSize = static_cast<uint32_t>(name.size()) + kCpkTailExtra;
  const int j = cpk->AddItem(itemPath, parent, source);
  if (j < 0) return -1;
  std::string record = stored + name + std::string(42, '\0') + Digest(stored);
  EXPECT_TRUE(cpk->WriteRecord(j, 0, record.data(), record.size()));
  EXPECT_TRUE(cpk->CompleteAdd(j));
  return j;
}

inline int AddStored(CPK* cpk, const std::string& itemPath, const std::string& data, uint16_t extraFlags = 0) {
  return AddItemBytes(cpk, itemPath, data, static_cast<uint32_t>(data.size()), CPK_METHOD_STORED, extraFlags);
}

inline int AddCompressed(CPK* cpk, const std::string& itemPath, const std::string& data) {
  return AddItemBytes(cpk, itemPath, Lzo(data), static_cast<uint32_t>(data.size()), CPK_METHOD_LZO);
}

// The content of an item (decompressed, windows joined), or "<none>" when it does not open.
inline std::string ReadItem(CPK* cpk, const std::string& itemPath) {
  const int index = cpk->FindIndex(PathKey(itemPath));
  if (index < 0) return "<none>";
  const CPKEntry e = cpk->entry(index);
  std::string out;
  do {
    CPKFP* fp = cpk->OpenFP(index, static_cast<uint32_t>(out.size()), false);
    if (!fp) return "<none>";
    if (fp->compressed) {
      out.assign(reinterpret_cast<const char*>(fp->output), e.fullSize);
      cpk->CloseFP(fp);
      break;
    }
    const size_t n = std::min<size_t>(e.fullSize - out.size(), fp->available);
    out.append(reinterpret_cast<const char*>(fp->output), n);
    cpk->CloseFP(fp);
  } while (out.size() < e.fullSize);
  return out;
}

// Header and table of a package file, deciphered, for tests that forge packages.
struct PlainPackage {
  CPKHeader header;
  std::vector<CPKEntry> table;
};

inline PlainPackage ReadPlain(const std::string& path, const std::string& keyHex = PackageKeyHex()) {
  const std::string bytes = testing_support::ReadFileBytes(path);
  PlainPackage p;
  PackageCipher cipher(keyHex);
  uint8_t block[kCpkHeaderSize];
  std::memcpy(block, bytes.data(), kCpkHeaderSize);
  EXPECT_TRUE(cipher.Decipher(block, sizeof block, block, sizeof block));
  LoadCPKHeader(block, &p.header);
  for (uint32_t i = 0; i < p.header.capacity; ++i) {
    uint8_t e[kCpkEntrySize];
    std::memcpy(e, bytes.data() + p.header.tableOffset + i * kCpkEntrySize, kCpkEntrySize);
    EXPECT_TRUE(cipher.Decipher(e, sizeof e, e, sizeof e));
    CPKEntry entry;
    LoadCPKEntry(e, &entry);
    p.table.push_back(entry);
  }
  return p;
}

// Writes header and table back, each entry enciphered on its own; the table goes to tableAt
// (UINT64_MAX: the header's tableOffset).
inline void WritePlain(const std::string& path, const PlainPackage& p, uint64_t tableAt = UINT64_MAX) {
  std::string bytes = testing_support::ReadFileBytes(path);
  PackageCipher cipher(PackageKeyHex());
  uint8_t block[kCpkHeaderSize];
  StoreCPKHeader(p.header, block);
  ASSERT_TRUE(cipher.Encipher(block, sizeof block, block, sizeof block));
  bytes.replace(0, kCpkHeaderSize, reinterpret_cast<const char*>(block), kCpkHeaderSize);
  std::string table;
  for (const CPKEntry& entry : p.table) {
    uint8_t e[kCpkEntrySize];
    StoreCPKEntry(entry, e);
    ASSERT_TRUE(cipher.Encipher(e, sizeof e, e, sizeof e));
    table.append(reinterpret_cast<const char*>(e), kCpkEntrySize);
  }
  const size_t at = static_cast<size_t>(tableAt == UINT64_MAX ? p.header.tableOffset : tableAt);
  if (at <= bytes.size()) bytes.replace(at, std::min(table.size(), bytes.size() - at), table);
  testing_support::WriteFileBytes(path, bytes);
}

using testing_support::ScopedEnv;
using testing_support::ScopedTable;

// Records the writes to files whose path ends in ".cpk", and fails those that `fail` picks.
class WriteWatchEnv : public platform::EnvWrapper {
 public:
  struct Write {
    uint64_t offset;
    size_t size;
  };
  WriteWatchEnv() : EnvWrapper(platform::GetEnv()) {}
  std::vector<Write> writes;
  std::function<bool(uint64_t offset, size_t size)> fail;  // true: this write fails (nothing written)
  bool mapFails = false;

  std::unique_ptr<platform::File> OpenFile(const std::string& p, unsigned a, unsigned s, platform::Disposition d,
                                           unsigned f) override {
    auto file = target()->OpenFile(p, a, s, d, f);
    if (!file || p.size() < 4 || p.compare(p.size() - 4, 4, ".cpk") != 0) return file;
    return std::unique_ptr<platform::File>(new Watched(std::move(file), this));
  }

 private:
  class Watched : public platform::FileWrapper {
   public:
    Watched(std::unique_ptr<platform::File> f, WriteWatchEnv* env) : FileWrapper(std::move(f)), env_(env) {}
    bool Write(const void* b, size_t n, size_t* put) override {
      uint64_t at = 0;
      target()->Tell(&at);
      return Record(at, n, put) && target()->Write(b, n, put);
    }
    bool WriteAt(uint64_t o, const void* b, size_t n, size_t* put) override {
      return Record(o, n, put) && target()->WriteAt(o, b, n, put);
    }
    std::unique_ptr<platform::FileMapping> MapReadOnly() override {
      if (env_->mapFails) return nullptr;
      return target()->MapReadOnly();
    }

   private:
    bool Record(uint64_t offset, size_t n, size_t* put) {
      env_->writes.push_back({offset, n});
      if (env_->fail && env_->fail(offset, n)) {
        if (put) *put = 0;
        return false;
      }
      return true;
    }
    WriteWatchEnv* env_;
  };
};

}  // namespace cpk_test
