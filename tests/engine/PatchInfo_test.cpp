/*
 * Checks how a patch document, an ini text with launcher, game, patch, streaming and advertisement
 * sections, turns into decisions. The fixture writes a document to a temporary file and opens a
 * PatchInfo on it; the tests then compare return values, the fields left behind and the
 * notifications sent. Selecting patches is stateful: successive calls on one object remember the
 * versions passed, until the chain is reset. The digest and list rules are tested as free
 * functions, and the digest once more through a document. Random choices are made repeatable by
 * replacing the platform clock.
 */
#include "engine/PatchInfo.h"
#include "engine/Settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/Notifications.h"
#include "package/FileUtil.h"
#include "platform/Env.h"
#include "text/var_container.h"
#include "tests/support/TestSupport.h"

namespace {

using engine::PatchInfo;
using testing_support::RecordingNotifier;
using testing_support::ScriptedPrompter;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// The string table with the texts these operations show.
class TableScope : public testing_support::ScopedTable {
 public:
  // The missing-patch test compares the prompt with this exact text, so the two must change
  // together.
  TableScope() : ScopedTable(Texts{{"PatchNotFound", "No patch leads from your game version."}}) {}
};

class PatchInfoTest : public testing::Test {
 protected:
  // A PatchInfo over a fresh local copy holding `text`.
  PatchInfo Document(const std::string& text) {
    // Each call overwrites the same file, so a test should be done with one PatchInfo before it
    // asks for another.
    WriteFileBytes(path_, text);
    return PatchInfo(path_);
  }
  // Must stay declared before path_, whose initializer calls dir_.Path(); members are initialized
  // in declaration order.
  TempDir dir_;
  std::string path_ = dir_.Path("patchinfo.ini");
  RecordingNotifier notifier_;
};

// The comparison is one of text, not of version order: "V1.2" against "v1.2" calls for a new
// launcher. Spaces around the document's value are dropped, but those of the installed text count,
// so " 1.2" differs from "1.2". Section and key names match in either case. Without a version
// section the latest version is empty, which equals only an empty installed version.
TEST_F(PatchInfoTest, NeedsNewLauncherComparesVersionTextsExactly) {
  const struct {
    const char* document;
    const char* installed;
    bool needed;
    const char* latest;
  } cases[] = {
      {"[version]\nlatest_launch=1.2\n", "1.1", true, "1.2"},
      {"[version]\nlatest_launch=1.2\n", "1.2", false, "1.2"},
      {"[version]\r\nlatest_launch=V1.2\r\n", "v1.2", true, "V1.2"},
      {"[VERSION]\nLATEST_LAUNCH =  1.2  \n", "1.2", false, "1.2"},
      {"[version]\nlatest_launch=1.2\n", " 1.2", true, "1.2"},
      {"[other]\nlatest_launch=9\n", "", false, ""},   // no version section, nothing installed
      {"[other]\nlatest_launch=9\n", "1.0", true, ""},  // no version section: replace the launcher
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the count below proves one notification per call.
    notifier_.Clear();
    PatchInfo info = Document(c.document);
    EXPECT_EQ(info.NeedsNewLauncher(c.installed, &notifier_), c.needed) << c.document;
    EXPECT_EQ(info.latestLauncher(), c.latest);
    const auto events = notifier_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, engine::kWmLauncherLatestLauncher);
    EXPECT_TRUE(events[0].sent);
    EXPECT_EQ(events[0].text, c.latest);
  }
  // A document that is missing reads as empty.
  PatchInfo missing(dir_.Path("absent.ini"));
  EXPECT_TRUE(missing.NeedsNewLauncher("1.0", &notifier_));
  EXPECT_EQ(missing.latestLauncher(), "");
}

const char* const kChain =
    "[version]\nlatest_game=C\n"
    "[patch_0]\nfrom=A\nto=B\nurl=http://h/a-b.cpk\nmd5=\n"
    "[patch_1]\nfrom=B\nto=C\nurl=http://h/b-c.cpk\nmd5=\n";

