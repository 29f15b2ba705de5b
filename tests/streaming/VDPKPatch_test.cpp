// Patches merged into virtual packages while their contents are still on the server.
#include <gtest/gtest.h>

#include "engine/PatchApply.h"
#include "package/PackageOps.h"
#include "platform/Env.h"
#include "tests/streaming/StreamingFixture.h"
#include "tests/support/GameTree.h"

using streaming::VDPK;
using streaming_test::Compressible;
using testing_support::RandomBytes;

namespace {

class VDPKPatchTest : public streaming_test::StreamingFixture {
 protected:
  void SetUp() override {
    StreamingFixture::SetUp();
    previousDirectory_ = platform::GetEnv()->CurrentDirectory();
    // The fixture's folder may be named relative to the current directory (as under Wine), which
    // is about to change: the game root is named in full.
    const std::string game = Game("");
    const bool absolute = game.size() > 1 && (game[0] == '/' || game[0] == '\\' || game[1] == ':');
    root_ = absolute ? game : platform::JoinPath(previousDirectory_, game);
    streaming::SetGameRoot(root_);
    // Patch items are relative to the game root, as the engine runs them.
    platform::GetEnv()->SetCurrentDirectory(root_);
  }
  void TearDown() override {
    platform::GetEnv()->SetCurrentDirectory(previousDirectory_);
    StreamingFixture::TearDown();
  }

  bool Apply(const testing_support::ItemMap& items) {
    const std::string patch = dir_.Path("patch" + std::to_string(++patches_) + ".cpk");
    testing_support::WritePatch(patch, items, true);
    engine::PatchContext context;
    context.packagesComplete = false;
    context.journalPath = platform::JoinPath(root_, "launcher/patch.journal");
    platform::MakeDirectories(platform::JoinPath(root_, "launcher"));
    engine::PatchApplier applier(context);
    return applier.Merge(patch);
  }

  std::string previousDirectory_, root_;
  int patches_ = 0;
};

std::map<std::string, std::string> ModelFiles() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 20; ++i) {
    files["data\\model\\set" + std::to_string(i % 4) + "\\m" + std::to_string(i) + ".bin"] =
        (i % 2) ? RandomBytes(800 + 53 * i, 40 + i) : Compressible(2500 + 71 * i, 40 + i);
  }
  return files;
}

}  // namespace

TEST_F(VDPKPatchTest, PatchGoesIntoTheVirtualPackageAndTheRestStillArrives) {
  auto files = ModelFiles();
  Serve("data\\model.cpk", files);
  Connect();
  VDPK engineCopy;  // the engine keeps its packages open through the run
  ASSERT_TRUE(engineCopy.Open("data\\model.cpk"));
  const std::string replaced = "data\\model\\set0\\m0.bin";
  const std::string added = "data\\model\\extra\\deep\\new.bin";
  files[replaced] = RandomBytes(4321, 900);
  files[added] = Compressible(7000, 901);
  ASSERT_TRUE(Apply({{"data\\model.cpk\\" + replaced, files[replaced]}, {"data\\model.cpk\\" + added, files[added]}}));
  const size_t asked = server_->requests().size();
  EXPECT_TRUE(engineCopy.IsItemPresent(replaced));
  EXPECT_TRUE(engineCopy.IsItemPresent(added));
  EXPECT_TRUE(files[replaced] == ReadWhole(engineCopy, replaced));
  EXPECT_TRUE(files[added] == ReadWhole(engineCopy, added));
  EXPECT_EQ(asked, server_->requests().size()) << "a patched item was fetched from the server";

  // What the patch wrote is on disk item by item: a kill now loses none of it.
  engineCopy.Close();
  streaming::CloseAllSharedForTesting();
  VDPK reopened;
  ASSERT_TRUE(reopened.Open("data\\model.cpk"));
  for (const auto& f : files) EXPECT_TRUE(f.second == ReadWhole(reopened, f.first)) << f.first;
  FetchRest(reopened);
  ASSERT_TRUE(reopened.IsComplete());
  EXPECT_EQ(0u, reopened.MissingBytes());
  ASSERT_TRUE(reopened.Finalize());
  reopened.Close();
  // An ordinary package with the patched items, every record sound.
  std::vector<std::string> faults;
  std::string error;
  ASSERT_TRUE(packageops::VerifyPackage(platform::JoinPath(root_, "data/model.cpk"), packageops::Options(), &faults, &error)) << error;
  EXPECT_TRUE(faults.empty()) << faults.front();
  const auto installed = testing_support::ReadInstallation(root_, {"launcher"});
  for (const auto& f : files) {
    auto it = installed.find("data\\model.cpk\\" + f.first);
    ASSERT_NE(it, installed.end()) << f.first;
    EXPECT_TRUE(f.second == it->second) << f.first;
  }
}

TEST_F(VDPKPatchTest, ReplacingAnAbsentItemKeepsThePackageReadable) {
  auto files = ModelFiles();
  Serve("data\\model.cpk", files);
  Connect();
  VDPK pk;
  ASSERT_TRUE(pk.Open("data\\model.cpk"));
  // An item that was never fetched: its record on the server is no longer wanted.
  const std::string replaced = "data\\model\\set3\\m19.bin";
  const uint64_t missing = pk.MissingBytes();
  files[replaced] = "short";
  ASSERT_TRUE(Apply({{"data\\model.cpk\\" + replaced, files[replaced]}}));
  EXPECT_LT(pk.MissingBytes(), missing);
  pk.Close();
  streaming::CloseAllSharedForTesting();
  VDPK again;
  ASSERT_TRUE(again.Open("data\\model.cpk"));
  FetchRest(again);
  for (const auto& f : files) EXPECT_TRUE(f.second == ReadWhole(again, f.first)) << f.first;
  EXPECT_TRUE(again.IsComplete());
  EXPECT_TRUE(again.Finalize());
}
