// The signature checks against real Authenticode signatures: the samples are made before these
// tests run by make_signed_samples.sh (the "signed_samples" CTest fixture) in codesign-fixtures
// beside the test program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CodeSignature.h"
#include "platform/Env.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WaitForFile;

// The cut keeps the separator, so "C:\t\tests.exe" leads to "C:\t\codesign-fixtures". A module
// path without any separator gives the bare relative name.
std::string FixtureDir() {
  std::string dir = platform::GetEnv()->ModulePath();
  const size_t cut = dir.find_last_of("\\/");
  return (cut == std::string::npos ? std::string() : dir.substr(0, cut + 1)) + "codesign-fixtures";
}

std::string Fixture(const std::string& name) { return platform::JoinPath(FixtureDir(), name); }

// Reads the expected thumbprint from the certificate's .sha256 file. Line ends are stripped
// because the text is compared exactly and also joined into ";"-separated trust lists.
std::string Thumbprint(const std::string& cert) {
  std::string text = ReadFileBytes(Fixture(cert + ".sha256"));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class SignedProgramTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so missing samples are reported
  // once by directory instead of as many signature failures.
  void SetUp() override {
    ASSERT_EQ(platform::GetEnv()->GetPathKind(Fixture("good.exe")), platform::PathKind::kFile)
        << "signed samples missing in " << FixtureDir();
  }
  // A private copy, so that markers of started programs never meet another test's.
  std::string Copy(const std::string& name) {
    const std::string to = dir_.Path(name);
    // EXPECT rather than ASSERT, since the ASSERT macros need a function that returns void. The
    // path is returned even if the copy failed.
    EXPECT_TRUE(platform::GetEnv()->CopyFile(Fixture(name), to)) << name;
    return to;
  }
  TempDir dir_;
};

TEST_F(SignedProgramTest, VerifyNamesTheSignerCertificate) {
  // Self-signed certificates verify here, so the thumbprint is what tells the publishers apart.
  const struct { const char* cert; const char* program; } cases[] = {
      {"publisher", "good.exe"}, {"other", "other.exe"}, {"copycat", "copycat.exe"}, {"renewed", "renewed.exe"},
  };
  for (const auto& c : cases) {
    const std::string cert = c.cert;
    const std::string program = Copy(c.program);
    std::string why;
    auto held = platform::OpenSignedProgram(program, &why);
    ASSERT_NE(held, nullptr) << why;
    std::string thumbprint;
    EXPECT_TRUE(held->Verify(&thumbprint, &why)) << cert << ": " << why;
    EXPECT_EQ(thumbprint, Thumbprint(cert)) << cert;
  }
  // The loop would also pass if both certificates were the same; this proves that the thumbprint
  // tells them apart.
  EXPECT_NE(Thumbprint("copycat"), Thumbprint("publisher"));
}