// Counting starts at the installed version and stops when it equals latest_game at the start, when
// no patch leads on, or when the next step returns to a version already passed. In "lower number
// wins", patch_1 is taken over patch_2 for A, giving A, B, Z and a count of 2; the other branch
// through X and Y would give 3. In "longer loop", A to B to C counts 2 and the step back to B is
// refused.
TEST_F(PatchInfoTest, CountPatchesFollowsTheChain) {
  const struct {
    const char* name;
    std::string document;
    const char* installed;
    int count;
  } cases[] = {
      {"two steps", kChain, "A", 2},
      {"one step", kChain, "B", 1},
      {"current", kChain, "C", 0},
      {"current even with patches from it",
       "[version]\nlatest_game=A\n[patch_0]\nfrom=A\nto=B\n", "A", 0},
      {"no patch for the version", kChain, "Q", 0},
      {"nothing installed", kChain, "", 0},
      {"gap ends the list",
       "[version]\nlatest_game=C\n[patch_0]\nfrom=A\nto=B\n[patch_2]\nfrom=B\nto=C\n", "A", 1},
      {"lower number wins",
       "[version]\nlatest_game=Z\n[patch_0]\nfrom=B\nto=Z\n[patch_1]\nfrom=A\nto=B\n"
       "[patch_2]\nfrom=A\nto=X\n[patch_3]\nfrom=X\nto=Y\n[patch_4]\nfrom=Y\nto=Z\n",
       "A", 2},
      {"not cut at latest_game", "[version]\nlatest_game=B\n[patch_0]\nfrom=A\nto=B\n[patch_1]\nfrom=B\nto=C\n",
       "A", 2},
      {"chain that loops", "[version]\nlatest_game=Z\n[patch_0]\nfrom=A\nto=B\n[patch_1]\nfrom=B\nto=A\n", "A", 1},
      {"longer loop",
       "[version]\nlatest_game=Z\n[patch_0]\nfrom=A\nto=B\n[patch_1]\nfrom=B\nto=C\n[patch_2]\nfrom=C\nto=B\n",
       "A", 2},
      {"patch to itself", "[version]\nlatest_game=Z\n[patch_0]\nfrom=A\nto=A\n", "A", 0},
      {"versions are case-sensitive", kChain, "a", 0},
  };
  for (const auto& c : cases) {
    PatchInfo info = Document(c.document);
    EXPECT_EQ(info.CountPatches(c.installed), c.count) << c.name;
  }
}

// The sections are out of chain order on purpose: the patch is found by its "from" value, and
// patch_1 wins over patch_2 for A by its lower number. The caller passes the version reached so
// far, as a run does after each applied patch.
TEST_F(PatchInfoTest, SelectNextPatchWalksTheChainAsTheRunApplies) {
  PatchInfo info = Document(
      "[version]\nlatest_game=C\n"
      "[patch_0]\nfrom=B\nto=C\nurl=http://h/b-c.cpk\nmd5= 0123456789ABCDEF0123456789abcdef \n"
      "[patch_1]\nfrom=A\nto=B\nurl=http://h/a-b.cpk\n"
      "[patch_2]\nfrom=A\nto=X\nurl=http://h/a-x.cpk\nmd5=ffff\n");
  EXPECT_EQ(info.SelectNextPatch("A", &notifier_), 1);
  EXPECT_EQ(info.target(), "B");
  EXPECT_EQ(info.url(), "http://h/a-b.cpk");
  EXPECT_EQ(info.expectedDigest(), "");  // no md5 key: no check
  EXPECT_EQ(info.SelectNextPatch("B", &notifier_), 1);
  EXPECT_EQ(info.target(), "C");
  EXPECT_EQ(info.url(), "http://h/b-c.cpk");
  // The surrounding spaces are gone and the letters lowered, ready for comparison with a computed
  // digest.
  EXPECT_EQ(info.expectedDigest(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(info.SelectNextPatch("C", &notifier_), 0);
  // At the end of the chain the fields of the previous patch are cleared, so a stale url or digest
  // cannot be taken for a new one.
  EXPECT_EQ(info.target(), "");
  EXPECT_EQ(info.url(), "");
  EXPECT_EQ(info.expectedDigest(), "");
  EXPECT_EQ(info.latestGame(), "C");
  // Every call sends the latest game version.
  const auto events = notifier_.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.message, engine::kWmLauncherLatestGame);
    EXPECT_TRUE(e.sent);
    EXPECT_EQ(e.text, "C");
  }
}

TEST_F(PatchInfoTest, SelectNextPatchStopsAChainThatComesBack) {
  PatchInfo info = Document(
      "[version]\nlatest_game=Z\n"
      "[patch_0]\nfrom=A\nto=B\nurl=u1\n[patch_1]\nfrom=B\nto=C\nurl=u2\n[patch_2]\nfrom=C\nto=A\nurl=u3\n");
  EXPECT_EQ(info.SelectNextPatch("A", &notifier_), 1);
  EXPECT_EQ(info.SelectNextPatch("B", &notifier_), 1);
  // The result is 0 although C is not latest_game, so 0 tells a caller that no step follows, not
  // that the game is current.
  EXPECT_EQ(info.SelectNextPatch("C", &notifier_), 0);  // C -> A would start the circle again
  EXPECT_EQ(info.url(), "");
  // A new run starts the chain afresh.
  info.ResetChain();
  EXPECT_EQ(info.SelectNextPatch("C", &notifier_), 1);
  EXPECT_EQ(info.url(), "u3");
}

