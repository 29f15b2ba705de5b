/*
 * Tests how the launcher's settings file becomes a LauncherSettings structure and process-wide
 * state. Loading derives the root folder, makes it current, reads the plain entries, and builds
 * local paths from addresses. It then decides on streaming mode, and only in that mode reads the
 * streaming entries, creates the data folders and sets the rate limit. The fixture writes a
 * settings file into a temporary root, loads it and puts the global state back afterwards. The
 * SettingsRules tests check the parsing helpers without any file.
 */
#include "engine/Settings.h"

#include <gtest/gtest.h>

#include <climits>

#include "engine/StreamingHooks.h"
#include "engine/StreamingMode.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "platform/RootCase.h"
#include "platform/Text.h"
#include "streaming/VDPK.h"
#include "tests/support/TestSupport.h"

namespace {

using engine::LauncherSettings;
using testing_support::ScriptedPrompter;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// Loading changes the current directory, the streaming mode and the rate limit of the whole
// process. Both SetUp and TearDown reset the streaming state, so no test depends on the one before
// it.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be read before the first load, which makes the temporary root current.
    cwd_ = platform::GetEnv()->CurrentDirectory();
    ASSERT_TRUE(platform::GetEnv()->CreateDirectory(dir_.Path("launcher")));
    engine::SetStreamingMode(false);
    engine::ResetStreamingHooksForTesting();
  }
  void TearDown() override {
    // TearDown runs before dir_ is destroyed. Windows cannot remove a folder that is still the
    // current directory, so the process must leave it first.
    platform::GetEnv()->SetCurrentDirectory(cwd_);
    engine::SetStreamingMode(false);
    engine::ResetStreamingHooksForTesting();
  }
  void WriteSettings(const std::string& text) { WriteFileBytes(dir_.Path("launcher/launcher.ini"), text); }
  bool Load(LauncherSettings* s) { return engine::LoadSettingsAt(dir_.path(), s); }
  // True for folders only; a plain file of that name counts as absent.
  bool Exists(const std::string& relative) {
    return platform::GetEnv()->GetPathKind(dir_.Path(relative)) == platform::PathKind::kDirectory;
  }

  TempDir dir_;
  std::string cwd_;
  testing_support::StreamingGlobalsGuard streamingGlobals_;  // Load sets them
};

// Has streaming entries but no VPackage, so it loads in normal mode and those entries must be
// ignored. It also lacks VSpeed, which the speed limit test relies on when it expects the default.
const char kNormal[] =
    "[Launcher]\r\n"
    "PatchInfo=http://update.example/orin/patch.ini\r\n"
    "URL=http://news.example/\r\n"
    "ManualURL=http://manual.example/download\r\n"
    "GameExe=bin\\game.exe\r\n"
    "GameConfig=config\\ClientCfg.xml\r\n"
    "ServerInfo=http://update.example/orin/serverinfo.xml\r\n"
    "NewLauncher=http://update.example\\bin\\launcher.exe\r\n"
    "LocalLauncher=1.0.3\r\n"
    "LocalGame=2.1.0\r\n"
    "FirstInit=\r\n"
    "VPackageUrl=h1;h2\r\n"
    "PlayMusic=1\r\n"
    "[Config]\r\n"
    "Distribution=web\r\n";

TEST_F(SettingsTest, MissingFileIsNotConfiguredAndSaysNothing) {
  LauncherSettings s;
  // Even a failed load must clear values from earlier use, while the root and the settings path
  // are still filled in.
  s.localGame = "stale";
  EXPECT_FALSE(Load(&s));
  EXPECT_EQ(s.localGame, "");
  EXPECT_EQ(s.settingsPath, s.root + "launcher\\launcher.ini");
}

