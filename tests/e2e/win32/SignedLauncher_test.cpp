// launcher.exe itself, under Wine against nginx, with a publisher key in its settings: it takes a
// signed release and refuses a document whose signature was tampered with, leaving the
// installation as it was.
#include <cstdlib>

#include "package/SignedDocument.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/support/SignedSample.h"

namespace e2e {
namespace {

class SignedLauncherE2eTest : public UpdateE2eTest {
 protected:
  int RunLauncher(std::string* output) {
    // The launcher reports to its standard output instead of showing windows and ends with its run.
    _putenv("LAUNCHER_CONSOLE=1");
    testing_support::WriteFileBytes(RootPath("launcher.exe"), testing_support::ReadFileBytes(Program("launcher")));
    ChildProcess launcher;
    EXPECT_TRUE(launcher.Start(RootPath("launcher.exe"), {}, root_));
    const int status = launcher.Wait(kRunTimeoutMs);
    *output = launcher.output();
    return status;
  }
};

TEST_F(SignedLauncherE2eTest, TakesASignedReleaseAndRefusesATamperedSignature) {
  SecretKey key;
  ASSERT_TRUE(GenerateKeyPair(&key));
  UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(1);
  sample.extraSettings = testing_support::PublisherKeysSetting(PublicKeyText(key.publicKey()));
  Publish(sample);
  std::map<std::string, std::string> signedFiles = files_;
  testing_support::SignSampleFiles(&signedFiles, sample_, url_, key, 7, testing_support::NowSeconds() + 3600);
  std::string signature = signedFiles["patchinfo.ini.sig"];
  signature[kSignatureHeaderBytes + 9] ^= 0x01;
  testing_support::WriteFileBytes(platform::JoinPath(www_, "patchinfo.ini"), signedFiles["patchinfo.ini"]);
  testing_support::WriteFileBytes(platform::JoinPath(www_, "patchinfo.ini.sig"), signature);

  const ItemMap before = Installed();
  std::string output;
  RunLauncher(&output);
  EXPECT_NE(output.find("does not match it: the document or its signature was altered"), std::string::npos) << output;
  EXPECT_EQ(output.find("patches/1.cpk"), std::string::npos) << output;
  EXPECT_EQ(Setting("LocalGame"), "1.0");
  EXPECT_EQ(Setting("ReleaseCounter"), "");
  EXPECT_EQ(testing_support::DescribeDifferences(before, Installed()), "");

  testing_support::WriteFileBytes(platform::JoinPath(www_, "patchinfo.ini.sig"), signedFiles["patchinfo.ini.sig"]);
  EXPECT_EQ(RunLauncher(&output), 0) << output;
  EXPECT_EQ(Setting("LocalGame"), "1.1") << output;
  EXPECT_EQ(Setting("ReleaseCounter"), "7");
  EXPECT_EQ(Differences(), "");
}

}  // namespace
}  // namespace e2e
