// Signed patch information documents: the checks of a downloaded document and its signature, and
// the update run with and without publisher keys.
#include <gtest/gtest.h>

#include "engine/Notifications.h"
#include "engine/Process.h"
#include "engine/PublisherTrust.h"
#include "package/DocumentSigning.h"
#include "package/Sha256.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "text/var_container.h"
#include "tests/support/FaultHttpServer.h"
#include "tests/support/SignedSample.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::FaultHttpServer;
using testing_support::RecordingNotifier;
using testing_support::TempDir;

// Holds one fixed document and a fresh key pair. The trusted list contains just the key that
// signs, so a refusal from Check comes from the counter, the expiry or the time, not from an
// unknown signer.
class CheckSignedDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no check works with a key that
    // was never made.
    ASSERT_TRUE(GenerateKeyPair(&key_));
    testing_support::WriteFileBytes(dir_.Path("patchinfo.ini"), document_);
  }
  // Checks the document against a signature with this counter and expiry at time now.
  bool Check(uint64_t counter, uint64_t expires, uint64_t now, uint64_t last, std::string* problem) {
    // The signature file is rewritten by each call while the document stays as SetUp wrote it. The
    // signature is computed over document_, the same bytes that lie on disk.
    testing_support::WriteFileBytes(dir_.Path("patchinfo.ini.sig"),
                                    testing_support::SignatureFor(document_, key_, counter, expires));
    return engine::CheckSignedDocument(dir_.Path("patchinfo.ini"), dir_.Path("patchinfo.ini.sig"),
                                       SignedKind::kPatchInfo, {key_.publicKey()}, now, last, nullptr, problem);
  }
  TempDir dir_;
  SecretKey key_;
  const std::string document_ = "[version]\nlatest_game=2\n";
};

// The expiry must lie strictly after now: 1000 passes at 999 and fails at 1000. The counter may
// equal the last accepted one but not fall below it: 10 passes against 9 and 10, and fails against
// 11.
TEST_F(CheckSignedDocumentTest, ExpiryAndCounterBoundaries) {
  std::string problem;
  EXPECT_TRUE(Check(10, 1000, 999, 9, &problem)) << problem;
  EXPECT_TRUE(Check(10, 1000, 999, 10, &problem)) << problem;  // the same release again
  EXPECT_FALSE(Check(10, 1000, 1000, 0, &problem));             // expired at that very second
  // 1000 seconds after the epoch are 16 minutes and 40 seconds, hence 00:16:40.
  EXPECT_NE(problem.find("expired at 1970-01-01 00:16:40 UTC"), std::string::npos) << problem;
  // Back at time 999 the expiry is no obstacle, so the counter alone causes this refusal.
  EXPECT_FALSE(Check(10, 1000, 999, 11, &problem));
  EXPECT_NE(problem.find("release counter 10, lower than 11 already accepted"), std::string::npos) << problem;
  // A missing or cut signature file.
  testing_support::WriteFileBytes(dir_.Path("patchinfo.ini.sig"), "not a signature");
  EXPECT_FALSE(engine::CheckSignedDocument(dir_.Path("patchinfo.ini"), dir_.Path("patchinfo.ini.sig"),
                                           SignedKind::kPatchInfo, {key_.publicKey()}, 1, 0, nullptr, &problem));
  EXPECT_NE(problem.find("not a signature"), std::string::npos) << problem;
}