TEST_F(SettingsTest, NormalModeReadsEveryLauncherKey) {
  WriteSettings(kNormal);
  LauncherSettings s;
  ASSERT_TRUE(Load(&s));
  const std::string& root = s.root;
  ASSERT_FALSE(root.empty());
  EXPECT_TRUE(root.back() == '/' || root.back() == '\\');
  // The current directory comes without the closing separator that the root carries, so it is
  // added before the comparison. The case is normalized because the root is in lower case on
  // Windows.
  EXPECT_EQ(platform::NormalizeRootCase(platform::GetEnv()->CurrentDirectory() + root.back()), root);
  EXPECT_EQ(s.settingsPath, root + "launcher\\launcher.ini");
  EXPECT_EQ(s.patchInfoUrl, "http://update.example/orin/patch.ini");
  EXPECT_EQ(s.patchInfoPath, root + "launcher\\download\\patch.ini");
  EXPECT_EQ(s.newsUrl, "http://news.example/");
  EXPECT_EQ(s.manualUrl, "http://manual.example/download");
  EXPECT_EQ(s.gameExePath, root + "bin\\game.exe");
  EXPECT_EQ(s.gameConfigPath, root + "config\\ClientCfg.xml");
  EXPECT_EQ(s.serverInfoUrl, "http://update.example/orin/serverinfo.xml");
  EXPECT_EQ(s.serverInfoPath, root + "launcher\\download\\serverinfo.xml");
  EXPECT_EQ(s.newLauncherPath, root + "launcher\\download\\launcher.exe");  // the last backslash wins
  EXPECT_EQ(s.localLauncher, "1.0.3");
  EXPECT_EQ(s.localGame, "2.1.0");
  EXPECT_EQ(s.firstInit, "");
  // Outside streaming mode nothing of it is read.
  EXPECT_FALSE(engine::IsStreamingMode());
  EXPECT_TRUE(s.streamingHosts.empty());
  EXPECT_EQ(s.musicFlag, 0);
  // The default of 5000 applies although the entry was not read. The rate limit below is 5000 too,
  // not 5000 * 1024, which shows that loading never set it.
  EXPECT_EQ(s.speedLimit, 5000);
  EXPECT_FALSE(Exists("data"));
  EXPECT_EQ(engine::StreamingRateLimit(), 5000u);
}

TEST_F(SettingsTest, PathRules) {
  const struct {
    const char* what;
    std::string line;
    std::string LauncherSettings::*field;
    std::string expected;  // after the root
  } cases[] = {
      {"no separator", "PatchInfo=patch.ini", &LauncherSettings::patchInfoPath, "launcher\\download\\patch.ini"},
      {"slashes only", "ServerInfo=http://h/a/b/list.xml", &LauncherSettings::serverInfoPath, "launcher\\download\\list.xml"},
      {"backslash after slash", "NewLauncher=http://h/a\\b/new.exe", &LauncherSettings::newLauncherPath,
       "launcher\\download\\b/new.exe"},
      {"ends with a slash", "PatchInfo=http://h/dir/", &LauncherSettings::patchInfoPath, "launcher\\download\\"},
      {"missing", "x=1", &LauncherSettings::patchInfoPath, "launcher\\download\\"},
      {"game program, relative", "GameExe=bin\\game.exe", &LauncherSettings::gameExePath, "bin\\game.exe"},
      {"game program, leading backslash", "GameExe=\\game.exe", &LauncherSettings::gameExePath, "\\game.exe"},
      {"game program, unchanged case", "GameExe=Bin\\Game.EXE", &LauncherSettings::gameExePath, "Bin\\Game.EXE"},
      {"configuration", "GameConfig=config\\c.xml", &LauncherSettings::gameConfigPath, "config\\c.xml"},
  };
  for (const auto& c : cases) {
    WriteSettings("[Launcher]\r\n" + c.line + "\r\n");
    LauncherSettings s;
    ASSERT_TRUE(Load(&s)) << c.what;
    EXPECT_EQ(s.*(c.field), s.root + c.expected) << c.what;
  }
}

TEST_F(SettingsTest, FileRulesApply) {
  // Names in any case, values trimmed and cut to 511 characters, the file in UTF-16.
  const std::string longUrl(600, 'u');
  std::string text = "[launcher]\r\nlocalgame = 2.0 \r\nURL=" + longUrl + "\r\nFIRSTINIT=1\r\n";
  // Encoding the whole text as UTF-16 shows that names, trimming and the length limit work on
  // decoded characters.
  WriteSettings(testing_support::Utf16LeBytes(text));
  LauncherSettings s;
  ASSERT_TRUE(Load(&s));
  EXPECT_EQ(s.localGame, "2.0");
  EXPECT_EQ(s.newsUrl, std::string(511, 'u'));
  EXPECT_EQ(s.firstInit, "1");
}

