/*
 * Checks that signature-based opening and starting both fail here and give a reason.
 */
#include <gtest/gtest.h>

#include "platform/CodeSignature.h"
#include "tests/support/TestSupport.h"

namespace {

// The console launcher never replaces a launcher program: every downloaded program is refused.
TEST(CodeSignaturePosixTest, RefusesEveryProgram) {
  testing_support::TempDir dir;
  // A copy of the running test program, so the refusal cannot come from a missing file.
  const std::string program = dir.Path("launcher");
  ASSERT_TRUE(platform::GetEnv()->CopyFile(platform::GetEnv()->ModulePath(), program));
  std::string why;
  EXPECT_EQ(platform::OpenSignedProgram(program, &why), nullptr);
  EXPECT_FALSE(why.empty());
  uint32_t pid = 0;
  // Emptied so that the path found below comes from the start call.
  why.clear();
  EXPECT_FALSE(platform::StartVerifiedProgram(program, "", "", {}, &pid, &why));
  EXPECT_EQ(pid, 0u);
  EXPECT_NE(why.find(program), std::string::npos) << why;
  EXPECT_EQ(platform::OwnSignerThumbprint(), "");
}

}  // namespace
