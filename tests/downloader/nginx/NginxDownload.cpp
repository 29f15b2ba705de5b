// End-to-end downloads of a 1 GiB file from a real nginx on 127.0.0.1 (started by the CTest
// fixture of tests/downloader/tests.cmake, which names its folder in LAUNCHER_NGINX_DIR): whole,
// then after cuts at random points and a stop in the middle, each time resumed by range and
// checked by MD5.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "downloader/HttpSocket.h"
#include "engine/Notifications.h"
#include "package/FileUtil.h"
#include "tests/downloader/DownloaderTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using downloader::HttpSocket;

constexpr int64_t kSize = int64_t(1) << 30;

class NginxDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("LAUNCHER_NGINX_DIR");
    ASSERT_TRUE(dir && *dir) << "LAUNCHER_NGINX_DIR is not set (run through CTest)";
    std::string base = dir;
    // Under Wine the folder is a Unix path; drive Z: is the root of the Unix file system.
    if (testing_support::OnWine() && base[0] == '/') base = "Z:" + base;
    std::string port = testing_support::ReadFileBytes(base + "/port");
    std::string md5 = testing_support::ReadFileBytes(base + "/big.md5");
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    ASSERT_FALSE(port.empty());
    ASSERT_GE(md5.size(), 32u);
    url_ = "http://127.0.0.1:" + port + "/big.bin";
    md5_ = md5.substr(0, 32);
    ASSERT_TRUE(platform::MakeDirectories(root_.Path("launcher/download")));
  }

  std::string LocalPath() { return root_.Path("launcher/download/big.bin"); }

  uint64_t LocalSize() {
    uint64_t size = 0;
    auto file = platform::GetEnv()->OpenFile(LocalPath(), platform::kRead, platform::kShareRead | platform::kShareWrite,
                                             platform::Disposition::kOpenExisting);
    if (file) file->Size(&size);
    return size;
  }

  std::string LocalMd5() {
    Md5Context ctx;
    uint8_t digest[16];
    if (!Md5File(LocalPath(), &ctx, digest)) return "no digest";
    std::string hex;
    DigestToHex(digest, &hex);
    return hex;
  }

  void CutAt(uint64_t length) {
    auto file = platform::GetEnv()->OpenFile(LocalPath(), platform::kWrite, platform::kShareRead,
                                             platform::Disposition::kOpenExisting);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Seek(length));
    ASSERT_TRUE(file->SetEnd());
  }

  // One job to its end; returns the first log line (the request text).
  std::string Download() {
    HttpSocket::Options options;
    options.rootDirectory = root_.path();
    HttpSocket job(options);
    notifier_.Clear();
    job.SetNotifyWindow(&notifier_);
    job.StartDownload(url_, true);
    job.Wait();
    EXPECT_TRUE(job.succeeded());
    const auto events = notifier_.events();
    return events.empty() ? std::string() : events[0].text;
  }

  downloader_test::TestTable table_;
  testing_support::TempDir root_;
  testing_support::RecordingNotifier notifier_;
  std::string url_;
  std::string md5_;
};

TEST_F(NginxDownload, WholeFileThenCutAndResumedByRange) {
  EXPECT_EQ(Download().find("Range:"), std::string::npos);
  ASSERT_EQ(LocalSize(), static_cast<uint64_t>(kSize));
  ASSERT_EQ(LocalMd5(), md5_);

  const unsigned seed = std::random_device()();
  std::mt19937_64 random(seed);
  SCOPED_TRACE("cut seed " + std::to_string(seed));
  // Random cuts, plus the ends: one byte short, and nothing missing (nginx answers 416).
  std::vector<uint64_t> cuts;
  for (int i = 0; i < 3; ++i) cuts.push_back(1 + random() % (kSize - 1));
  cuts.push_back(kSize - 1);
  cuts.push_back(kSize);
  for (uint64_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    CutAt(cut);
    const std::string request = Download();
    EXPECT_NE(request.find("\r\nRange: bytes=" + std::to_string(cut) + "-\r\n"), std::string::npos);
    ASSERT_EQ(LocalSize(), static_cast<uint64_t>(kSize));
    ASSERT_EQ(LocalMd5(), md5_);
  }
}

TEST_F(NginxDownload, StoppedInTheMiddleAndResumedByAnotherJob) {
  const unsigned seed = std::random_device()();
  const uint64_t stopAt = (std::mt19937_64(seed)() % (kSize / 2)) + kSize / 8;
  SCOPED_TRACE("stop seed " + std::to_string(seed));
  {
    HttpSocket::Options options;
    options.rootDirectory = root_.path();
    HttpSocket job(options);
    job.SetNotifyWindow(&notifier_);
    job.StartDownload(url_, true);
    downloader_test::WaitUntil(
        [&] {
          const auto events = notifier_.events();
          for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->message == engine::kWmLauncherProgressPos) return it->wparam >= stopAt;
          }
          return false;
        },
        120000);
    job.RequestStop();
    job.Wait();
  }
  const uint64_t partial = LocalSize();
  ASSERT_GT(partial, 0u);
  if (partial < static_cast<uint64_t>(kSize)) {
    EXPECT_NE(Download().find("\r\nRange: bytes=" + std::to_string(partial) + "-\r\n"), std::string::npos);
  }
  ASSERT_EQ(LocalSize(), static_cast<uint64_t>(kSize));
  ASSERT_EQ(LocalMd5(), md5_);
}

}  // namespace