// Both entries are compared as text, not as numbers. Streaming needs VPackage to be exactly "1"
// and VPackageFinished to be anything but "1", so "01" neither switches the mode on nor marks it
// as finished.
TEST_F(SettingsTest, StreamingModeDecision) {
  const struct {
    std::string vpackage, finished;
    bool streaming;
  } cases[] = {
      {"1", "", true},     {"1", "0", true},     {"1", "1", false},  {"1", " 1 ", false},  // trimmed by the file rules
      {"01", "", false},   {"1a", "", false},    {"yes", "", false}, {"", "", false},
      {"1", "01", true},   {"1", "true", true},
  };
  for (const auto& c : cases) {
    // The mandatory entries are always present, so a streaming case is not stopped by a message
    // box.
    WriteSettings("[Launcher]\r\nVPackage=" + c.vpackage + "\r\nVPackageFinished=" + c.finished +
                  "\r\nVPackageUrl=h\r\nVPackageVersion=v\r\nVPKClient=c\r\n");
    LauncherSettings s;
    // Starts from the opposite mode, so a load that merely leaves the mode alone fails the test in
    // either direction.
    engine::SetStreamingMode(!c.streaming);
    ASSERT_TRUE(Load(&s)) << c.vpackage << "/" << c.finished;
    EXPECT_EQ(engine::IsStreamingMode(), c.streaming) << c.vpackage << "/" << c.finished;
    EXPECT_EQ(s.streamingHosts.empty(), !c.streaming) << c.vpackage << "/" << c.finished;
  }
}

TEST_F(SettingsTest, StreamingModeReadsItsKeys) {
  WriteSettings(std::string(kNormal) +
                "[Launcher]\r\n"  // a second section of the name is never read
                "VSpeed=9\r\n"
                "[launcher]\r\n");
  // The keys go into the first section.
  ASSERT_TRUE(platform::WriteProfileString(dir_.Path("launcher/launcher.ini"), "Launcher", "VPackage", "1"));
  // The host list has doubled and outer semicolons and blanks around a name; two clean hosts must
  // remain.
  for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
           {"VPackageUrl", ";vp1.example;; vp2.example ;"},
           {"VPackagePort", "8080;8081"},
           {"VSpeed", "300"},
           {"PlayMusic", "1"},
           {"VPackageVersion", "v5"},
           {"VPKClient", "/client/orin_client.cpk"}}) {
    ASSERT_TRUE(platform::WriteProfileString(dir_.Path("launcher/launcher.ini"), "Launcher", kv.first, kv.second));
  }
  LauncherSettings s;
  ASSERT_TRUE(Load(&s));
  EXPECT_TRUE(engine::IsStreamingMode());
  EXPECT_EQ(s.streamingHosts, (std::vector<std::string>{"vp1.example", "vp2.example"}));
  EXPECT_EQ(s.streamingPorts, (std::vector<std::string>{"8080", "8081"}));
  EXPECT_EQ(s.speedLimit, 300);
  EXPECT_EQ(s.musicFlag, 1);
  EXPECT_EQ(s.vpackageVersion, "v5");
  EXPECT_EQ(s.vpkClient, "/client/orin_client.cpk");
  EXPECT_TRUE(Exists("data"));
  EXPECT_TRUE(Exists("data/map"));
  EXPECT_EQ(streaming::VersionPrefix(), "v5");
  // VSpeed counts KiB per second and the limit is in bytes: 300 * 1024 = 307200.
  EXPECT_EQ(engine::StreamingRateLimit(), 300u * 1024u);
}

