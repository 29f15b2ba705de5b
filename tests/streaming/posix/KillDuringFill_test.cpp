// A process killed (SIGKILL) while its workers fill a virtual package: the files it leaves open
// again, every record they call present is right, and the records fetched after the last table
// save are fetched again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "streaming/FetchManager.h"
#include "tests/streaming/StreamingFixture.h"

using testing_support::RandomBytes;
using testing_support::ReadFileBytes;

namespace {

class KillTest : public streaming_test::StreamingFixture {};

}  // namespace

TEST_F(KillTest, APackageKilledWhileFillingReopensConsistentAndFillsUp) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 1500; ++i) {
    files["data\\model\\d" + std::to_string(i % 20) + "\\f" + std::to_string(i) + ".bin"] =
        RandomBytes(8000 + (i * 37) % 8000, 1000 + i);
  }
  Serve("data\\model.cpk", files);
  Connect();
  {
    streaming::VDPK made;
    ASSERT_TRUE(made.Open("data\\model.cpk"));  // the local copy, before the fill
  }
  streaming::CloseAllSharedForTesting();
  const std::string table = Game("data/model.cpk.tb");
  const std::string fresh = ReadFileBytes(table);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The filling process: slow enough (4 MB/s) to be killed in the middle.
    engine::SetStreamingRateLimit(4000000);
    streaming::VDPK model;
    if (!model.Open("data\\model.cpk")) _exit(2);
    streaming::FetchManager manager;
    if (!manager.Start("127.0.0.1", server_->port())) _exit(3);
    manager.EnqueueDirectory("data", &model, streaming::kClassBase);
    for (;;) platform::GetEnv()->SleepMs(1000);
  }
  // Killed a little after the first table save.
  bool saved = false;
  for (int i = 0; i < 3000 && !saved; ++i) {
    platform::GetEnv()->SleepMs(10);
    saved = ReadFileBytes(table) != fresh;
  }
  platform::GetEnv()->SleepMs(700);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(WIFSIGNALED(status));

  streaming::VDPK model;
  ASSERT_TRUE(model.Open("data\\model.cpk"));
  size_t present = 0;
  for (const auto& f : files) present += model.IsItemPresent(f.first) ? 1 : 0;
  EXPECT_GT(present, 0u);
  EXPECT_LT(present, files.size());
  // What the table calls present reads back right, from the disk alone.
  const size_t requests = server_->requests().size();
  for (const auto& f : files) {
    if (model.IsItemPresent(f.first)) EXPECT_EQ(f.second, ReadWhole(model, f.first)) << f.first;
  }
  EXPECT_EQ(requests, server_->requests().size());
  // The rest comes from the server, appended behind what the header knew of.
  FetchRest(model);
  for (const auto& f : files) EXPECT_EQ(f.second, ReadWhole(model, f.first)) << f.first;
  ASSERT_TRUE(model.Finalize());
  ASSERT_TRUE(model.Close());
  std::vector<std::string> faults;
  std::string error;
  ASSERT_TRUE(packageops::VerifyPackage(Game("data/model.cpk"), packageops::Options(), &faults, &error)) << error;
  EXPECT_TRUE(faults.empty());
}