// Covers the three helpers around the signature check: reading keys, keeping the highest accepted
// counter, and deriving the signature's address.
TEST(PublisherTrustTest, SettingsAndAddresses) {
  TempDir dir;
  const std::string settings = dir.Path("launcher.ini");
  SecretKey a, b;
  ASSERT_TRUE(GenerateKeyPair(&a));
  ASSERT_TRUE(GenerateKeyPair(&b));
  std::vector<PublicKey> keys;
  std::string problem;
  testing_support::WriteFileBytes(settings, "[Launcher]\r\nLocalGame=1\r\n");
  // A settings file without the key entry is a success with an empty list. False is kept for an
  // entry that is present but unreadable, so callers must look at both the result and the list.
  EXPECT_TRUE(engine::ReadPublisherKeys(settings, &keys, &problem));
  EXPECT_TRUE(keys.empty());
  // The separator is a semicolon followed by a blank, so the blank must not become part of the
  // second key.
  testing_support::WriteFileBytes(settings, "[Launcher]\r\nPublisherKeys=" + PublicKeyText(a.publicKey()) + "; " +
                                                PublicKeyText(b.publicKey()) + "\r\n");
  EXPECT_TRUE(engine::ReadPublisherKeys(settings, &keys, &problem));
  EXPECT_EQ(keys.size(), 2u);
  // A typing error never turns signatures off.
  testing_support::WriteFileBytes(settings, "[Launcher]\r\nPublisherKeys=" + PublicKeyText(a.publicKey()).substr(1) + "\r\n");
  // Dropping the first character leaves the key one character short. True with an empty list would
  // look just like a launcher without keys.
  EXPECT_FALSE(engine::ReadPublisherKeys(settings, &keys, &problem));
  EXPECT_NE(problem.find("not a public key"), std::string::npos) << problem;

  // The accepted counter only grows.
  EXPECT_EQ(engine::ReadReleaseCounter(settings), 0u);
  // This is 2^64 - 1, the largest counter. It must survive being stored as decimal text, which a
  // signed or narrower conversion on the way would spoil.
  EXPECT_TRUE(engine::RecordReleaseCounter(settings, 18446744073709551615ull));
  EXPECT_EQ(engine::ReadReleaseCounter(settings), 18446744073709551615ull);
  // Recording a lower counter still reports success, but the stored text keeps the higher value.
  EXPECT_TRUE(engine::RecordReleaseCounter(settings, 3));
  EXPECT_EQ(platform::ReadProfileString(settings, "Launcher", "ReleaseCounter"), "18446744073709551615");

  // The suffix goes at the end of the path, before a query, and each address of a comma-separated
  // list gets its own.
  const std::pair<const char*, const char*> addresses[] = {
      {"http://a/patchinfo.ini", "http://a/patchinfo.ini.sig"},
      {"http://a/p.ini?x=1", "http://a/p.ini.sig?x=1"},
      {"http://a/p.ini,http://b/q/p.ini", "http://a/p.ini.sig,http://b/q/p.ini.sig"},
  };
  for (const auto& a : addresses) EXPECT_EQ(engine::SignatureAddress(a.first), a.second);
}

using testing_support::SampleTable;

// Runs a whole update against a local server. Serve must come before Run; a test may replace
// single routes between the two, and files_ still holds what was first served, for comparison.
class SignedRunTest : public ::testing::Test {
 protected:
  void Serve(testing_support::UpdateSample sample, bool sign) {
    ASSERT_TRUE(GenerateKeyPair(&key_));
    // The setting has to be added before the copy into sample_, because the installation is
    // written from that copy.
    if (sign) sample.extraSettings += testing_support::PublisherKeysSetting(PublicKeyText(key_.publicKey()));
    sample_ = sample;
    files_ = testing_support::SampleServerFiles(sample_, server_.Url(""), scratch_.path());
    if (sign) {
      // Signing changes files_ in place, so it has to happen before the loop that hands the files
      // to the server. Counter 42 is the value the tests later look for in the settings and the
      // log.
      testing_support::SignSampleFiles(&files_, sample_, server_.Url(""), key_, 42,
                                       testing_support::NowSeconds() + 3600);
    }
    for (const auto& f : files_) server_.RouteFile("/" + f.first, f.second);
    testing_support::WriteSampleInstallation(sample_, root_.path(), server_.Url(""));
  }
  engine::RunOutcome Run() {
    engine::Process process(root_.path());
    // With a single attempt, a refused download ends the run instead of being tried again.
    process.SetDownloadAttemptLimit(1);
    EXPECT_TRUE(process.Connect(&notifier_));
    process.RunUpdate();
    // The process object dies with this function, so its error text is copied for the tests'
    // failure messages.
    lastError_ = process.lastError();
    return process.outcome();
  }
  // Keeps the log events whose lparam equals kind. The tests use kind 2 to find the line about the
  // signature.
  std::vector<std::string> Logs(int32_t kind) {
    std::vector<std::string> texts;
    for (const auto& e : notifier_.events()) {
      if (e.message == engine::kWmLauncherLog && e.lparam == kind) texts.push_back(e.text);
    }
    return texts;
  }
  // Reads the file on disk, so it shows what the run really stored. An entry that was never
  // written comes back as an empty string.
  std::string Setting(const std::string& key) {
    return platform::ReadProfileString(root_.Path("launcher/launcher.ini"), "Launcher", key);
  }

