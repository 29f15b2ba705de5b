// Signed updates end to end: an installation that trusts a publisher key takes a signed release
// from nginx, and refuses each attack of a hostile mirror or network path with its own message,
// writing nothing outside its download folder and leaving the installation as it was.
#include <functional>
#include <sstream>

#include <algorithm>
#include <cstdio>

#include "package/Sha256.h"
#include "platform/Text.h"
#include "package/SignedDocument.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/support/FaultHttpServer.h"
#include "tests/support/SignedSample.h"

namespace e2e {
namespace {

using Files = std::map<std::string, std::string>;

class SignedUpdateE2eTest : public UpdateE2eTest {
 protected:
  void SetUp() override {
    UpdateE2eTest::SetUp();
    ASSERT_TRUE(GenerateKeyPair(&key_));
    ASSERT_TRUE(GenerateKeyPair(&otherKey_));
  }

  // Publishes the sample signed with key_ (release counter 100, valid for an hour) for an
  // installation that trusts trustedKeys (default: key_).
  void PublishSigned(UpdateSample sample, const std::string& trustedKeys = "") {
    sample.extraSettings +=
        testing_support::PublisherKeysSetting(trustedKeys.empty() ? PublicKeyText(key_.publicKey()) : trustedKeys);
    Publish(sample);
    genuine_ = files_;
    testing_support::SignSampleFiles(&genuine_, sample_, url_, key_, 100, testing_support::NowSeconds() + 3600);
    Serve(genuine_);
  }

  // Puts exactly these files on the scenario's nginx folder (files of genuine_ left out are deleted).
  void Serve(const Files& files) {
    for (const auto& f : genuine_) {
      if (!files.count(f.first)) platform::GetEnv()->DeleteFile(platform::JoinPath(www_, f.first));
    }
    for (const auto& f : files) {
      const std::string path = platform::JoinPath(www_, f.first);
      platform::MakeDirectories(path.substr(0, path.find_last_of("\\/")));
      testing_support::WriteFileBytes(path, f.second);
    }
  }

