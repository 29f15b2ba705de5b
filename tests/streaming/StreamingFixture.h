// A package server for the streaming tests: a release tree of generated files made into packages,
// their served forms, and the fault-injecting server serving them under a version prefix.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/StreamingHooks.h"
#include "package/PackageOps.h"
#include "platform/Text.h"
#include "streaming/NetFSChannel.h"
#include "streaming/NetFSMgr.h"
#include "streaming/ServerTree.h"
#include "streaming/VDPK.h"
#include "tests/streaming/StreamingTestUtil.h"
#include "tests/support/TestSupport.h"

namespace streaming_test {

// Pairs the exact bytes the server sends with the ServedPackage record that MakeServedPackage
// filled in; tests use the record to build table bundles. The server's route points into bytes, so
// an entry must stay at its address while the server runs.
struct ServedFile {
  std::string bytes;
  streaming::ServedPackage served;
};

class StreamingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    streaming::NetFSMgr::Instance().ResetForTesting();
    streaming::NetFSChannel::ResetForTesting();
    engine::SetStreamingRateLimit(0xFFFFFFFFu);
    streaming::SetVersionPrefix("v1");
    streaming::SetGameRoot(dir_.Path("game"));
    platform::MakeDirectories(dir_.Path("game"));
    server_ = std::make_unique<testing_support::FaultHttpServer>();
  }
  void TearDown() override {
    // The server has to go first. Its routes point into served_, which is declared after server_
    // and would therefore be destroyed before it if this were left to the destructor.
    server_.reset();
    streaming::CloseAllSharedForTesting();
    streaming::NetFSMgr::Instance().ResetForTesting();
    streaming::NetFSChannel::ResetForTesting();
    engine::ResetStreamingHooksForTesting();
    streaming::SetGameRoot("");
    streaming::SetVersionPrefix("");
  }

  // Makes a package from files (item path -> content) and serves it as relative (e.g.
  // "data\\model.cpk") under the prefix, misbehaving as plan says.
  ServedFile& Serve(const std::string& relative, const std::map<std::string, std::string>& files,
                    std::function<Misbehave(int, const RangeAsked&)> plan = nullptr, bool store = false) {
    // The three names made from served_.size() agree, because served_ grows only at the end: the
    // first call uses release-0, pkg-0 and served-0, the second release-1 and so on.
    const std::string tree = dir_.Path("release-" + std::to_string(served_.size()));
    for (const auto& f : files) {
      std::string native = f.first;
      const std::string path = platform::JoinPath(tree, native);
      const size_t cut = path.find_last_of("\\/");
      platform::MakeDirectories(path.substr(0, cut));
      testing_support::WriteFileBytes(path, f.second);
    }
    const std::string cpk = dir_.Path("pkg-" + std::to_string(served_.size()) + ".cpk");
    std::string error;
    packageops::Options options;
    options.store = store;
    // EXPECT instead of ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(packageops::CreatePackage(cpk, tree, options, &error)) << error;
    const std::string target = dir_.Path("served-" + std::to_string(served_.size()) + ".cpk");
    auto file = std::make_unique<ServedFile>();
    EXPECT_TRUE(streaming::MakeServedPackage(cpk, target, relative, &file->served, &error)) << error;
    file->bytes = testing_support::ReadFileBytes(target);
    std::string url = "/v1/" + relative;
    std::replace(url.begin(), url.end(), '\\', '/');
    ServeObject(*server_, url, &file->bytes, plan);
    // Moving the pointer leaves the ServedFile where it is, so the address given to ServeObject
    // stays valid, also when the vector grows.
    served_.push_back(std::move(file));
    return *served_.back();
  }

  void Connect() { ASSERT_TRUE(streaming::NetFSMgr::Instance().Init("127.0.0.1", server_->port())); }

  std::string Game(const std::string& relative) { return dir_.Path("game/" + relative); }

  // The whole content of an item read through the package.
  static std::string ReadWhole(streaming::VDPK& pk, const std::string& path) {
    streaming::VDPKItem* item = pk.OpenItem(path);
    // A failed open (null) and an unknown name (the NotFound marker) both become a text that a
    // comparison with the expected content reports.
    if (item == nullptr || item == streaming::VDPK::NotFound()) return "<missing>";
    std::string out(item->fullSize, '\0');
    // Asks for ten bytes more than the item holds. The buffer has room for fullSize bytes, so this
    // relies on ReadItem stopping at the item's end.
    const uint32_t n = pk.ReadItem(&out[0], item->fullSize + 10, item);
    out.resize(n);
    pk.CloseItem(item);
    return out;
  }

  // Fetches every absent record, directories included (what the background workers do).
  static void FetchRest(streaming::VDPK& pk) {
    const uint32_t used = pk.shared()->header.usedCount;
    for (uint32_t i = 0; i < used; ++i) {
      // Works on a copy of the entry. A record counts as present once presentSize equals
      // storedSize plus tailSize, and such records are skipped.
      const CPKEntry e = pk.shared()->table[i];
      if (!IsLiveEntry(e) || e.presentSize == e.storedSize + e.tailSize) continue;
      std::vector<uint8_t> buffer(e.storedSize + e.tailSize);
      EXPECT_TRUE(pk.FetchRecord(static_cast<int>(i), buffer.data()));
    }
  }

  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::FaultHttpServer> server_;
  std::vector<std::unique_ptr<ServedFile>> served_;
};

// Text that compresses, of a given size.
inline std::string Compressible(size_t n, uint32_t seed) {
  // The same size and seed give the same text. Words are six letters long with their space, so for
  // n = 4000 the loop stops at 667 words, 4002 characters, and the resize cuts two.
  std::string s;
  const std::string words[] = {"grass ", "stone ", "river ", "torch ", "guard "};
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 5];
  }
  s.resize(n);
  return s;
}

}  // namespace streaming_test