  SampleTable table_;
  TempDir root_, scratch_;
  FaultHttpServer server_;
  SecretKey key_;
  testing_support::UpdateSample sample_;
  std::map<std::string, std::string> files_;
  RecordingNotifier notifier_;
  std::string lastError_;
};

TEST_F(SignedRunTest, SignedDocumentIsVerifiedAndItsCounterRecorded) {
  Serve(testing_support::ThreePatchSample(5), true);
  ASSERT_EQ(Run(), engine::RunOutcome::kFinished) << lastError_;
  EXPECT_EQ(Setting("LocalGame"), "2.0");
  EXPECT_EQ(Setting("ReleaseCounter"), "42");
  // One request means that the signature is fetched once for the run, not once per patch of the
  // three-patch sample.
  EXPECT_EQ(server_.requests("/patchinfo.ini.sig").size(), 1u);
  ASSERT_EQ(Logs(2).size(), 1u);
  EXPECT_NE(Logs(2)[0].find("good publisher signature (release counter 42"), std::string::npos) << Logs(2)[0];
  EXPECT_EQ(testing_support::DescribeDifferences(testing_support::SampleExpected(sample_),
                                                 testing_support::ReadInstallation(root_.path(), {"launcher"})),
            "");
}

// Without publisher keys the update reaches the same version, but no signature is requested and no
// counter is stored.
TEST_F(SignedRunTest, UnsignedDeploymentRunsAsBeforeAndSaysSoOnce) {
  Serve(testing_support::ThreePatchSample(5), false);
  ASSERT_EQ(Run(), engine::RunOutcome::kFinished) << lastError_;
  EXPECT_EQ(Setting("LocalGame"), "2.0");
  EXPECT_EQ(Logs(2).size(), 1u);
  EXPECT_NE(Logs(2)[0].find("not signed"), std::string::npos);
  EXPECT_TRUE(server_.requests("/patchinfo.ini.sig").empty());
  EXPECT_EQ(Setting("ReleaseCounter"), "");
}

TEST_F(SignedRunTest, PatchLongerThanStatedIsRefusedAtTheHeader) {
  testing_support::UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(1);
  // The signed document is made here with the true patch size. The route replaced afterwards sends
  // 1 MiB more, so document and download disagree while the signature stays good.
  Serve(sample, true);
  // Endless data: the server offers more than the signed size, with a matching length header.
  server_.RouteFile("/patches/1.cpk", files_["patches/1.cpk"] + std::string(1 << 20, 'x'));
  ASSERT_EQ(Run(), engine::RunOutcome::kFailed);
  // files_ still holds the unextended patch, so its size is the limit that the message has to
  // name.
  EXPECT_NE(lastError_.find(platform::StringPrintf("where at most %zu are expected", files_["patches/1.cpk"].size())),
            std::string::npos)
      << lastError_;
  // Nothing of the body was kept.
  EXPECT_TRUE(testing_support::ReadFileIfPresent(root_.Path("launcher/download/1.cpk")).empty());
  EXPECT_EQ(Setting("LocalGame"), "1.0");
}

TEST_F(SignedRunTest, SignedDocumentWithoutSha256IsRefusedBeforeAnyPatchIsFetched) {
  testing_support::UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(1);
  // Serve provides the keys, the installation and the patch. The document and its signature are
  // then both replaced, as the first signature would not fit the new text.
  Serve(sample, true);
  // Signed, but in the old form (MD5 only).
  const std::string old = testing_support::SamplePatchInfo(sample_, server_.Url(""), {testing_support::Md5Hex(files_["patches/1.cpk"])});
  server_.RouteFile("/patchinfo.ini", old);
  // A matching signature with a counter of 50 and a minute left passes the signature checks, so
  // the refusal must come from what the document lacks.
  server_.RouteFile("/patchinfo.ini.sig", testing_support::SignatureFor(old, key_, 50, testing_support::NowSeconds() + 60));
  ASSERT_EQ(Run(), engine::RunOutcome::kFailed);
  EXPECT_NE(lastError_.find("gives no SHA-256 and size"), std::string::npos) << lastError_;
  // The patch itself is served and could be fetched; the absence of a request proves that the
  // refusal came first.
  EXPECT_TRUE(server_.requests("/patches/1.cpk").empty());
}

}  // namespace