// A version without a patch is a question to the player, not a silent end. Retry returns -1, which
// leaves it to the caller to try again, while Cancel ends the program with exit code 0, seen here
// as an exception. Each answer is queued before the call that asks for it.
TEST_F(PatchInfoTest, NoPatchForTheVersionAsksRetryOrCancel) {
  TableScope table;
  ScriptedPrompter prompter;
  PatchInfo info = Document(kChain);
  prompter.Expect(platform::Answer::kRetry);
  EXPECT_EQ(info.SelectNextPatch("Q", &notifier_), -1);
  prompter.Expect(platform::Answer::kCancel);
  try {
    info.SelectNextPatch("Q", &notifier_);
    ADD_FAILURE() << "Cancel must end the program";
  } catch (const testing_support::ProcessEnded& ended) {
    EXPECT_EQ(ended.exitCode, 0);
  }
  const auto prompts = prompter.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].text, "No patch leads from your game version.");
  EXPECT_EQ(prompts[0].buttons, platform::Buttons::kRetryCancel);
  // A missing version section with a game installed looks for a patch too.
  PatchInfo empty = Document("");
  prompter.Expect(platform::Answer::kRetry);
  EXPECT_EQ(empty.SelectNextPatch("A", &notifier_), -1);
  EXPECT_EQ(prompter.prompts().size(), 3u);
}

// An empty expected digest passes whatever the file holds. Otherwise all 32 digits must match
// after outer spaces are removed and case is levelled: an inner space, a tab, a brace, or one
// digit more or less fails.
TEST_F(PatchInfoTest, DigestRule) {
  const std::string content = "patch package bytes";
  uint8_t digest[16];
  Md5Context ctx;
  ASSERT_TRUE(Md5Buffer(content.data(), content.size(), &ctx, digest));
  std::string actual;
  DigestToHex(digest, &actual);
  std::string upper = actual;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const struct {
    std::string documentValue;
    bool passes;
  } cases[] = {
      {"", true},
      {"   ", true},  // spaces only: no check
      {actual, true},
      {upper + " ", true},
      {"  " + upper, true},
      {actual.substr(0, 16) + " " + actual.substr(16), false},
      {"\t" + actual, false},  // only spaces are removed
      {actual + "0", false},
      {actual.substr(1), false},
      {"{" + actual + "}", false},
  };
  for (const auto& c : cases) {
    const std::string expected = engine::NormalizeExpectedDigest(c.documentValue);
    EXPECT_EQ(engine::DigestMatches(expected, actual), c.passes) << "[" << c.documentValue << "]";
  }
}

// Takes the digest through the document reader and SelectNextPatch, where the rule above is tested
// on bare strings.
TEST_F(PatchInfoTest, DocumentDigestInUpperCaseWithTrailingSpaceMatches) {
  const std::string file = dir_.Path("patch.cpk");
  WriteFileBytes(file, testing_support::RandomBytes(100000, 7));
  uint8_t digest[16];
  Md5Context ctx;
  ASSERT_TRUE(Md5File(file, &ctx, digest));
  std::string actual;
  DigestToHex(digest, &actual);
  std::string upper = actual;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  PatchInfo info = Document("[version]\nlatest_game=B\n[patch_0]\nfrom=A\nto=B\nurl=x\nmd5=" + upper + " \n");
  ASSERT_EQ(info.SelectNextPatch("A", &notifier_), 1);
  EXPECT_TRUE(engine::DigestMatches(info.expectedDigest(), actual));
}

// Empty pieces between separators are dropped before trimming, so ";;" yields nothing, but a piece
// of blanks survives as an empty string: "a; ;b" gives three pieces. Spaces and tabs around a
// piece are removed.
TEST_F(PatchInfoTest, ListRule) {
  const struct {
    const char* value;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {";;", {}},
      {";a.example;;b.example;", {"a.example", "b.example"}},
      {"  a.example \t; b.example", {"a.example", "b.example"}},
      {"a; ;b", {"a", "", "b"}},
      {"8080", {"8080"}},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::SplitSettingsList(c.value), c.pieces) << c.value;
}

// A clock frozen at a given tick, to make the random choice repeatable.
class FrozenClockEnv : public platform::EnvWrapper {
 public:
  // The base takes the current environment before the body installs this object, so calls other
  // than TickMs go on to the former one. Reversing that order would make the wrapper forward to
  // itself.
  explicit FrozenClockEnv(uint64_t tick) : EnvWrapper(platform::GetEnv()), tick_(tick) {
    previous_ = platform::SetEnvForTesting(this);
  }
  // Puts the former environment back, so nested replacements must end in reverse order.
  ~FrozenClockEnv() override { platform::SetEnvForTesting(previous_); }
  uint64_t TickMs() override { return tick_; }