TEST_F(SettingsTest, MandatoryStreamingKeysShowTheirBoxes) {
  // Each of the first four cases lacks one entry, and a quoted empty value counts as lacking. The
  // last one is trimmed to ";", which is not empty and passes. It has to stay last: the cases
  // share one folder, and a successful load creates the data folder that the box cases expect to
  // be absent.
  const struct {
    std::string keys;
    const char* box;
  } cases[] = {
      {"VPackageVersion=v\r\nVPKClient=c\r\n", "Don't VPackage url!"},
      {"VPackageUrl=h\r\nVPKClient=c\r\n", "Cannot find VPackage version!"},
      {"VPackageUrl=h\r\nVPackageVersion=\"\"\r\nVPKClient=c\r\n", "Cannot find VPackage version!"},
      {"VPackageUrl=h\r\nVPackageVersion=v\r\n", "Cannot find vpk client!"},
      {"VPackageUrl= ; \r\nVPackageVersion=v\r\nVPKClient=c\r\n", nullptr},  // not empty: loads
  };
  for (const auto& c : cases) {
    WriteSettings("[Launcher]\r\nVPackage=1\r\n" + c.keys);
    ScriptedPrompter prompter;
    // The answer is queued only when a box is due, so the number of prompts can be checked for
    // both kinds of case.
    if (c.box) prompter.Expect(platform::Answer::kOk);
    LauncherSettings s;
    EXPECT_EQ(Load(&s), c.box == nullptr) << c.keys;
    // The mode is set before the mandatory entries are checked, so it stays on even when the load
    // fails.
    EXPECT_TRUE(engine::IsStreamingMode());
    const auto prompts = prompter.prompts();
    ASSERT_EQ(prompts.size(), c.box ? 1u : 0u) << c.keys;
    if (c.box) {
      // Nothing of the streaming set-up happened.
      EXPECT_EQ(prompts[0].text, c.box);
      EXPECT_EQ(prompts[0].caption, "");
      EXPECT_EQ(prompts[0].buttons, platform::Buttons::kOk);
      EXPECT_EQ(prompts[0].icon, platform::Icon::kNone);
      EXPECT_FALSE(Exists("data"));
      EXPECT_EQ(streaming::VersionPrefix(), "");
    }
  }
}