TEST_F(SignedProgramTest, RefusesUnsignedAndDamagedPrograms) {
  for (const char* name : {"unsigned.exe", "tampered_code.exe", "tampered_sig.exe", "appended.exe",
                           "hidden_in_table.exe"}) {
    const std::string program = Copy(name);
    std::string why;
    auto held = platform::OpenSignedProgram(program, &why);
    // Opening succeeds even for an unsigned or damaged file. Only Verify judges the signature, so
    // a caller must not take a non-null result as approval.
    ASSERT_NE(held, nullptr) << why;
    std::string thumbprint;
    EXPECT_FALSE(held->Verify(&thumbprint, &why)) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
}

TEST_F(SignedProgramTest, StartsOnlyProgramsOfTrustedSigners) {
  // This test program is unsigned, so only the listed thumbprints are trusted here.
  ASSERT_EQ(platform::OwnSignerThumbprint(), "");
  const std::string publisher = Thumbprint("publisher");
  const std::string renewed = Thumbprint("renewed");
  const struct {
    const char* name;
    // Thumbprints separated by ";". With an empty list even good.exe is refused, because the
    // unsigned test program adds no signer of its own.
    std::string trusted;
    bool starts;
  } cases[] = {
      {"good.exe", publisher, true},
      {"good.exe", "", false},
      {"other.exe", publisher, false},
      {"copycat.exe", publisher, false},
      {"renewed.exe", publisher, false},
      {"renewed.exe", publisher + ";" + renewed, true},
      {"unsigned.exe", publisher, false},
      {"tampered_code.exe", publisher, false},
      {"tampered_sig.exe", publisher, false},
      {"appended.exe", publisher, false},
      {"hidden_in_table.exe", publisher, false},
  };
  for (const auto& c : cases) {
    // A fresh directory for each row: good.exe is started in the first and refused in the second,
    // and a ".ran" marker left by the first would break the second's check.
    TempDir run;
    const std::string program = run.Path(c.name);
    ASSERT_TRUE(platform::GetEnv()->CopyFile(Fixture(c.name), program));
    uint32_t pid = 0;
    std::string why;
    const bool started = platform::StartVerifiedProgram(program, "", run.path(),
                                                        platform::ParseThumbprintList(c.trusted), &pid, &why);
    EXPECT_EQ(started, c.starts) << c.name << " trusting [" << c.trusted << "]: " << why;
    if (started) {
      EXPECT_NE(pid, 0u);
      EXPECT_TRUE(platform::GetEnv()->WaitForProcess(pid, 60000));
      // The sample writes this marker beside its own path, so it shows that this very copy ran and
      // not just that some process was created.
      EXPECT_TRUE(WaitForFile(program + ".ran", 10000)) << c.name;
    } else {
      EXPECT_NE(why.find(program), std::string::npos) << why;
      // A false result alone would not show that nothing ran; the absent marker does.
      EXPECT_EQ(platform::GetEnv()->GetPathKind(program + ".ran"), platform::PathKind::kNone) << c.name;
    }
  }
}

// A signed launcher trusts programs signed like itself without any list.
TEST_F(SignedProgramTest, SignedProgramTrustsItsOwnSigner) {
  platform::Env* env = platform::GetEnv();
  const std::string launcher = Copy("good.exe");
  // No thumbprint list follows the target, so the launcher passes an empty one on and its own
  // signer is the only source of trust.
  const struct {
    std::string arguments;
    const char* target;
    bool starts;
  } cases[] = {
      {"start ", "next.exe", true},
      {"start ", "other.exe", false},
      {"start ", "renewed.exe", false},
  };
  for (const auto& c : cases) {
    const std::string target = dir_.Path(c.target);
    // The launcher is itself running as good.exe in this directory, so the target with the same
    // signer is copied under the name next.exe.
    ASSERT_TRUE(env->CopyFile(Fixture(c.target == std::string("next.exe") ? "good.exe" : c.target), target));
    // Removes the previous row's answer. Otherwise a launcher that wrote nothing would leave the
    // old "started" to be read again. In the first row there is nothing to delete, so the result
    // is ignored.
    env->DeleteFile(launcher + ".result");
    uint32_t pid = 0;
    ASSERT_TRUE(env->StartProcess(launcher, c.arguments + "\"" + target + "\"", dir_.path(), &pid));
    // The launcher writes its result before it exits, so the file is complete once the process has
    // ended.
    ASSERT_TRUE(env->WaitForProcess(pid, 60000));
    const std::string result = ReadFileBytes(launcher + ".result");
    EXPECT_EQ(result == "started", c.starts) << c.target << ": " << result;
    // The launcher does not wait for the program it starts, so the target's marker may appear
    // after the launcher has gone and has to be waited for.
    if (c.starts) EXPECT_TRUE(WaitForFile(target + ".ran", 10000)) << c.target;
  }
  uint32_t pid = 0;
  ASSERT_TRUE(env->StartProcess(launcher, "own", dir_.path(), &pid));
  ASSERT_TRUE(env->WaitForProcess(pid, 60000));
  EXPECT_EQ(ReadFileBytes(launcher + ".own"), Thumbprint("publisher"));
}

TEST_F(SignedProgramTest, HeldProgramCannotBeChangedUntilReleased) {
  platform::Env* env = platform::GetEnv();
  const std::string program = Copy("good.exe");
  std::string why;
  auto held = platform::OpenSignedProgram(program, &why);
  ASSERT_NE(held, nullptr) << why;
  // This request shares reading, writing and deleting, so its refusal comes from what the held
  // program denies and not from the request's own sharing mode.
  EXPECT_EQ(env->OpenFile(program, platform::kWrite, platform::kShareRead | platform::kShareWrite |
                                                         platform::kShareDelete,
                          platform::Disposition::kOpenExisting),
            nullptr);
  EXPECT_FALSE(env->MoveFile(program, program + ".moved"));
  EXPECT_FALSE(env->DeleteFile(program));
  // Readers are still let in.
  EXPECT_NE(env->OpenFile(program, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting),
            nullptr);
  std::string thumbprint;
  // Verifying after the attempts shows that the held file still carries its intact signature.
  EXPECT_TRUE(held->Verify(&thumbprint, &why)) << why;
  // Destroying the held object ends the protection. The write access refused above then succeeds,
  // which shows that the hold was the cause and not the file's permissions.
  held.reset();
  EXPECT_NE(env->OpenFile(program, platform::kWrite, platform::kShareRead, platform::Disposition::kOpenExisting),
            nullptr);
}

}  // namespace