 private:
  uint64_t tick_;
  platform::Env* previous_;
};

// vdUrl is used as the index when it lies from 0 to one below the length of the shorter list; a
// missing or non-numeric value counts as 0. Outside that range the draw decides: 41 % 3 = 2 for
// three servers, 41 % 2 = 1 when only two ports exist. The document's lists replace the settings
// only when both are given, and a list of bare separators counts as given, which leaves no servers
// and the index -1.
TEST_F(PatchInfoTest, ChooseStreamingServer) {
  // Seeded with 1, the generator gives 41, 18467, 6334, ... as the platform's C library does.
  FrozenClockEnv clock(1);
  const std::vector<std::string> settingsHosts{"s0", "s1", "s2"};
  const std::vector<std::string> settingsPorts{"80", "81", "82"};
  const struct {
    const char* name;
    const char* vdsetting;
    int index;
    std::vector<std::string> hosts;
    std::vector<std::string> ports;
  } cases[] = {
      {"vdUrl missing", "", 0, settingsHosts, settingsPorts},
      {"vdUrl given", "vdUrl=2\n", 2, settingsHosts, settingsPorts},
      {"vdUrl with text after it", "vdUrl=1st\n", 1, settingsHosts, settingsPorts},
      {"vdUrl not a number", "vdUrl=abc\n", 0, settingsHosts, settingsPorts},
      {"vdUrl -1: random", "vdUrl=-1\n", 41 % 3, settingsHosts, settingsPorts},
      {"vdUrl equal to the count: random", "vdUrl=3\n", 41 % 3, settingsHosts, settingsPorts},
      {"vdUrl huge: random", "vdUrl=99999999999\n", 41 % 3, settingsHosts, settingsPorts},
      {"lists from the document", "vdUrl=1\nVPackageUrl=;a ; b;;c;\nVPackagePort=1; 2;3\n", 1, {"a", "b", "c"},
       {"1", "2", "3"}},
      {"shorter port list bounds the index", "vdUrl=2\nVPackageUrl=a;b;c\nVPackagePort=1;2\n", 41 % 2,
       {"a", "b", "c"}, {"1", "2"}},
      {"one server: index 0", "vdUrl=5\nVPackageUrl=a\nVPackagePort=1\n", 0, {"a"}, {"1"}},
      {"hosts without ports keep the settings", "vdUrl=1\nVPackageUrl=a;b\n", 1, settingsHosts, settingsPorts},
      {"no servers at all", "vdUrl=0\nVPackageUrl=;\nVPackagePort=;\n", -1, {}, {}},
  };
  for (const auto& c : cases) {
    PatchInfo info = Document(std::string("[vdsetting]\n") + c.vdsetting);
    // Fresh copies for each case, because the call may replace both lists through the pointers.
    std::vector<std::string> hosts = settingsHosts, ports = settingsPorts;
    // Handed over unseeded; the expected first draw of 41 relies on the clock frozen at tick 1.
    engine::RandomGenerator random;
    EXPECT_EQ(info.ChooseStreamingServer(&hosts, &ports, &random), c.index) << c.name;
    EXPECT_EQ(hosts, c.hosts) << c.name;
    EXPECT_EQ(ports, c.ports) << c.name;
  }
  // Pins the sequence the cases above depend on, and shows that seeding does not count as a draw.
  engine::RandomGenerator random;
  random.Seed(1);
  EXPECT_EQ(random.Next(), 41);
  EXPECT_EQ(random.Next(), 18467);
  EXPECT_EQ(random.Next(), 6334);
  EXPECT_EQ(random.draws(), 3u);
}

// Only the exact text "0" forbids advertisements; "00", an empty value and a missing section allow
// them. Reading succeeds even for an empty document, and the addresses are kept when the pop-up is
// forbidden.
TEST_F(PatchInfoTest, ReadAdvertisement) {
  const struct {
    const char* document;
    bool allowed;
    const char* ad1;
    const char* ad2;
  } cases[] = {
      {"[advertise]\npopad=0\nad1url=http://a/1\nad2url=http://a/2\n", false, "http://a/1", "http://a/2"},
      {"[advertise]\npopad=1\n", true, "", ""},
      {"[advertise]\npopad=\n", true, "", ""},
      {"", true, "", ""},
      {"[advertise]\npopad=00\n", true, "", ""},
  };
  for (const auto& c : cases) {
    PatchInfo info = Document(c.document);
    EXPECT_TRUE(info.ReadAdvertisement());
    EXPECT_EQ(info.AdvertisementsAllowed(), c.allowed) << c.document;
    EXPECT_EQ(info.ad1url(), c.ad1);
    EXPECT_EQ(info.ad2url(), c.ad2);
  }
}

}  // namespace