// Empty pieces are dropped before blanks are trimmed. In "a; ;b" the middle piece is a blank when
// that happens, so it survives and ends up as an empty string.
TEST(SettingsRules, ListRule) {
  const struct {
    std::string value;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {";;;", {}},
      {";a;;b;", {"a", "b"}},
      {" a \t; b ", {"a", "b"}},
      {"a; ;b", {"a", "", "b"}},
      {"single", {"single"}},
      {"x;y;z", {"x", "y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::SplitSettingsList(c.value), c.pieces) << c.value;
}

TEST(SettingsRules, LastComponentAndNumbers) {
  EXPECT_EQ(engine::LastPathComponent("patch.ini"), "patch.ini");
  EXPECT_EQ(engine::LastPathComponent("http://h/x/patch.ini"), "patch.ini");
  // The backslash is looked for first, so the later slash does not cut the name any further.
  EXPECT_EQ(engine::LastPathComponent("a\\b/c"), "b/c");
  EXPECT_EQ(engine::LastPathComponent(""), "");
  // Leading blanks and a sign are accepted, and reading stops at the first character that is no
  // digit: " 7x" gives 7. Text without a number gives 0, and values out of range stop at the
  // 32-bit limits instead of wrapping.
  const struct {
    std::string text;
    int32_t value;
  } numbers[] = {{"42", 42}, {" 7x", 7}, {"-3", -3}, {"+8", 8}, {"abc", 0}, {"", 0},
                 {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}};
  for (const auto& n : numbers) EXPECT_EQ(engine::LeadingInteger(n.text), n.value) << n.text;
}

TEST(SettingsRules, RootFromModulePath) {
  // Lower case names the same folder on Windows only.
  const bool windows = testing_support::OnWine();
  EXPECT_EQ(engine::RootFromModulePath("C:\\Games\\Orin\\Launcher.exe"),
            windows ? "c:\\games\\orin\\" : "C:\\Games\\Orin\\");
  EXPECT_EQ(engine::RootFromModulePath("/opt/Orin/launcher"), windows ? "/opt/orin/" : "/opt/Orin/");
  // The bytes C3 84 are a capital A with umlaut in UTF-8, and C3 A4 the small one. Lowering the
  // case therefore has to work on characters, not just on ASCII bytes.
  EXPECT_EQ(engine::RootFromModulePath("C:\\\xC3\x84rger\\l.exe"), windows ? "c:\\\xC3\xA4rger\\" : "C:\\\xC3\x84rger\\");
  // Without a separator there is no folder part, so the root is empty.
  EXPECT_EQ(engine::RootFromModulePath("launcher.exe"), "");
}

TEST_F(SettingsTest, LoadForModuleUsesItsFolderAndMakesItCurrent) {
  WriteSettings(kNormal);
  // No file of this name is written, since only the folder part of the path matters.
  const std::string module = dir_.Path("launcher.exe");
  LauncherSettings s;
  ASSERT_TRUE(engine::LoadSettingsForModule(module, &s));
  EXPECT_EQ(s.root, engine::RootFromModulePath(module));
  EXPECT_EQ(s.localGame, "2.1.0");
  // Relative paths now name files under the root.
  EXPECT_EQ(platform::ReadProfileString("launcher\\launcher.ini", "Launcher", "LocalGame"), "2.1.0");
}

// The value is multiplied by 1024 in 32-bit unsigned arithmetic, and the product is applied only
// if it is above 1024. For 4194306 it is 2^32 + 2048, which wraps to 2048 and is applied; for
// 4194305 it wraps to 1024 and is not.
TEST_F(SettingsTest, SpeedLimitRule) {
  const struct {
    std::string vspeed;
    uint32_t limit;
  } cases[] = {
      {"", 5000u * 1024u},  // empty means 5000 KiB/s
      {"0", 5000u},         // 0 and 1 leave the limit as it was
      {"1", 5000u},
      {"2", 2048u},
      {"-1", 0xFFFFFC00u},  // the product is taken as unsigned
      {"4194304", 5000u},   // 4 GiB wraps to 0: left as it was
      {"4194305", 5000u},   // wraps to 1024: not above it
      {"4194306", 2048u},
  };
  for (const auto& c : cases) {
    // Brings the limit back to 5000 before each case. Without it, a value that leaves the limit
    // alone would show the result of the case before.
    engine::ResetStreamingHooksForTesting();
    WriteSettings("[Launcher]\r\nVPackage=1\r\nVPackageUrl=h\r\nVPackageVersion=v\r\nVPKClient=c\r\nVSpeed=" + c.vspeed +
                  "\r\n");
    LauncherSettings s;
    ASSERT_TRUE(Load(&s)) << c.vspeed;
    EXPECT_EQ(engine::StreamingRateLimit(), c.limit) << c.vspeed;
  }
}

TEST_F(SettingsTest, ReadAndWriteSpeedLimit) {
  WriteSettings(kNormal);
  LauncherSettings s;
  ASSERT_TRUE(Load(&s));
  EXPECT_EQ(engine::ReadSpeedLimit(&s), 5000);  // no VSpeed in the file
  std::vector<uint32_t> observed;
  // Collects each limit that is really applied, so a write without effect can be told from one
  // that sets the same value again.
  engine::SetStreamingRateObserver([&observed](uint32_t limit) { observed.push_back(limit); });
  // The limit takes effect at once, although these settings were loaded in normal mode: 3 * 1024 =
  // 3072.
  EXPECT_TRUE(engine::WriteSpeedLimit(&s, 3));
  EXPECT_EQ(platform::ReadProfileString(s.settingsPath, "Launcher", "VSpeed"), "3");
  EXPECT_EQ(engine::StreamingRateLimit(), 3072u);
  EXPECT_TRUE(engine::WriteSpeedLimit(&s, 1));
  EXPECT_EQ(engine::StreamingRateLimit(), 3072u);  // 1024 is not above 1024
  EXPECT_TRUE(engine::WriteSpeedLimit(&s, -20));
  EXPECT_EQ(platform::ReadProfileString(s.settingsPath, "Launcher", "VSpeed"), "-20");
  EXPECT_EQ(engine::ReadSpeedLimit(&s), -20);
  EXPECT_EQ(s.speedLimit, -20);
  // There are two entries for three writes, as the 1 was not applied. The product -20480 becomes
  // 4294946816 when taken as unsigned.
  EXPECT_EQ(observed, (std::vector<uint32_t>{3072u, static_cast<uint32_t>(-20 * 1024)}));
  // Every other line of the file is as the installer wrote it.
  std::string expected = kNormal;
  // The first write adds the entry at the end of its section, just before the next heading. Later
  // writes replace that line, so only the last value is found.
  expected.insert(expected.find("[Config]"), "VSpeed=-20\r\n");
  EXPECT_EQ(testing_support::ReadFileBytes(dir_.Path("launcher/launcher.ini")), expected);
}

}  // namespace
