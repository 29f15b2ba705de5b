/*
 * Checks the logic behind a game settings dialog, in two layers. The first group of tests runs
 * tables of inputs through pure decision functions: presets, window mode, display modes, speed
 * text and logon text. The second drives a GameSetup object against a real file in a temporary
 * folder, in the order the dialog uses: load into the controls, set the mode list, then save or
 * reset. Those tests compare the file byte for byte, since a failed step must leave it as it was.
 * The last test follows an accepted speed text into the settings file and the process-wide
 * streaming rate, which it resets at both ends.
 */
#include "shell/GameSetup.h"

#include <gtest/gtest.h>

#include "engine/Settings.h"
#include "engine/StreamingHooks.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "tests/support/TestSupport.h"

namespace {

using shell::AdapterMode;
using shell::DisplayMode;
using shell::GameSetup;
using shell::GameSetupControls;
using shell::Preset;
using testing_support::ReadFileBytes;
using testing_support::ReadFileIfPresent;
using testing_support::ScriptedPrompter;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// --- decisions -----------------------------------------------------------------------------------

TEST(GameSetupDecisions, PresetDetection) {
  // Columns are HWSkin, TerrainSpecular, NormalMap, TexDetail and TerrainDetail. Quality needs the
  // first four non-zero and the last exactly 3; performance needs the first four zero and the last
  // anything but 3. A mixture gives no preset, so {1, 1, 1, 2, 2} fails on its last value alone.
  const struct {
    int s, t, n, x, d;
    Preset expected;
  } cases[] = {
      {1, 1, 1, 2, 3, Preset::kQuality},
      {1, 1, 1, 1, 3, Preset::kQuality},   // any non-zero TexDetail counts
      {5, -1, 7, 9, 3, Preset::kQuality},  // "set" is "not 0"
      {1, 1, 1, 2, 2, Preset::kNone},      // TerrainDetail must be exactly 3
      {1, 1, 0, 2, 3, Preset::kNone},
      {1, 0, 0, 0, 0, Preset::kNone},
      {0, 0, 0, 0, 0, Preset::kPerformance},
      {0, 0, 0, 0, 2, Preset::kPerformance},  // TerrainDetail other than 3 does not count
      {0, 0, 0, 0, 3, Preset::kNone},         // HWSkin 0 with TerrainDetail 3
      {0, 1, 1, 2, 3, Preset::kNone},
      {0, 0, 0, 1, 0, Preset::kNone},
      {0, 0, 1, 0, 0, Preset::kNone},
      {0, 1, 0, 0, 0, Preset::kNone},
  };
  for (const auto& c : cases) {
    shell::PresetItems items;
    items.hwSkin = c.s;
    items.terrainSpecular = c.t;
    items.normalMap = c.n;
    items.texDetail = c.x;
    items.terrainDetail = c.d;
    // The values are streamed without separators, so a failure in the third row prints 5-1793.
    EXPECT_EQ(shell::DetectPreset(items), c.expected) << c.s << c.t << c.n << c.x << c.d;
  }
  // What OK writes for each preset is detected as that preset again.
  EXPECT_EQ(shell::DetectPreset(shell::PresetValues(Preset::kQuality)), Preset::kQuality);
  EXPECT_EQ(shell::DetectPreset(shell::PresetValues(Preset::kPerformance)), Preset::kPerformance);
  const shell::PresetItems q = shell::PresetValues(Preset::kQuality);
  // Detection also accepts a TexDetail of 1, but the preset is written with 2. The round trip
  // above would pass with either value, so the exact numbers are pinned here.
  EXPECT_EQ((std::vector<int>{q.hwSkin, q.terrainSpecular, q.normalMap, q.texDetail, q.terrainDetail}),
            (std::vector<int>{1, 1, 1, 2, 3}));
}

TEST(GameSetupDecisions, WindowedMapping) {
  // Only 2 means a window. Other numbers, negative or huge ones included, read as not a window
  // rather than as an error.
  const struct {
    int32_t item;
    bool window;
  } read[] = {{2, true}, {0, false}, {1, false}, {3, false}, {-2, false}, {INT32_MAX, false}};
  for (const auto& c : read) EXPECT_EQ(shell::IsWindowMode(c.item), c.window) << c.item;
  // Full screen wins if both boxes are set, and neither box gives 0. By the read table above, both
  // 0 and 1 come back as "not a window", so the difference between them is lost on the next load.
  const struct {
    bool fullScreen, window;
    int32_t written;
  } write[] = {{true, false, 1}, {false, true, 2}, {false, false, 0}, {true, true, 1}};
  for (const auto& c : write) EXPECT_EQ(shell::WindowedValue(c.fullScreen, c.window), c.written);
}

TEST(GameSetupDecisions, BitsPerPixel) {
  // Formats 23 and 25 have 16 bits and 20 has 24. The other rows expect 32, even for format 0, so
  // 32 acts as the fallback for a format without a rule of its own.
  const struct {
    uint32_t format, bits;
  } cases[] = {{20, 24}, {23, 16}, {25, 16}, {21, 32}, {22, 32}, {0, 32}, {26, 32}};
  for (const auto& c : cases) EXPECT_EQ(shell::BitsPerPixel(c.format), c.bits) << c.format;
  // The order is part of the check: 21 stands before 22, and the mode list test below relies on
  // the earlier format being kept when both offer the same size and depth.
  EXPECT_EQ((std::vector<uint32_t>(std::begin(shell::kListedModeFormats), std::end(shell::kListedModeFormats))),
            (std::vector<uint32_t>{23, 21, 22}));
}

TEST(GameSetupDecisions, ModeListFilterAndDeDuplication) {
  // Each row is width, height, refresh rate and format. A row must pass the size and rate checks
  // before it can claim its place; after that, width, height and depth identify a mode, and the
  // first row with that combination wins. The rate plays no part in that identity, so 1024x768
  // with format 23 appears once although it is enumerated at 60 and 75 Hz.
  const std::vector<AdapterMode> enumerated = {
      // R5G6B5 first
      {800, 600, 60, 23},     // too small
      {1024, 768, 72, 23},    // 72 Hz is not offered
      {1024, 768, 60, 23},    // kept: 1024x768 16
      {1024, 768, 75, 23},    // same size and depth at another rate: once
      {1023, 768, 60, 23},    // one pixel too narrow
      {1024, 767, 60, 23},    // one pixel too low
      {1280, 1024, 85, 23},   // kept
      // A8R8G8B8
      {1024, 768, 70, 21},    // kept: 1024x768 32
      {1920, 1080, 59, 21},   // 59 Hz
      {1920, 1080, 0, 21},    // rate unknown
      // X8R8G8B8: the same sizes and depth as A8R8G8B8 are not listed again
      {1024, 768, 60, 22},
      {1920, 1080, 60, 22},   // kept, with its own format
      {1280, 1024, 60, 22},   // kept: 32 bits, unlike the 16-bit one above
  };
  // Entries are width, height, depth and format, in order of acceptance. 1920x1080 carries format
  // 22 because both of its format 21 rows fail on their rate, and a rejected row must not block a
  // later one.
  const std::vector<DisplayMode> expected = {
      {1024, 768, 16, 23}, {1280, 1024, 16, 23}, {1024, 768, 32, 21}, {1920, 1080, 32, 22}, {1280, 1024, 32, 22},
  };
  const std::vector<DisplayMode> list = shell::BuildModeList(enumerated);
  // The whole list is compared, order included, because a combo box position is used as an index
  // into it.
  EXPECT_EQ(list, expected);
  // Combo position i names list entry i.
  EXPECT_EQ(shell::ModeTexts(list), (std::vector<std::string>{"1024x768 16Bit", "1280x1024 16Bit", "1024x768 32Bit",
                                                              "1920x1080 32Bit", "1280x1024 32Bit"}));
  // Nothing qualifies: an empty list.
  EXPECT_TRUE(shell::BuildModeList({{800, 600, 60, 22}, {1024, 768, 72, 22}}).empty());
  EXPECT_TRUE(shell::BuildModeList({}).empty());
}

TEST(GameSetupDecisions, ModeSelection) {
  // Entries 1 and 3 have the same size and depth and differ only in format, so a search for
  // 1280x1024 at 32 bits must stop at index 1.
  const std::vector<DisplayMode> list = {
      {1024, 768, 16, 23}, {1280, 1024, 32, 21}, {1024, 768, 32, 21}, {1280, 1024, 32, 22}};
  const struct {
    int32_t w, h, bits;
    int index;
  } cases[] = {
      {1024, 768, 32, 2}, {1024, 768, 16, 0}, {1280, 1024, 32, 1},  // first of equal entries
      {1280, 1024, 16, 0},                                          // no such depth: entry 0
      {0, 0, 0, 0},       {-1024, 768, 32, 0}, {1920, 1080, 32, 0},
  };
  // A size that matches at the wrong depth is no match: 1280x1024 at 16 bits falls back to entry
  // 0, just like an unknown or negative size.
  for (const auto& c : cases) EXPECT_EQ(shell::SelectModeIndex(list, c.w, c.h, c.bits), c.index) << c.w << "x" << c.h;
  // With an empty list there is no entry 0 to fall back to, so the result is -1, which callers
  // must not use as an index.
  EXPECT_EQ(shell::SelectModeIndex({}, 1024, 768, 32), -1);
}

TEST(GameSetupDecisions, SpeedText) {
  // The limit is in units of 1024 bytes and its byte count must fit 32 bits. 4194303 * 1024 is
  // 4294966272, which fits; 4194304 * 1024 is exactly 2^32, one more than the largest value.
  // Spaces around the number and leading zeros are accepted, but a sign, even a plus, is not.
  const struct {
    const char* text;
    bool accepted;
    int32_t value;
  } cases[] = {
      {"1", true, 1},          {"5000", true, 5000},   {" 250 ", true, 250},  {"0004", true, 4},
      {"4194303", true, 4194303},  // the largest limit the byte count holds
      {"4194304", false, 0},       // its bytes no longer fit 32 bits
      {"2147483648", false, 0},    {"99999999999999999999", false, 0},
      {"0", false, 0},         {"000", false, 0},      {"-5", false, 0},      {"+5", false, 0},
      {"abc", false, 0},       {"12abc", false, 0},    {"1 2", false, 0},     {"", false, 0},
      {"   ", false, 0},       {"1.5", false, 0},      {"\xEF\xBC\x91", false, 0},  // a full-width digit
  };
  for (const auto& c : cases) {
    // -7 is a value no accepted text can give, so finding it afterwards proves that a rejected
    // text leaves the output variable alone.
    int32_t value = -7;
    EXPECT_EQ(shell::ParseSpeedText(c.text, &value), c.accepted) << c.text;
    EXPECT_EQ(value, c.accepted ? c.value : -7) << c.text;
  }
  EXPECT_EQ(shell::SpeedText(5000), "5000");
  // Formatting does no range check: a negative number is shown as it is, although ParseSpeedText
  // would refuse the same text.
  EXPECT_EQ(shell::SpeedText(-20), "-20");
}

TEST(GameSetupDecisions, LogonEntry) {
  // The path is put in lower case, a trailing .exe is dropped in whatever case it is written, and
  // the fixed ending is added with its capital S kept. A path without that extension is used
  // whole, as the next line shows.
  EXPECT_EQ(shell::ExpectedLogonText("C:\\Games\\Orin\\Launcher.EXE"), "c:\\games\\orin\\launcher\\kickstartS.exe");
  EXPECT_EQ(shell::ExpectedLogonText("/home/Player/Orin/launcher"), "/home/player/orin/launcher\\kickstartS.exe");
  EXPECT_EQ(shell::ExpectedLogonText("launcher.exe"), "launcher\\kickstartS.exe");

  // The comparison ignores the case of ASCII letters but is otherwise exact over the whole text: a
  // trailing space, surrounding quotes or a missing last letter makes it fail.
  const std::string expected = "c:\\games\\orin\\launcher\\kickstartS.exe";
  const struct {
    const char* stored;
    bool matches;
  } cases[] = {
      {"c:\\games\\orin\\launcher\\kickstartS.exe", true},
      {"C:\\GAMES\\ORIN\\LAUNCHER\\KICKSTARTS.EXE", true},  // upper case counts as registered
      {"c:\\games\\orin\\launcher\\kickstarts.exe", true},
      {"", false},
      {"c:\\games\\orin\\launcher\\kickstartS.exe ", false},   // the whole text
      {"\"c:\\games\\orin\\launcher\\kickstartS.exe\"", false},
      {"c:\\games\\orin\\launcher\\kickstartS.ex", false},
      {"d:\\games\\orin\\launcher\\kickstartS.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::LogonTextMatches(c.stored, expected), c.matches) << c.stored;
  // Only ASCII letters fold.
  EXPECT_FALSE(shell::LogonTextMatches("\xC3\x89", "\xC3\xA9"));

  using shell::LogonWrite;
  // The first argument is the state wanted, the second whether the stored text already matches. A
  // write happens only when the two differ: the expected text to turn the entry on, an empty one
  // to turn it off.
  EXPECT_EQ(shell::DecideLogonWrite(true, false), LogonWrite::kExpected);
  EXPECT_EQ(shell::DecideLogonWrite(true, true), LogonWrite::kNone);
  EXPECT_EQ(shell::DecideLogonWrite(false, true), LogonWrite::kEmpty);
  EXPECT_EQ(shell::DecideLogonWrite(false, false), LogonWrite::kNone);
}

// --- the configuration file ----------------------------------------------------------------------

// A configuration as the game keeps it: items the dialog edits and many it does not, an item with
// further attributes, one under another tag name, a comment and text the table ignores.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- written by the game -->\n"
    "<root>\n"
    "  <item name=\"Console\" value=\"0\" />\n"
    "  <item name=\"Windowed\" value=\"0\" />\n"
    "  <item name=\"HWSkin\" value=\"1\" />\n"
    "  <item name=\"TerrainSpecular\" value=\"1\" />\n"
    "  <item name=\"NormalMap\" value=\"1\" />\n"
    "  <item name=\"TexDetail\" value=\"1\" />\n"
    "  <item name=\"TerrainDetail\" value=\"3\" />\n"
    "  <item name=\"PelsWidth\" value=\"1280\" />\n"
    "  <item name=\"PelsHeight\" value=\"1024\" />\n"
    "  <item name=\"BitsPerPel\" value=\"32\" />\n"
    "  <item name=\"DisplayFrequency\" value=\"75\" />\n"
    "  <item name=\"SoundEffectVolume\" value=\"35\" min=\"0\" max=\"100\" />\n"
    "  <option name=\"LastServer\" value=\"\xE4\xB8\x9C\xE6\x96\xB9\" />\n"
    "  loose text\n"
    "  <item name=\"WaterSpeculart\" value=\"1\" />\n"
    "</root>\n";

// Position 1 is the mode that kConfig names, 1280x1024 at 32 bits, so SetModes must return 1 after
// that file is loaded. The valid positions are 0 to 2, and a later case uses 3 as the first one
// outside.
const std::vector<DisplayMode> kModes = {{1024, 768, 32, 21}, {1280, 1024, 32, 21}, {1600, 1200, 32, 22}};

// Google Test builds a new fixture object for each test, so each one starts with its own folder
// and no file left by another.
class GameSetupFile : public ::testing::Test {
 protected:
  // The .xml ending matters: a test further down shows that the same contents under another ending
  // are refused.
  std::string path() const { return dir_.Path("ClientCfg.xml"); }
  // What the table's own saver writes for kConfig after the given items were set.
  static std::string Expected(const std::string& text, const std::vector<std::pair<std::string, int32_t>>& set) {
    // The expected text comes from the same table class that does the saving. Comparisons against
    // it therefore show which items changed and that the others survived, but they don't pin the
    // printed layout itself.
    var_container t;
    EXPECT_TRUE(t.LoadFromXmlText(text));
    for (const auto& s : set) t.SetInt(shell::ValueKey(s.first), s.second);
    return t.PrintXml();
  }

  // Owns the folder in which the tests create their files.
  TempDir dir_;
};

TEST_F(GameSetupFile, LoadFillsTheControls) {
  // Each row packs its items into one string as name="value" pairs with a single space between
  // them; the loop below unpacks them. The odd rows need care. In the last one the quality preset
  // appears only if the out-of-range HWSkin still reads as non-zero and "+3" reads as exactly 3.
  // In " 2 " the spaces must not hide the window mode.
  const struct {
    std::string items;
    bool window, fullScreen, performance, quality;
  } cases[] = {
      {"Windowed=\"0\" HWSkin=\"1\" TerrainSpecular=\"1\" NormalMap=\"1\" TexDetail=\"1\" TerrainDetail=\"3\"",
       false, true, false, true},
      {"Windowed=\"2\" HWSkin=\"0\" TerrainSpecular=\"0\" NormalMap=\"0\" TexDetail=\"0\" TerrainDetail=\"0\"",
       true, false, true, false},
      {"Windowed=\" 2 \" HWSkin=\"0\" TerrainSpecular=\"0\" NormalMap=\"0\" TexDetail=\"0\" TerrainDetail=\"3\"",
       true, false, false, false},
      // Not numbers and numbers out of range read by the table's rule, never crash.
      {"Windowed=\"window\" HWSkin=\"yes\" TerrainSpecular=\"\" NormalMap=\"0x1\" TexDetail=\"-0\" TerrainDetail=\"3.9\"",
       false, true, false, false},
      {"Windowed=\"99999999999999\" HWSkin=\"-99999999999\" TerrainSpecular=\"1e3\" NormalMap=\"7\" TexDetail=\"2\" "
       "TerrainDetail=\"+3\"",
       false, true, false, true},
  };
  for (const auto& c : cases) {
    // One item per attribute pair, written as the game writes them.
    std::string text = "<root>";
    // Cuts out one pair per round. For Windowed="0" HWSkin="1" the equals sign is at 8 and the
    // closing quote at 11, so the value is copied with its quotes as "0" and the next name starts
    // at 13. Looking for the quote rather than a space lets a value such as " 2 " contain spaces.
    size_t at = 0;
    while (at < c.items.size()) {
      const size_t eq = c.items.find('=', at);
      const size_t close = c.items.find('"', c.items.find('"', eq) + 1);
      text += "<item name=\"" + c.items.substr(at, eq - at) + "\" value=" + c.items.substr(eq + 1, close - eq) + "/>";
      at = close + 2;
    }
    // The four mode items are given different numbers, so that two fields swapped while loading
    // would show up in the check of configuredMode below.
    text += "<item name=\"PelsWidth\" value=\"1\"/><item name=\"PelsHeight\" value=\"2\"/>"
            "<item name=\"BitsPerPel\" value=\"3\"/><item name=\"DisplayFrequency\" value=\"4\"/></root>";
    WriteFileBytes(path(), text);
    GameSetup setup;
    GameSetupControls controls;
    // Every box starts out set, so a box expected to be clear passes only if loading writes it;
    // false values left over from construction can't hide a missing assignment.
    controls.preferPerformance = controls.preferQuality = controls.windowMode = controls.fullScreenMode = true;
    ASSERT_TRUE(setup.LoadGameSetup(path(), &controls)) << text;
    EXPECT_EQ(controls.windowMode, c.window) << text;
    EXPECT_EQ(controls.fullScreenMode, c.fullScreen) << text;
    EXPECT_EQ(controls.preferPerformance, c.performance) << text;
    EXPECT_EQ(controls.preferQuality, c.quality) << text;
    const shell::ConfiguredMode& m = setup.configuredMode();
    EXPECT_EQ((std::vector<int32_t>{m.pelsWidth, m.pelsHeight, m.bitsPerPel, m.displayFrequency}),
              (std::vector<int32_t>{1, 2, 3, 4}));
  }
}

TEST_F(GameSetupFile, MissingItemsArePromptedAndReadAsZero) {
  // Only Windowed is present among the items the dialog reads. Music is there as an item that does
  // not belong to it and must cause no question.
  WriteFileBytes(path(), "<root><item name=\"Windowed\" value=\"2\"/><item name=\"Music\" value=\"1\"/></root>");
  ScriptedPrompter prompter;
  // Each missing item asks a question, and Yes lets the load go on with 0 in its place.
  prompter.SetDefault(platform::Answer::kYes);
  GameSetup setup;
  GameSetupControls controls;
  ASSERT_TRUE(setup.LoadGameSetup(path(), &controls));
  std::vector<std::string> messages;
  // Only the first line of each prompt is kept, which leaves the rest of the wording free to
  // change.
  for (const auto& p : prompter.prompts()) messages.push_back(p.text.substr(0, p.text.find("\r\n")));
  const std::vector<std::string> expected = {
      "Couldn't find <HWSkin> in var_container",    "Couldn't find <TerrainSpecular> in var_container",
      "Couldn't find <NormalMap> in var_container", "Couldn't find <TexDetail> in var_container",
      "Couldn't find <TerrainDetail> in var_container", "Couldn't find <PelsWidth> in var_container",
      "Couldn't find <PelsHeight> in var_container", "Couldn't find <BitsPerPel> in var_container",
      "Couldn't find <DisplayFrequency> in var_container",
  };
  // Order and count both matter: one question per missing item, in the order they are read, and
  // none for Windowed.
  EXPECT_EQ(messages, expected);
  EXPECT_TRUE(controls.windowMode);
  EXPECT_TRUE(controls.preferPerformance);  // every preset item reads as 0
  EXPECT_EQ(setup.SetModes(kModes), 0);     // no configured mode: the first entry
}

TEST_F(GameSetupFile, BadFilesLoseNothing) {
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "<root>";
  // This is well-formed and holds a valid item, so only its size can be the reason to refuse it:
  // the padding alone is 64 MiB plus one byte.
  const std::string huge = "<root><item name=\"Windowed\" value=\"2\"/>" + std::string((64u << 20) + 1, ' ') + "</root>";
  // Each row gives the bytes to place in the file, or no file at all. The binary row passes its
  // length of 10 explicitly because it starts with a zero byte, at which a plain C string would
  // end.
  const struct {
    const char* what;
    bool exists;
    std::string bytes;
  } cases[] = {
      {"missing", false, ""},
      {"empty", true, ""},
      {"not XML", true, "Windowed=2\r\nHWSkin=1\r\n"},
      {"binary", true, std::string("\x00\xFF\xFE<root>\x01", 10)},
      {"cut in the middle", true, std::string(kConfig).substr(0, 200)},
      {"no root", true, "<config><item name=\"Windowed\" value=\"2\"/></config>"},
      {"root without items", true, "<root>text only</root>"},
      {"not UTF-8", true, "<root><item name=\"Windowed\" value=\"\xE9\"/></root>"},
      {"nested too deep", true, deep},
      {"larger than a configuration can be", true, huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row left, so that the "missing" case really finds no file whatever
    // the order of the rows.
    platform::GetEnv()->DeleteFile(path());
    if (c.exists) WriteFileBytes(path(), c.bytes);
    GameSetup setup;
    GameSetupControls controls;
    // Two boxes are set beforehand because a failed load must clear the controls, not just leave
    // them alone.
    controls.windowMode = controls.preferQuality = true;
    EXPECT_FALSE(setup.LoadGameSetup(path(), &controls));
    EXPECT_FALSE(controls.windowMode || controls.fullScreenMode || controls.preferPerformance || controls.preferQuality);
    EXPECT_FALSE(setup.loaded());
    // OK after a failed load writes no file; neither do the first-run defaults.
    controls.fullScreenMode = true;
    // A valid position in a filled list takes away any other reason for the save to fail: what
    // stops it is the failed load.
    controls.selectedMode = 0;
    setup.SetModes(kModes);
    EXPECT_FALSE(setup.SaveGameSetup(controls));
    EXPECT_FALSE(setup.ResetGameConfig(path(), 1920, 1080));
    if (c.exists) {
      EXPECT_TRUE(ReadFileBytes(path()) == c.bytes);  // not printed: may be 64 MiB
    } else {
      // A refused save or reset must not create the file either.
      EXPECT_EQ(platform::GetEnv()->GetPathKind(path()), platform::PathKind::kNone);
    }
    // The temporary file used for saving has this name; finding it would mean that a refused write
    // had begun.
    EXPECT_EQ(platform::GetEnv()->GetPathKind(path() + ".tmp~"), platform::PathKind::kNone);
  }
}

TEST_F(GameSetupFile, LoadFailureAfterASuccessForgetsTheOldTable) {
  WriteFileBytes(path(), kConfig);
  GameSetup setup;
  GameSetupControls controls;
  ASSERT_TRUE(setup.LoadGameSetup(path(), &controls));
  // The same object now meets a bad file. If it kept the first table, the save below would replace
  // the new contents with the old configuration.
  WriteFileBytes(path(), "not a configuration");
  EXPECT_FALSE(setup.LoadGameSetup(path(), &controls));
  EXPECT_FALSE(setup.SaveGameSetup(controls));
  EXPECT_FALSE(setup.ResetGameConfig(path(), 1024, 768));
  // Neither refused call touched the bytes that are there now.
  EXPECT_EQ(ReadFileBytes(path()), "not a configuration");
}

TEST_F(GameSetupFile, SaveWritesTheEditedItemsAndKeepsEveryOther) {
  // The written list holds just the items that should change; Expected applies it to kConfig, so
  // an extra change fails too. Mode items are written only for a position inside the list, which
  // is why -1 and 3 leave the resolution alone. Preset items are written only when one of the two
  // preset boxes is set.
  const struct {
    const char* what;
    bool window, fullScreen, performance, quality;
    int selected;
    std::vector<std::pair<std::string, int32_t>> written;
  } cases[] = {
      // The file shows full screen and the quality preset (TexDetail 1): OK writes 1 and TexDetail 2.
      {"as shown", false, true, false, true, 1,
       {{"Windowed", 1}, {"HWSkin", 1}, {"TerrainSpecular", 1}, {"NormalMap", 1}, {"TexDetail", 2},
        {"TerrainDetail", 3}, {"PelsWidth", 1280}, {"PelsHeight", 1024}, {"BitsPerPel", 32}}},
      {"window, performance, another mode", true, false, true, false, 2,
       {{"Windowed", 2}, {"HWSkin", 0}, {"TerrainSpecular", 0}, {"NormalMap", 0}, {"TexDetail", 0},
        {"TerrainDetail", 0}, {"PelsWidth", 1600}, {"PelsHeight", 1200}, {"BitsPerPel", 32}}},
      // Nothing checked and no mode selected: Windowed 0, preset and resolution items as they were.
      {"nothing checked", false, false, false, false, -1, {{"Windowed", 0}}},
      {"position outside the list", false, true, false, false, 3, {{"Windowed", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(path(), kConfig);
    GameSetup setup;
    GameSetupControls controls;
    ASSERT_TRUE(setup.LoadGameSetup(path(), &controls));
    // SetModes must follow the load, since it looks up the size and depth that were read from the
    // file.
    EXPECT_EQ(setup.SetModes(kModes), 1);  // 1280x1024 32 from the file
    controls.windowMode = c.window;
    controls.fullScreenMode = c.fullScreen;
    controls.preferPerformance = c.performance;
    controls.preferQuality = c.quality;
    controls.selectedMode = c.selected;
    ASSERT_TRUE(setup.SaveGameSetup(controls));
    const std::string saved = ReadFileBytes(path());
    // Compares the complete file, so a lost comment-free item, a changed attribute or a different
    // order of items would be noticed.
    EXPECT_EQ(saved, Expected(kConfig, c.written));
    EXPECT_EQ(platform::GetEnv()->GetPathKind(path() + ".tmp~"), platform::PathKind::kNone);
    // Read back: what the dialog wrote, and the items it does not edit with all their attributes.
    var_container back;
    ASSERT_TRUE(back.LoadFromXmlText(saved));
    for (const auto& w : c.written) EXPECT_EQ(back.LookupInt(w.first), w.second) << w.first;
    // Snapshot keys put the attribute before the item name, as in "min SoundEffectVolume", while
    // LookupInt above takes the bare name and reads its value.
    const auto all = back.Snapshot();
    EXPECT_EQ(all.at("min SoundEffectVolume"), "0");
    EXPECT_EQ(all.at("max SoundEffectVolume"), "100");
    EXPECT_EQ(all.at("value LastServer"), "\xE4\xB8\x9C\xE6\x96\xB9");
    EXPECT_EQ(all.at("value DisplayFrequency"), "75");
    EXPECT_EQ(all.at("value WaterSpeculart"), "1");
  }
}

// Saving goes through a temporary file beside the real one, so a failure before the replacement
// leaves the old contents complete.
TEST_F(GameSetupFile, FailedReplaceLeavesTheOldFile) {
  WriteFileBytes(path(), kConfig);
  GameSetup setup;
  GameSetupControls controls;
  ASSERT_TRUE(setup.LoadGameSetup(path(), &controls));
  setup.SetModes(kModes);
  controls.windowMode = true;
  controls.fullScreenMode = false;
  // The temporary file cannot be made: a folder holds its name.
  ASSERT_TRUE(platform::GetEnv()->CreateDirectory(path() + ".tmp~"));
  EXPECT_FALSE(setup.SaveGameSetup(controls));
  EXPECT_EQ(ReadFileBytes(path()), kConfig);
  EXPECT_FALSE(setup.ResetGameConfig(path(), 1024, 768));
  EXPECT_EQ(ReadFileBytes(path()), kConfig);
  // Once it can, the same OK goes through.
  ASSERT_TRUE(platform::GetEnv()->RemoveDirectory(path() + ".tmp~"));
  // The object keeps its table through both failed calls, so no second load is needed.
  EXPECT_TRUE(setup.SaveGameSetup(controls));
  var_container back;
  ASSERT_TRUE(back.LoadFromXml(path()));
  // The failed reset in between was meant to write 1 to this item; the repeated save must still
  // put the dialog's own choice, 2, into the file.
  EXPECT_EQ(back.LookupInt("Windowed"), 2);
}

TEST_F(GameSetupFile, PathWithoutXmlIsNeverWritten) {
  // The contents are a valid configuration, so the ending of the name is the only thing that can
  // make these calls fail.
  const std::string other = dir_.Path("ClientCfg.cfg");
  WriteFileBytes(other, kConfig);
  GameSetup setup;
  GameSetupControls controls;
  EXPECT_FALSE(setup.LoadGameSetup(other, &controls));
  EXPECT_FALSE(setup.ResetGameConfig(other, 1024, 768));
  EXPECT_EQ(ReadFileBytes(other), kConfig);
}

TEST_F(GameSetupFile, ResetWritesEveryDefault) {
  // A second copy of the defaults, kept apart from kDefaultGameItems so that a change there fails
  // here. Names such as VerSynch, WaterSpeculart and SceneDetal are keys in the file: with a
  // different spelling, another item would be written and the existing one left unchanged.
  const std::vector<std::pair<std::string, int32_t>> defaults = {
      {"Console", 0},           {"Windowed", 1},      {"VerSynch", 0},     {"HWSkin", 1},
      {"TerrainSpecular", 1},   {"NormalMap", 1},     {"TexDetail", 2},    {"TerrainDetail", 3},
      {"depthoffield", 0},      {"WaterSpeculart", 1}, {"WaterRefract", 1}, {"WaterReflect", 2},
      {"SoundEffectVolume", 50}, {"SoundEffect", 1},  {"RoleView", 8},     {"SceneDetal", 8},
      {"RoleShadow", 1},        {"Music", 1},         {"MusicVolume", 40}, {"MultiSampleType", 0},
      {"FarView", 8},           {"EffectDetail", 4},  {"CombatMusic", 1},  {"DrawGrass", 1},
  };
  std::vector<std::pair<std::string, int32_t>> table;
  for (const auto& d : shell::kDefaultGameItems) table.emplace_back(d.name, d.value);
  EXPECT_EQ(table, defaults);  // names letter for letter, in the order they are written

  // The size comes from the arguments of ResetGameConfig, not from the table of defaults, so it is
  // added after them.
  std::vector<std::pair<std::string, int32_t>> all = defaults;
  all.emplace_back("PelsWidth", 1366);
  all.emplace_back("PelsHeight", 768);
  // Without a load first: Reset reads the file itself.
  {
    WriteFileBytes(path(), kConfig);
    GameSetup setup;
    ASSERT_TRUE(setup.ResetGameConfig(path(), 1366, 768));
    EXPECT_TRUE(setup.loaded());
    // Items missing from kConfig, such as FarView, are added, while those without a default keep
    // what the file held.
    EXPECT_EQ(ReadFileBytes(path()), Expected(kConfig, all));
  }
  // After a load: the table read then is written with the defaults.
  {
    WriteFileBytes(path(), kConfig);
    GameSetup setup;
    GameSetupControls controls;
    ASSERT_TRUE(setup.LoadGameSetup(path(), &controls));
    ASSERT_TRUE(setup.ResetGameConfig(path(), 1366, 768));
    const std::string saved = ReadFileBytes(path());
    EXPECT_EQ(saved, Expected(kConfig, all));
    // A new object reads the file again, so these checks depend on what was written and not on the
    // table still in memory. The defaults must show as full screen, from Windowed 1, and as the
    // quality preset, from 1, 1, 1, 2, 3.
    GameSetup again;
    ASSERT_TRUE(again.LoadGameSetup(path(), &controls));
    EXPECT_TRUE(controls.fullScreenMode);
    EXPECT_TRUE(controls.preferQuality);
    EXPECT_EQ(again.configuredMode().pelsWidth, 1366);
    EXPECT_EQ(again.configuredMode().bitsPerPel, 32);  // not a default: kept from the file
  }
}

TEST(GameSetupSpeed, OnlyAcceptedTextsReachTheSettingsFile) {
  TempDir dir;
  ASSERT_TRUE(platform::GetEnv()->CreateDirectory(dir.Path("launcher")));
  engine::LauncherSettings settings;
  settings.settingsPath = dir.Path("launcher/launcher.ini");
  // Starts from a known limit, so that a rejected text is seen to leave 300 in place rather than
  // an empty entry.
  WriteFileBytes(settings.settingsPath, "[Launcher]\r\nVSpeed=300\r\n");
  // The streaming rate is shared by the whole process; without this, a value set by an earlier
  // test would break the check of the default below.
  engine::ResetStreamingHooksForTesting();
  // The last two would turn into 0 in 32-bit arithmetic: 4294967296 is 2^32 itself, and 4194304
  // reaches it once multiplied by 1024.
  for (const char* text : {"0", "-5", "abc", "", "4294967296", "4194304"}) {
    EXPECT_FALSE(shell::SaveSpeedText(&settings, text)) << text;
    EXPECT_EQ(platform::ReadProfileString(settings.settingsPath, "Launcher", "VSpeed"), "300") << text;
  }
  // Refused texts must leave the live rate alone as well as the file.
  EXPECT_EQ(engine::StreamingRateLimit(), engine::kDefaultStreamingRateLimit);
  EXPECT_TRUE(shell::SaveSpeedText(&settings, "64"));
  EXPECT_EQ(platform::ReadProfileString(settings.settingsPath, "Launcher", "VSpeed"), "64");
  EXPECT_EQ(engine::ReadSpeedLimit(&settings), 64);
  // The file holds 64 but the live rate is in bytes, 65536.
  EXPECT_EQ(engine::StreamingRateLimit(), 64u * 1024u);
  // The text is valid here, so the missing settings object alone causes the refusal.
  EXPECT_FALSE(shell::SaveSpeedText(nullptr, "64"));
  // Puts the shared rate back for the tests that run after this one.
  engine::ResetStreamingHooksForTesting();
}

}  // namespace
