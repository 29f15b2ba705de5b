// The decisions of the game setup dialog, kept apart from its window so that they can be tested
// everywhere: which quality preset a configuration shows, which display modes the resolution list
// offers, what the Windowed item and the speed field mean, whether the log-on entry points at the
// starter, and the reading and rewriting of the game's configuration file. The dialog only moves
// values between its controls and these functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text/var_container.h"

namespace engine {
struct LauncherSettings;
}

namespace shell {

// --- display mode and quality preset -------------------------------------------------------------

// The Windowed item: 2 is window mode, every other value full screen.
constexpr int32_t kWindowedWindow = 2;
bool IsWindowMode(int32_t windowed);
// What OK writes for the Windowed item: 1 when FullScreenMode is checked, else 2 when WindowMode
// is checked, else 0.
int32_t WindowedValue(bool fullScreenChecked, bool windowModeChecked);

enum class Preset { kNone, kPerformance, kQuality };

// The five items a preset sets, in the order OK writes them.
struct PresetItems {
  int32_t hwSkin = 0;
  int32_t terrainSpecular = 0;
  int32_t normalMap = 0;
  int32_t texDetail = 0;
  int32_t terrainDetail = 0;
};
extern const char* const kPresetItemNames[5];  // HWSkin, TerrainSpecular, NormalMap, TexDetail, TerrainDetail

// The preset a configuration shows. With HWSkin set: quality when TerrainSpecular, NormalMap and
// TexDetail are set and TerrainDetail is 3. Without it: performance when none of the four holds
// (TerrainDetail not 3). Anything else shows neither. "Set" means not 0.
Preset DetectPreset(const PresetItems& items);
// The values OK writes for a preset: performance 0, 0, 0, 0, 0; quality 1, 1, 1, 2, 3. Not
// meaningful for kNone (OK then leaves the items as they are).
PresetItems PresetValues(Preset preset);

// --- the resolution list -------------------------------------------------------------------------

// Pixel format codes of the display modes (the values the graphics interface uses).
constexpr uint32_t kFormatR8G8B8 = 20;
constexpr uint32_t kFormatA8R8G8B8 = 21;
constexpr uint32_t kFormatX8R8G8B8 = 22;
constexpr uint32_t kFormatR5G6B5 = 23;
constexpr uint32_t kFormatX1R5G5B5 = 25;
// The formats whose modes are listed, in the order they are enumerated.
extern const uint32_t kListedModeFormats[3];  // R5G6B5, A8R8G8B8, X8R8G8B8

// One mode as the adapter reports it.
struct AdapterMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refreshRate = 0;  // Hz
  uint32_t format = 0;
};

// One entry of the resolution list.
struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitsPerPixel = 0;
  uint32_t format = 0;
  bool operator==(const DisplayMode& o) const {
    return width == o.width && height == o.height && bitsPerPixel == o.bitsPerPixel && format == o.format;
  }
};

// 24 for R8G8B8, 16 for R5G6B5 and X1R5G5B5, 32 for every other format.
uint32_t BitsPerPixel(uint32_t format);

// The resolution list from the modes in the order they were enumerated (the formats of
// kListedModeFormats one after the other): modes of at least 1024 x 768 at 60, 70, 75 or 85 Hz,
// each size and depth once (the first one enumerated stays).
std::vector<DisplayMode> BuildModeList(const std::vector<AdapterMode>& enumerated);

// The combo box text of a mode: "<width>x<height> <bits>Bit".
std::string ModeText(const DisplayMode& mode);

// The texts of the combo box, one per list entry in list order: position i names entry i.
std::vector<std::string> ModeTexts(const std::vector<DisplayMode>& modes);

// The entry to select: the first whose size and depth equal the configuration's PelsWidth,
// PelsHeight and BitsPerPel; else 0; -1 when the list is empty.
int SelectModeIndex(const std::vector<DisplayMode>& modes, int32_t pelsWidth, int32_t pelsHeight,
                    int32_t bitsPerPel);

// --- the speed field -----------------------------------------------------------------------------

// The largest speed limit (KiB per second) the streaming rate limit can hold: the limit is kept
// in bytes as an unsigned 32-bit number.
constexpr int32_t kMaxSpeedLimit = static_cast<int32_t>(UINT32_MAX / 1024u);

// Reads the speed field: blanks around it are ignored, the rest must be decimal digits giving a
// number from 1 to kMaxSpeedLimit. True with *kibPerSecond set when it does; 0, a sign, letters,
// an empty text or a number too large for the limit change nothing (false).
bool ParseSpeedText(const std::string& text, int32_t* kibPerSecond);
// The field's text for a limit: "%d".
std::string SpeedText(int32_t kibPerSecond);

