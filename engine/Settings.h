// The launcher's settings file "launcher\launcher.ini" under the game root: what the engine reads
// from it once at start (LoadSettings), the streaming mode it decides, and the speed limit the
// game setup dialog reads and writes. The file follows the profile rules of platform/Profile.h;
// every value is read with a buffer of 511 characters. Later single-key reads and writes go
// through platform::ReadProfileString / WriteProfileString on settingsPath.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

constexpr char kSettingsSection[] = "Launcher";  // the section of every launcher key
constexpr char kSettingsConfigSection[] = "Config";  // Distribution
constexpr int32_t kDefaultSpeedLimit = 5000;  // KiB per second, when VSpeed is empty

// What LoadSettings keeps. Texts are UTF-8; paths are the root joined with the file's values.
struct LauncherSettings {
  std::string root;             // the game root, ending with a separator
  std::string settingsPath;     // root + "launcher\launcher.ini"
  std::string gameExePath;      // root + GameExe (plain concatenation)
  std::string gameConfigPath;   // root + GameConfig
  std::string patchInfoUrl;     // PatchInfo
  std::string patchInfoPath;    // root + "launcher\download\" + its last component
  std::string serverInfoUrl;    // ServerInfo
  std::string serverInfoPath;   // root + "launcher\download\" + its last component
  std::string newLauncherUrl;   // NewLauncher
  std::string newLauncherPath;  // root + "launcher\download\" + its last component
  std::string localLauncher;    // LocalLauncher: the installed launcher's version
  std::string localGame;        // LocalGame: the installed game's version
  std::string firstInit;        // FirstInit as read at start (later writes do not change it)
  std::string newsUrl;          // URL
  std::string manualUrl;        // ManualURL
  // Streaming mode only (empty or default otherwise):
  std::vector<std::string> streamingHosts;  // VPackageUrl by the list rule
  std::vector<std::string> streamingPorts;  // VPackagePort by the list rule
  std::string vpkClient;                    // VPKClient: the client bundle on the package server
  std::string vpackageVersion;              // VPackageVersion: the virtual packages' version
  int32_t speedLimit = kDefaultSpeedLimit;  // VSpeed, KiB per second
  int32_t musicFlag = 0;                    // PlayMusic
};

// Reads the settings of the installation whose launcher program is at modulePath: the root is
// the text up to and including its last separator, with its case made as the platform names
// folders (platform::NormalizeRootCase: lower case on Windows). In order:
//  1. makes the root the current directory; false at once, without a message, when
//     root + "launcher\launcher.ini" does not exist;
//  2. reads PatchInfo, URL, ManualURL, GameExe, GameConfig, ServerInfo, NewLauncher,
//     LocalLauncher, LocalGame, VPackage, VPackageFinished and FirstInit;
//  3. decides the streaming mode (VPackage exactly "1", VPackageFinished not exactly "1") and
//     sets the process-wide flag (engine/StreamingMode.h); outside streaming mode returns true;
//  4. streaming mode: VPackageUrl (empty: message box "Don't VPackage url!"), VPackagePort,
//     VSpeed, PlayMusic, VPackageVersion (empty: "Cannot find VPackage version!"), VPKClient
//     (empty: "Cannot find vpk client!"); each box has an empty caption and an OK button and
//     makes the result false;
//  5. creates data and data\map under the root, hands VPackageVersion to the fetch manager and
//     applies the speed limit (engine/StreamingHooks.h); returns true.
// *settings is filled from scratch. Main thread, before other threads use the root.
bool LoadSettingsForModule(const std::string& modulePath, LauncherSettings* settings);
// The same for the running program (platform::GetEnv()->ModulePath()).
bool LoadSettings(LauncherSettings* settings);
// The same for the installation whose root folder is given (a separator is added when missing):
// the console launcher and tests.
bool LoadSettingsAt(const std::string& root, LauncherSettings* settings);

// VSpeed from the settings file: 5000 when empty, else its number; also kept as
// settings->speedLimit. For the game setup dialog.
int32_t ReadSpeedLimit(LauncherSettings* settings);
// Writes VSpeed as "%d", keeps it as settings->speedLimit and applies it to the streaming rate
// limit (ApplySpeedLimit). False when the file could not be written.
bool WriteSpeedLimit(LauncherSettings* settings, int32_t kibPerSecond);
// The speed limit rule: the streaming rate limit becomes kibPerSecond * 1024 bytes per window
// when that product, taken as an unsigned 32-bit number, is greater than 1024; otherwise it is
// left as it was. Returns whether it was set.
bool ApplySpeedLimit(int32_t kibPerSecond);

// --- the rules, for the engine's other readers and for tests ----------------------------------

// The root of the program at modulePath (see LoadSettingsForModule).
std::string RootFromModulePath(const std::string& modulePath);
// The list rule: cut at every ';', drop empty pieces, trim white space from each remaining
// piece (which may leave it empty) and keep them in order.
std::vector<std::string> SplitSettingsList(const std::string& value);
// The local file name of an address: the text after its last backslash; without one, after its
// last slash; without either, the whole value.
std::string LastPathComponent(const std::string& address);
// A leading-integer reading: white space, an optional sign and decimal digits up to the first
// other character (saturating at the 32-bit range); 0 when there are no digits.
int32_t LeadingInteger(const std::string& text);

}  // namespace engine