  static std::string ErrorLine(const std::string& output) {
    std::istringstream lines(output);
    std::string line, found;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, 14, "launcher-cli: ") == 0) found = line;
    }
    return found;
  }

  // What the launcher folder holds besides its download folder.
  std::vector<std::string> LauncherFolder() {
    std::vector<platform::DirEntry> entries;
    platform::GetEnv()->ListDirectory(RootPath("launcher"), &entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  SecretKey key_, otherKey_;
  Files genuine_;
};

TEST_F(SignedUpdateE2eTest, SignedReleaseIsVerifiedAndInstalledAlsoDuringAKeyChange) {
  // During a key change the installation trusts the old and the new key; the new one signed.
  const std::string keys = PublicKeyText(otherKey_.publicKey()) + ";" + PublicKeyText(key_.publicKey());
  PublishSigned(testing_support::ThreePatchSample(5), keys);
  std::string output;
  ASSERT_EQ(RunCli(&output), 0) << output;
  EXPECT_EQ(Differences(), "");
  EXPECT_EQ(Setting("LocalGame"), "2.0");
  EXPECT_EQ(Setting("ReleaseCounter"), "100");
  EXPECT_EQ(output.find("not signed"), std::string::npos) << output;
  EXPECT_EQ(RequestsFor("patchinfo.ini.sig"), 1u);

  // The same installation without a key: updates as before and says once that they are unsigned.
  NewRoot();
  ASSERT_TRUE(platform::WriteProfileString(RootPath("launcher/launcher.ini"), "Launcher", "PublisherKeys", ""));
  ASSERT_EQ(RunCli(&output), 0) << output;
  EXPECT_EQ(Differences(), "");
  size_t notes = 0;
  for (size_t at = output.find("note: updates are not signed"); at != std::string::npos;
       at = output.find("note: updates are not signed", at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, 1u) << output;
}

TEST_F(SignedUpdateE2eTest, PublisherToolSignsWhatItPublishesAndTheLauncherTakesIt) {
  UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(1);
  sample_ = sample;
  url_ = base_;
  testing_support::WriteInstallation(scratch_.Path("releases/1.0"), testing_support::SampleExpected(UpdateSample{sample.base}));
  testing_support::WriteInstallation(scratch_.Path("releases/1.1"), testing_support::SampleExpected(sample));
  ChildProcess keygen;
  ASSERT_TRUE(keygen.Start(Program("cpktool"), {"keygen", scratch_.Path("publisher")}));
  ASSERT_EQ(keygen.Wait(kRunTimeoutMs), 0) << keygen.output();
  // The secret key is refused inside the folder the web server serves.
  ChildProcess served;
  ASSERT_TRUE(served.Start(Program("cpktool"), {"keygen", platform::JoinPath(www_, "leaked")}));
  ASSERT_EQ(served.Wait(kRunTimeoutMs), 0) << served.output();
  std::vector<std::string> args{"publish", scratch_.Path("releases/1.0"), scratch_.Path("releases/1.1"), www_,
                                "--base-url", base_, "--launcher-version", "L1", "--sign-key"};
  ChildProcess refused;
  std::vector<std::string> refusedArgs = args;
  refusedArgs.push_back(platform::JoinPath(www_, "leaked.key"));
  ASSERT_TRUE(refused.Start(Program("cpktool"), refusedArgs));
  EXPECT_EQ(refused.Wait(kRunTimeoutMs), 1) << refused.output();
  EXPECT_NE(refused.output().find("keep it elsewhere"), std::string::npos) << refused.output();
  platform::GetEnv()->DeleteFile(platform::JoinPath(www_, "leaked.key"));

  args.push_back(scratch_.Path("publisher.key"));
  ChildProcess publish;
  ASSERT_TRUE(publish.Start(Program("cpktool"), args));
  ASSERT_EQ(publish.Wait(kRunTimeoutMs), 0) << publish.output();
  EXPECT_NE(testing_support::ReadFileBytes(platform::JoinPath(www_, "patchinfo.ini")).find("sha256="), std::string::npos);
  EXPECT_EQ(testing_support::ReadFileBytes(platform::JoinPath(www_, "manifest/1.1.txt.sig")).size(), kSignatureFileBytes);
  testing_support::WriteFileBytes(platform::JoinPath(www_, "serverinfo.xml"), "<servers/>");
  NewRoot();
  const std::string publicKey = testing_support::ReadFileBytes(scratch_.Path("publisher.pub")).substr(0, 64);
  ASSERT_TRUE(platform::WriteProfileString(RootPath("launcher/launcher.ini"), "Launcher", "PublisherKeys", publicKey));
  std::string output;
  ASSERT_EQ(RunCli(&output), 0) << output;
  EXPECT_EQ(Setting("LocalGame"), "1.1");
  EXPECT_EQ(Differences(), "");
  EXPECT_FALSE(Setting("ReleaseCounter").empty());

  // The release manifest is signed too: --verify takes it, and refuses an altered one.
  ASSERT_EQ(RunCli(&output, {"--non-interactive", "--verify"}), 0) << output;
  EXPECT_NE(output.find("the installation is sound"), std::string::npos) << output;
  const std::string manifest = platform::JoinPath(www_, "manifest/1.1.txt");
  std::string text = testing_support::ReadFileBytes(manifest);
  const size_t digit = text.find_first_of("0123456789abcdef", text.find("bin\\game.exe"));
  ASSERT_NE(digit, std::string::npos) << text;
  text[digit] = text[digit] == '0' ? '1' : '0';
  testing_support::WriteFileBytes(manifest, text);
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--verify"}), 1) << output;
  EXPECT_NE(output.find("the signature of the release manifest does not match it"), std::string::npos) << output;
}

TEST_F(SignedUpdateE2eTest, AttacksAreRefusedEachWithItsOwnMessage) {
  UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(2);
  PublishSigned(sample);
  const std::string patch1 = genuine_["patches/1.cpk"];
  const uint64_t now = testing_support::NowSeconds();

  struct Attack {
    const char* name;
    std::function<void(Files*)> tamper;
    uint64_t acceptedCounter;  // ReleaseCounter of the installation before the run (0: none)
    std::string message;       // part of the run's last error line
    bool documentRefused;      // refused before any patch is requested
  };
  // The attacker's own patch, with a document that names it with a correct MD5.
  UpdateSample evil = sample;
  evil.patches.resize(1);
  evil.patches[0].second = {{"bin\\game.exe", "not the publisher's program"}};
  const Files evilFiles = testing_support::SampleServerFiles(evil, url_, scratch_.path());
  // Another release's patch cut to the size the document states for this one.
  std::string otherRelease = genuine_["patches/2.cpk"];
  otherRelease.resize(patch1.size(), '\0');
  const std::vector<Attack> attacks = {
      {"arbitrary patch",
       [&](Files* f) {
         (*f)["patchinfo.ini"] = evilFiles.at("patchinfo.ini");
         (*f)["patches/1.cpk"] = evilFiles.at("patches/1.cpk");
       },
       0, "the signature of the patch information document is for a document of", true},
      {"unsigned document", [&](Files* f) { f->erase("patchinfo.ini.sig"); }, 0,
       "the patch information document has no signature that can be fetched", true},
      {"rollback",
       [&](Files* f) { (*f)["patchinfo.ini.sig"] = testing_support::SignatureFor((*f)["patchinfo.ini"], key_, 99, now + 3600); },
       100, "has release counter 99, lower than 100 already accepted", true},
      {"freeze",
       [&](Files* f) { (*f)["patchinfo.ini.sig"] = testing_support::SignatureFor((*f)["patchinfo.ini"], key_, 100, now - 60); },
       0, "the signature of the patch information document expired at", true},
      {"mix and match", [&](Files* f) { (*f)["patches/1.cpk"] = otherRelease; }, 0,
       "its SHA-256 is " + HexOf(Sha256Bytes(otherRelease)) + ", the signed patch information document says " +
           HexOf(Sha256Bytes(patch1)),
       false},
      {"endless data", [&](Files* f) { (*f)["patches/1.cpk"] = patch1 + std::string(4 << 20, 'x'); }, 0,
       platform::StringPrintf("offers %zu bytes where at most %zu are expected", patch1.size() + (4 << 20), patch1.size()),
       false},
      {"tampered signature",
       [&](Files* f) {
         (*f)["patchinfo.ini.sig"][kSignatureHeaderBytes + 5] ^= 0x20;
       },
       0, "does not match it: the document or its signature was altered", true},
      {"signature by another key",
       [&](Files* f) {
         (*f)["patchinfo.ini.sig"] = testing_support::SignatureFor((*f)["patchinfo.ini"], otherKey_, 100, now + 3600);
       },
       0, "which is not a trusted publisher key", true},
  };
  std::vector<std::string> messages;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    Files served = genuine_;
    attack.tamper(&served);
    Serve(served);
    NewRoot();
    if (attack.acceptedCounter != 0) {
      ASSERT_TRUE(platform::WriteProfileString(RootPath("launcher/launcher.ini"), "Launcher", "ReleaseCounter",
                                               std::to_string(attack.acceptedCounter)));
    }
    const std::string counterBefore = Setting("ReleaseCounter");
    const ItemMap before = Installed();
    const size_t patchRequestsBefore = RequestsFor("patches/1.cpk");
    std::string output;
    EXPECT_EQ(RunCli(&output, {"--non-interactive", "--retries", "1"}), 1) << output;
    const std::string error = ErrorLine(output);
    EXPECT_NE(error.find(attack.message), std::string::npos) << error << "\n" << output;
    messages.push_back(error);
    std::printf("%s: %s\n", attack.name, error.c_str());
    // The installation is as it was, and the launcher folder holds nothing new but downloads.
    EXPECT_EQ(testing_support::DescribeDifferences(before, Installed()), "");
    EXPECT_EQ(Setting("LocalGame"), "1.0");
    for (const std::string& name : LauncherFolder()) {
      EXPECT_TRUE(name == "launcher.ini" || name == "launcher_table.xml" || name == "download") << name;
    }
    if (attack.documentRefused) {
      // A refused document is not accepted: its counter is not recorded.
      EXPECT_EQ(Setting("ReleaseCounter"), counterBefore);
      EXPECT_EQ(RequestsFor("patches/1.cpk"), patchRequestsBefore) << "a patch was fetched for a refused document";
    }
    // Whatever was downloaded stayed within the stated size.
    EXPECT_LE(testing_support::ReadFileIfPresent(RootPath("launcher/download/1.cpk")).size(), patch1.size());
  }
  // Each attack has its own message.
  for (size_t i = 0; i < messages.size(); ++i) {
    for (size_t j = i + 1; j < messages.size(); ++j) EXPECT_NE(messages[i], messages[j]) << i << " " << j;
  }
}

TEST_F(SignedUpdateE2eTest, SlowRetrievalIsBoundedByTheRunTimeout) {
  // A path that drips the patch out a few bytes at a time: never silent long enough to count as
  // stalled, so only the run's own limit ends it.
  testing_support::FaultHttpServer server;
  UpdateSample sample = testing_support::ThreePatchSample(5);
  sample.patches.resize(1);
  sample.extraSettings += testing_support::PublisherKeysSetting(PublicKeyText(key_.publicKey()));
  const std::string base = server.Url("");
  sample_ = sample;
  url_ = base.back() == '/' ? base.substr(0, base.size() - 1) : base;
  Files files = testing_support::SampleServerFiles(sample_, url_, scratch_.path());
  testing_support::SignSampleFiles(&files, sample_, url_, key_, 100, testing_support::NowSeconds() + 3600);
  for (const auto& f : files) server.RouteFile("/" + f.first, f.second);
  const std::string patch = files["patches/1.cpk"];
  server.Route("/patches/1.cpk", [patch](const testing_support::HttpRequest&, testing_support::HttpConnection& c) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(patch.size()) + "\r\n\r\n";
    if (c.Send(head)) c.SendSlowly(patch, 8, 250);
  });
  NewRoot();
  const ItemMap before = Installed();
  std::string output;
  EXPECT_EQ(RunCli(&output, {"--non-interactive", "--retries", "1", "--timeout", "4"}), 1) << output;
  EXPECT_NE(ErrorLine(output).find("gave up after 4 s"), std::string::npos) << output;
  EXPECT_EQ(testing_support::DescribeDifferences(before, Installed()), "");
  EXPECT_EQ(Setting("LocalGame"), "1.0");
  EXPECT_LT(testing_support::ReadFileIfPresent(RootPath("launcher/download/1.cpk")).size(), patch.size());
  server.Stop();
}

}  // namespace
}  // namespace e2e