// --- the log-on entry ----------------------------------------------------------------------------

// The text the log-on entry holds when it starts the starter: the folder of the running program
// (up to and including its last backslash, or slash where the platform uses those), lower-cased,
// followed by "launcher\kickstartS.exe".
std::string ExpectedLogonText(const std::string& modulePath);
// Whether the entry's stored text names the expected program: the whole texts compared with
// ASCII letters folded to lower case.
bool LogonTextMatches(const std::string& stored, const std::string& expected);

enum class LogonWrite { kNone, kExpected, kEmpty };
// What OK does to the log-on entry: write the expected text when AutoStartUp is checked and the
// entry did not point at the starter when the dialog was filled; write the empty text when it is
// unchecked and the entry did; else nothing.
LogonWrite DecideLogonWrite(bool autoStartUpChecked, bool registered);

// --- the game configuration file -----------------------------------------------------------------

// The items written on the first run, in the order they are written, with their defaults; the
// screen size follows them as PelsWidth and PelsHeight. The names are the game's, letter for letter.
struct DefaultItem {
  const char* name;
  int32_t value;
};
extern const DefaultItem kDefaultGameItems[24];

// The key an item is written through: "value " + item name.
std::string ValueKey(const std::string& item);

// The state of the dialog's controls that the file steps read and fill.
struct GameSetupControls {
  bool windowMode = false;
  bool fullScreenMode = false;
  bool preferPerformance = false;
  bool preferQuality = false;
  int selectedMode = -1;  // combo position, -1 for none
};

// The current mode read from the configuration file.
struct ConfiguredMode {
  int32_t pelsWidth = 0;
  int32_t pelsHeight = 0;
  int32_t bitsPerPel = 0;
  int32_t displayFrequency = 0;
};

// The game configuration file as the setup dialog reads and rewrites it. User-interface thread.
class GameSetup {
 public:
  GameSetup();

  // Reads the file at path into a fresh table and fills the controls from it: the four radio
  // buttons are unchecked first; Windowed checks WindowMode or FullScreenMode, the preset items
  // check PreferQuality, PreferPerformance or neither, and PelsWidth, PelsHeight, BitsPerPel and
  // DisplayFrequency become the configured mode. An item missing from the file is prompted for
  // ("Couldn't find <item> in var_container") and reads as 0. False, with the radio buttons
  // unchecked, when the file is missing, unreadable or not a configuration (too large, not
  // UTF-8, not XML, no "root" with items); the table then holds nothing, so OK writes no file.
  bool LoadGameSetup(const std::string& path, GameSetupControls* controls);

  // The list entries to offer and the entry to select for the configured mode (-1 for an empty
  // list). Kept, so that SaveGameSetup reads the selected position against the same list.
  int SetModes(std::vector<DisplayMode> modes);
  const std::vector<DisplayMode>& modes() const { return modes_; }

  // Writes what OK writes into the file loaded last: Windowed, the preset items when a preset is
  // checked, and PelsWidth, PelsHeight and BitsPerPel of the selected list entry (none selected,
  // or a position outside the list: unchanged). Every other item of the file is written back as
  // it was read. The file is replaced through a temporary file beside it; when that cannot be
  // done the old file stays whole. False when no file is loaded (nothing is written) or the file
  // could not be replaced.
  bool SaveGameSetup(const GameSetupControls& controls);

  // Writes the first-run defaults (kDefaultGameItems, then PelsWidth and PelsHeight from the
  // screen size) into the file at path, loading it first when no file is loaded. False, writing
  // nothing, when it cannot be loaded or not replaced.
  bool ResetGameConfig(const std::string& path, int32_t screenWidth, int32_t screenHeight);

  bool loaded() const { return loaded_; }
  const std::string& path() const { return path_; }
  const ConfiguredMode& configuredMode() const { return mode_; }
  var_container& table() { return *table_; }

 private:
  bool Save();

  bool loaded_ = false;  // table_ holds the file at path_ as it was read
  std::unique_ptr<var_container> table_;
  std::string path_;
  ConfiguredMode mode_;
  std::vector<DisplayMode> modes_;
};

// Replaces the file at path by bytes through path + ".tmp~": the temporary file is written in
// full and flushed, then renamed over the old one. False, with the old file untouched and the
// temporary file removed, when any step fails.
bool ReplaceThroughTemporary(const std::string& path, const std::string& bytes);

// The speed field on OK, in streaming mode: a text that ParseSpeedText accepts is written with
// engine::WriteSpeedLimit. True when it was written.
bool SaveSpeedText(engine::LauncherSettings* settings, const std::string& text);

}  // namespace shell
