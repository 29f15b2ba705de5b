// A virtual package's header and table come from disk (left by an earlier run, or damaged) and,
// on creation, from the package server. Opens arbitrary local packages and reads every item that
// is present: a header or table that does not add up must be refused with a message, never read
// past a buffer or the file. The reader is stopped, so absent items are not fetched.
//
// Input: the plain header (128 bytes), then the plain table entries (40 bytes each) and record
// bytes; the header and entries are enciphered here so that mutations reach the fields.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package/CPK.h"
#include "package/PackageCipher.h"
#include "platform/Prompter.h"
#include "streaming/NetFSMgr.h"
#include "streaming/VDPK.h"

namespace {

class AnswerContinue : public platform::Prompter {
 public:
  platform::Answer Ask(const platform::Prompt& prompt) override {
    if (prompt.buttons == platform::Buttons::kYesNo) return platform::Answer::kYes;
    return platform::DeclineAnswer(prompt.buttons);
  }
};

struct Setup {
  std::string game;
  Setup() {
    char pattern[] = "/tmp/vdpk-fuzz-XXXXXX";
    game = mkdtemp(pattern);
    mkdir((game + "/data").c_str(), 0700);
    static AnswerContinue prompter;
    platform::SetPrompter(&prompter);
    streaming::NetFSMgr::Instance().Stop();
  }
};

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < kCpkHeaderSize) return 0;
  CPKHeader h;
  LoadCPKHeader(data, &h);
  // Tables are as large as the input makes them; a claim of more is a short read.
  if (h.capacity > 4096) return 0;
  const size_t entries = (size - kCpkHeaderSize) / kCpkEntrySize;
  PackageCipher cipher;
  std::vector<uint8_t> package(kCpkHeaderSize + 16, 0);
  std::memcpy(package.data(), data, kCpkHeaderSize);
  cipher.Encipher(package.data(), kCpkHeaderSize, package.data(), kCpkHeaderSize);
  std::vector<uint8_t> table;
  for (size_t i = 0; i < entries; ++i) {
    uint8_t e[kCpkEntrySize];
    std::memcpy(e, data + kCpkHeaderSize + i * kCpkEntrySize, kCpkEntrySize);
    cipher.Encipher(e, sizeof e, e, sizeof e);
    table.insert(table.end(), e, e + sizeof e);
  }
  // The records: the input again behind header and digest, so that offsets find bytes.
  package.insert(package.end(), data, data + size);
  if (h.tableOffset != streaming::kVirtualTable) {
    const size_t at = h.tableOffset;
    if (at < (1u << 20) && !table.empty()) {
      if (package.size() < at + table.size()) package.resize(at + table.size(), 0);
      std::memcpy(package.data() + at, table.data(), table.size());
    }
  }
  Write(setup.game + "/data/f.cpk", package);
  Write(setup.game + "/data/f.cpk.tb", table);
  streaming::SetGameRoot(setup.game);
  streaming::SetVersionPrefix("v");
  streaming::VDPK pk;
  if (pk.Open("data\\f.cpk")) {
    const uint32_t used = pk.shared()->header.usedCount;
    for (uint32_t i = 0; i < used && i < 64; ++i) {
      const CPKEntry e = pk.shared()->table[i];
      if (!IsFileEntry(e) || e.presentSize != e.storedSize + e.tailSize) continue;
      streaming::VDPKItem* item = pk.OpenItemAt(static_cast<int>(i));
      if (item == streaming::VDPK::NotFound() || item == nullptr) continue;
      uint8_t sink[4096];
      while (pk.ReadItem(sink, sizeof sink, item) > 0) {
      }
      pk.CloseItem(item);
    }
    pk.IsComplete();
    pk.MissingBytes();
    pk.IsDirectoryComplete("");
    pk.Close();
  }
  return 0;
}
