/*
 * Translates between the setup dialog's control states and the items of the game configuration
 * file, with helpers for the speed field and the log-on entry. Most functions are pure; GameSetup
 * holds the shared state: the item table, its path, the configured mode and the offered mode list.
 * SaveGameSetup writes only after LoadGameSetup or ResetGameConfig has loaded a file. SetModes
 * belongs between loading and saving, as it selects by the mode that was read and keeps the list
 * that saving indexes. Both writers change the table and end in Save, which prints it and swaps it
 * in through a temporary file.
 */
#include "shell/GameSetup.h"

#include <cstdio>

#include "engine/Settings.h"
#include "platform/Env.h"

namespace shell {

// --- display mode and quality preset -------------------------------------------------------------

bool IsWindowMode(int32_t windowed) { return windowed == kWindowedWindow; }

int32_t WindowedValue(bool fullScreenChecked, bool windowModeChecked) {
  // Full screen wins when both flags are set. Both 1 and 0 read back as full screen in
  // IsWindowMode.
  if (fullScreenChecked) return 1;
  if (windowModeChecked) return kWindowedWindow;
  return 0;
}

// SaveGameSetup pairs these names by position with its array of values, so both must keep the same
// order.
const char* const kPresetItemNames[5] = {"HWSkin", "TerrainSpecular", "NormalMap", "TexDetail", "TerrainDetail"};

Preset DetectPreset(const PresetItems& items) {
  const bool t = items.terrainSpecular != 0;
  const bool n = items.normalMap != 0;
  const bool x = items.texDetail != 0;
  // Only 3 counts as set: with hwSkin 0 and the other items 0, a terrainDetail of 2 still shows
  // performance, while 3 shows neither preset.
  const bool d = items.terrainDetail == 3;
  if (items.hwSkin != 0) return (t && n && x && d) ? Preset::kQuality : Preset::kNone;
  return (!t && !n && !x && !d) ? Preset::kPerformance : Preset::kNone;
}

PresetItems PresetValues(Preset preset) {
  PresetItems items;  // performance: all 0
  if (preset == Preset::kQuality) {
    items.hwSkin = 1;
    items.terrainSpecular = 1;
    items.normalMap = 1;
    // DetectPreset accepts any non-zero value here, so a file holding 1 also shows quality; saving
    // with that preset checked writes 2.
    items.texDetail = 2;
    // Has to equal the value DetectPreset tests for, or a saved quality preset would load back as
    // neither.
    items.terrainDetail = 3;
  }
  return items;
}

// --- the resolution list -------------------------------------------------------------------------

const uint32_t kListedModeFormats[3] = {kFormatR5G6B5, kFormatA8R8G8B8, kFormatX8R8G8B8};

uint32_t BitsPerPixel(uint32_t format) {
  switch (format) {
    case kFormatR8G8B8:
      return 24;
    case kFormatR5G6B5:
    case kFormatX1R5G5B5:
      return 16;
    // Both 32-bit listed formats land here, which is why BuildModeList merges their modes of equal
    // size.
    default:
      return 32;
  }
}

std::vector<DisplayMode> BuildModeList(const std::vector<AdapterMode>& enumerated) {
  std::vector<DisplayMode> list;
  for (const AdapterMode& m : enumerated) {
    // Both minimums must hold: 1280x720 is dropped for its height.
    if (m.width < 1024 || m.height < 768) continue;
    if (m.refreshRate != 60 && m.refreshRate != 70 && m.refreshRate != 75 && m.refreshRate != 85) continue;
    const DisplayMode mode{m.width, m.height, BitsPerPixel(m.format), m.format};
    bool present = false;
    for (const DisplayMode& e : list) {
      // The format is not compared, so operator== would not do here. 1280x1024 in A8R8G8B8 and
      // X8R8G8B8 becomes one 32-bit entry, while R5G6B5 adds a second one with 16 bits. Refresh
      // rates collapse the same way.
      if (e.width == mode.width && e.height == mode.height && e.bitsPerPixel == mode.bitsPerPixel) {
        present = true;
        break;
      }
    }
    if (!present) list.push_back(mode);
  }
  return list;
}

std::string ModeText(const DisplayMode& mode) {
  // The values come from the adapter as unsigned numbers and are shown as the signed ones the
  // combo box always showed; real modes are far below the point where the two differ.
  char text[64];
  // Three numbers of at most 11 characters, 5 fixed characters and the terminator need 39 bytes,
  // so the text always fits.
  std::snprintf(text, sizeof text, "%dx%d %dBit", static_cast<int>(mode.width), static_cast<int>(mode.height),
                static_cast<int>(mode.bitsPerPixel));
  return text;
}

std::vector<std::string> ModeTexts(const std::vector<DisplayMode>& modes) {
  std::vector<std::string> texts;
  texts.reserve(modes.size());
  for (const DisplayMode& m : modes) texts.push_back(ModeText(m));
  return texts;
}

int SelectModeIndex(const std::vector<DisplayMode>& modes, int32_t pelsWidth, int32_t pelsHeight,
                    int32_t bitsPerPel) {
  // Has to come before the fallback at the end, since position 0 does not exist in an empty list.
  if (modes.empty()) return -1;
  for (size_t i = 0; i < modes.size(); ++i) {
    const DisplayMode& m = modes[i];
    // Compared as the configuration's signed numbers: a negative item matches nothing.
    if (static_cast<int64_t>(m.width) == pelsWidth && static_cast<int64_t>(m.height) == pelsHeight &&
        static_cast<int64_t>(m.bitsPerPixel) == bitsPerPel) {
      return static_cast<int>(i);
    }
  }
  // A configured size that is not listed, such as 800x600, selects the first entry, and saving
  // with that selection replaces the configured size.
  return 0;
}

// --- the speed field -----------------------------------------------------------------------------

bool ParseSpeedText(const std::string& text, int32_t* kibPerSecond) {
  // Only the space character is trimmed; a tab stays in the range and fails the digit test.
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  if (b == e) return false;
  int64_t n = 0;
  for (size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
    // The limit works out to 4194303, so "4194304" fails at its last digit. Leading zeros do no
    // harm: "0005" gives 5.
    if (n > kMaxSpeedLimit) return false;  // also stops the number before it can overflow
  }
  // Signs were already rejected as non-digits, so this catches zero, also when written as "000".
  if (n <= 0) return false;
  *kibPerSecond = static_cast<int32_t>(n);
  return true;
}

std::string SpeedText(int32_t kibPerSecond) { return std::to_string(kibPerSecond); }

bool SaveSpeedText(engine::LauncherSettings* settings, const std::string& text) {
  int32_t kib = 0;
  // The null test comes first, and a rejected text returns before WriteSpeedLimit, so the stored
  // limit is not touched.
  if (!settings || !ParseSpeedText(text, &kib)) return false;
  return engine::WriteSpeedLimit(settings, kib);
}

// --- the log-on entry ----------------------------------------------------------------------------

namespace {
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ExpectedLogonText(const std::string& modulePath) {
  const size_t cut = modulePath.find_last_of("\\/");
  // Keeps the separator. "C:\Games\Launcher.exe" gives "c:\games\launcher\kickstartS.exe"; a path
  // without a separator gives an empty folder and thus a relative text.
  std::string folder = cut == std::string::npos ? std::string() : modulePath.substr(0, cut + 1);
  for (char& c : folder) c = LowerAscii(c);
  // The tail keeps its capital S, so compare through LogonTextMatches, which folds both sides.
  return folder + "launcher\\kickstartS.exe";
}

bool LogonTextMatches(const std::string& stored, const std::string& expected) {
  // Equal lengths let the loop index both texts with one counter.
  if (stored.size() != expected.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (LowerAscii(stored[i]) != LowerAscii(expected[i])) return false;
  }
  return true;
}

LogonWrite DecideLogonWrite(bool autoStartUpChecked, bool registered) {
  if (autoStartUpChecked && !registered) return LogonWrite::kExpected;
  if (!autoStartUpChecked && registered) return LogonWrite::kEmpty;
  // The check box and the entry already agree, so nothing needs writing.
  return LogonWrite::kNone;
}

// --- the game configuration file -----------------------------------------------------------------

const DefaultItem kDefaultGameItems[24] = {
    {"Console", 0},         {"Windowed", 1},        {"VerSynch", 0},          {"HWSkin", 1},
    {"TerrainSpecular", 1}, {"NormalMap", 1},       {"TexDetail", 2},         {"TerrainDetail", 3},
    {"depthoffield", 0},    {"WaterSpeculart", 1},  {"WaterRefract", 1},      {"WaterReflect", 2},
    {"SoundEffectVolume", 50}, {"SoundEffect", 1},  {"RoleView", 8},          {"SceneDetal", 8},
    {"RoleShadow", 1},      {"Music", 1},           {"MusicVolume", 40},      {"MultiSampleType", 0},
    {"FarView", 8},         {"EffectDetail", 4},    {"CombatMusic", 1},       {"DrawGrass", 1},
};

// SetInt is given this prefixed key, whereas LoadGameSetup looks items up by their bare names.
std::string ValueKey(const std::string& item) { return "value " + item; }

bool ReplaceThroughTemporary(const std::string& path, const std::string& bytes) {
  platform::Env* env = platform::GetEnv();
  const std::string temp = path + ".tmp~";
  auto file = env->OpenFile(temp, platform::kWrite, platform::kShareNone, platform::Disposition::kCreateAlways);
  if (!file) return false;
  size_t put = 0;
  // Empty content skips the write but is still flushed. A short write counts as a failure even
  // when Write returns true.
  const bool written = (bytes.empty() || (file->Write(bytes.data(), bytes.size(), &put) && put == bytes.size())) &&
                       file->Flush();
  // Closes the file before the move or delete below; it was opened without sharing, and Windows
  // refuses both on a file held that way.
  file.reset();
  if (written && env->MoveFile(temp, path)) {
    platform::SyncParentDirectory(path);  // the new content is complete either way
    return true;
  }
  // Reached after a failed write, flush or move.
  env->DeleteFile(temp);
  return false;
}

// The table exists from the start, so table() can be called before any load.
GameSetup::GameSetup() : table_(new var_container) {}

bool GameSetup::LoadGameSetup(const std::string& path, GameSetupControls* controls) {
  controls->windowMode = controls->fullScreenMode = false;
  controls->preferPerformance = controls->preferQuality = false;
  path_ = path;
  table_.reset(new var_container);
  // The table no longer holds what was read before: a failed load must not let OK write the
  // dialog's few items over a file that could not be read, losing every other item.
  loaded_ = false;
  if (!table_->LoadFromXml(path)) return false;
  loaded_ = true;

  var_container& t = *table_;
  const bool window = IsWindowMode(t.LookupInt("Windowed"));
  controls->windowMode = window;
  controls->fullScreenMode = !window;

  // Missing items read as 0, so a file with none of these five shows performance.
  PresetItems items;
  items.hwSkin = t.LookupInt("HWSkin");
  items.terrainSpecular = t.LookupInt("TerrainSpecular");
  items.normalMap = t.LookupInt("NormalMap");
  items.texDetail = t.LookupInt("TexDetail");
  items.terrainDetail = t.LookupInt("TerrainDetail");
  const Preset preset = DetectPreset(items);
  controls->preferPerformance = preset == Preset::kPerformance;
  controls->preferQuality = preset == Preset::kQuality;

  mode_.pelsWidth = t.LookupInt("PelsWidth");
  mode_.pelsHeight = t.LookupInt("PelsHeight");
  mode_.bitsPerPel = t.LookupInt("BitsPerPel");
  // Only reported through configuredMode(); neither the selection nor saving uses it.
  mode_.displayFrequency = t.LookupInt("DisplayFrequency");
  return true;
}

int GameSetup::SetModes(std::vector<DisplayMode> modes) {
  modes_ = std::move(modes);
  // Needs mode_ from an earlier load; before that it is all zeros and matches no real mode.
  return SelectModeIndex(modes_, mode_.pelsWidth, mode_.pelsHeight, mode_.bitsPerPel);
}

bool GameSetup::SaveGameSetup(const GameSetupControls& controls) {
  if (!loaded_) return false;
  var_container& t = *table_;
  t.SetInt(ValueKey("Windowed"), WindowedValue(controls.fullScreenMode, controls.windowMode));

  // Performance wins if both flags are set.
  const Preset preset = controls.preferPerformance ? Preset::kPerformance
                        : controls.preferQuality   ? Preset::kQuality
                                                   : Preset::kNone;
  // PresetValues returns zeros for kNone too, so without this test an unchecked preset would
  // overwrite the player's own settings.
  if (preset != Preset::kNone) {
    const PresetItems v = PresetValues(preset);
    const int32_t values[5] = {v.hwSkin, v.terrainSpecular, v.normalMap, v.texDetail, v.terrainDetail};
    for (int i = 0; i < 5; ++i) t.SetInt(ValueKey(kPresetItemNames[i]), values[i]);
  }

  if (controls.selectedMode >= 0 && static_cast<size_t>(controls.selectedMode) < modes_.size()) {
    const DisplayMode& m = modes_[static_cast<size_t>(controls.selectedMode)];
    // The entry's format is not stored, and DisplayFrequency keeps its value in the table.
    t.SetInt(ValueKey("PelsWidth"), static_cast<int32_t>(m.width));
    t.SetInt(ValueKey("PelsHeight"), static_cast<int32_t>(m.height));
    t.SetInt(ValueKey("BitsPerPel"), static_cast<int32_t>(m.bitsPerPixel));
  }
  return Save();
}

bool GameSetup::ResetGameConfig(const std::string& path, int32_t screenWidth, int32_t screenHeight) {
  // A table that is already loaded is reused, so items outside the defaults survive the reset.
  if (!loaded_) {
    table_.reset(new var_container);
    // On failure loaded_ stays false, so SaveGameSetup still refuses to write the empty table.
    if (!table_->LoadFromXml(path)) return false;
    loaded_ = true;
  }
  path_ = path;
  var_container& t = *table_;
  // Read back, these defaults show full screen (Windowed 1) and the quality preset (1, 1, 1, 2,
  // 3).
  for (const DefaultItem& item : kDefaultGameItems) t.SetInt(ValueKey(item.name), item.value);
  t.SetInt(ValueKey("PelsWidth"), screenWidth);
  t.SetInt(ValueKey("PelsHeight"), screenHeight);
  return Save();
}

bool GameSetup::Save() {
  // The table's own check: only a configuration path is ever written.
  if (path_.find(".xml") == std::string::npos) return false;
  return ReplaceThroughTemporary(path_, table_->PrintXml());
}

}  // namespace shell
