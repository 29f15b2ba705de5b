/*
 * Turns the launcher's ini file into a LauncherSettings and into process-wide streaming state. The
 * public loaders differ in how they find the root, and all end in LoadFromRoot, which reads the
 * file once and sets the streaming flag. ReadSpeedLimit and WriteSpeedLimit go back to the file
 * later through settingsPath, so a load must have filled that in first.
 */
#include "engine/Settings.h"

#include <climits>

#include "downloader/HttpSocket.h"
#include "engine/StreamingHooks.h"
#include "engine/StreamingMode.h"
#include "streaming/VDPK.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "platform/Prompter.h"
#include "platform/RootCase.h"

namespace engine {

namespace {

// A fixed list does not depend on the locale and also takes the negative char values of UTF-8
// bytes, which the C function isspace must not be given.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A configuration error at start: a plain box with an empty caption and an OK button.
void ShowSettingsBox(const char* text) {
  platform::Prompt prompt;
  prompt.text = text;
  prompt.caption = "";
  prompt.buttons = platform::Buttons::kOk;
  prompt.icon = platform::Icon::kNone;
  platform::GetPrompter()->Ask(prompt);
}

// The root must already end with a separator, since paths are made by plain concatenation. On
// false, *settings keeps whatever was read up to that point.
bool LoadFromRoot(const std::string& root, LauncherSettings* settings) {
  *settings = LauncherSettings();
  platform::Env* env = platform::GetEnv();
  LauncherSettings& s = *settings;
  s.root = root;
  env->SetCurrentDirectory(root);
  s.settingsPath = root + "launcher\\launcher.ini";
  // Returning here leaves the streaming flag as it was, because SetStreamingMode has not run yet.
  if (env->GetPathKind(s.settingsPath) != platform::PathKind::kFile) return false;

  // One read of the file for every key: the keys are read in the order given, from one state.
  platform::Profile file;
  if (!platform::ReadProfileFile(s.settingsPath, &file)) return false;
  auto read = [&file](const char* key) { return file.GetString(kSettingsSection, key, platform::kProfileBufferChars); };
  // Downloads land in the download folder only (downloader/HttpSocket.h).
  auto downloaded = [&root](const std::string& url) { return root + downloader::DownloadLocalPath(LastPathComponent(url)); };

  s.patchInfoUrl = read("PatchInfo");
  // Just the last component of the address is used, so two addresses that end in the same name
  // share one local file.
  s.patchInfoPath = downloaded(s.patchInfoUrl);
  s.newsUrl = read("URL");
  s.manualUrl = read("ManualURL");
  s.gameExePath = root + read("GameExe");
  s.gameConfigPath = root + read("GameConfig");
  s.serverInfoUrl = read("ServerInfo");
  s.serverInfoPath = downloaded(s.serverInfoUrl);
  s.newLauncherUrl = read("NewLauncher");
  s.newLauncherPath = downloaded(s.newLauncherUrl);
  s.localLauncher = read("LocalLauncher");
  s.localGame = read("LocalGame");
  const std::string vpackage = read("VPackage");
  const std::string vpackageFinished = read("VPackageFinished");
  s.firstInit = read("FirstInit");

  const bool streaming = vpackage == "1" && vpackageFinished != "1";
  // Set in both cases, so that loading an ordinary installation also clears a flag left by an
  // earlier load.
  SetStreamingMode(streaming);
  if (!streaming) return true;

  const std::string hosts = read("VPackageUrl");
  if (hosts.empty()) {
    ShowSettingsBox("Don't VPackage url!");
    return false;
  }
  s.streamingHosts = SplitSettingsList(hosts);
  s.streamingPorts = SplitSettingsList(read("VPackagePort"));
  const std::string speed = read("VSpeed");
  // Empty means 5000, but text without digits, such as "abc", gives 0, which ApplySpeedLimit
  // ignores.
  s.speedLimit = speed.empty() ? kDefaultSpeedLimit : LeadingInteger(speed);
  const std::string music = read("PlayMusic");
  s.musicFlag = music.empty() ? 0 : LeadingInteger(music);
  s.vpackageVersion = read("VPackageVersion");
  if (s.vpackageVersion.empty()) {
    ShowSettingsBox("Cannot find VPackage version!");
    return false;
  }
  s.vpkClient = read("VPKClient");
  if (s.vpkClient.empty()) {
    ShowSettingsBox("Cannot find vpk client!");
    return false;
  }
  // From here on no check can fail, so a refused load creates no folders and hands no version,
  // root or limit to the streaming side.
  platform::MakeDirectories(root + "data\\map");
  streaming::SetVersionPrefix(s.vpackageVersion);
  streaming::SetGameRoot(root);
  ApplySpeedLimit(s.speedLimit);
  return true;
}

}  // namespace

std::string RootFromModulePath(const std::string& modulePath) {
  const size_t cut = modulePath.find_last_of("\\/");
  return platform::NormalizeRootCase(cut == std::string::npos ? std::string() : modulePath.substr(0, cut + 1));
}

bool LoadSettingsForModule(const std::string& modulePath, LauncherSettings* settings) {
  return LoadFromRoot(RootFromModulePath(modulePath), settings);
}

bool LoadSettings(LauncherSettings* settings) {
  return LoadSettingsForModule(platform::GetEnv()->ModulePath(), settings);
}

bool LoadSettingsAt(const std::string& root, LauncherSettings* settings) {
  std::string folder = root;
  // Has to come before folder.back(), which needs a non-empty string.
  if (folder.empty()) folder = platform::GetEnv()->CurrentDirectory();
  if (folder.back() != '\\' && folder.back() != '/') {
    // The root's own kind of separator, so that a posix root stays a posix path.
    const size_t last = folder.find_last_of("\\/");
    // /srv/game becomes /srv/game/, while a folder with no separator at all gets a backslash.
    folder += (last != std::string::npos && folder[last] == '/') ? '/' : '\\';
  }
  return LoadFromRoot(platform::NormalizeRootCase(folder), settings);
}

int32_t ReadSpeedLimit(LauncherSettings* settings) {
  const std::string speed = platform::ReadProfileString(settings->settingsPath, kSettingsSection, "VSpeed");
  settings->speedLimit = speed.empty() ? kDefaultSpeedLimit : LeadingInteger(speed);
  return settings->speedLimit;
}

bool WriteSpeedLimit(LauncherSettings* settings, int32_t kibPerSecond) {
  const bool written = platform::WriteProfileString(settings->settingsPath, kSettingsSection, "VSpeed",
                                                    std::to_string(kibPerSecond));
  // The field and the running limit change even when the file could not be written; the result
  // reports the file alone.
  settings->speedLimit = kibPerSecond;
  ApplySpeedLimit(kibPerSecond);
  return written;
}

bool ApplySpeedLimit(int32_t kibPerSecond) {
  const uint32_t bytes = static_cast<uint32_t>(kibPerSecond) * 1024u;  // wraps as 32-bit arithmetic does
  // 5000 gives 5120000 and is set. 1 gives exactly 1024 and is refused, as is 4194304, whose
  // product wraps to 0.
  if (bytes <= 1024u) return false;
  SetStreamingRateLimit(bytes);
  return true;
}

// "a; b ;;c" gives a, b and c, while "a; ;b" keeps an empty middle piece, because emptiness is
// tested before trimming. PrepareStreaming picks host and port by the same index, so a dropped
// piece moves the later ones up.
std::vector<std::string> SplitSettingsList(const std::string& value) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    if (end > start) {
      size_t b = start, e = end;
      while (b < e && IsSpace(value[b])) ++b;
      while (e > b && IsSpace(value[e - 1])) --e;
      pieces.push_back(value.substr(b, e - b));
    }
    // When no ';' is left, end is the text's size, so start passes it and the loop ends.
    start = end + 1;
  }
  return pieces;
}

std::string LastPathComponent(const std::string& address) {
  // A backslash wins even when a slash follows it: "a\b/c" gives "b/c". An address that ends in
  // its separator gives an empty name.
  size_t cut = address.rfind('\\');
  if (cut == std::string::npos) cut = address.rfind('/');
  return cut == std::string::npos ? address : address.substr(cut + 1);
}

int32_t LeadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + (text[i] - '0');
    // Clamping on each digit keeps n far from 64-bit overflow however long the text is. The bound
    // is one above INT32_MAX so that -2147483648 can still be reached; a positive value is lowered
    // to 2147483647 after the sign is applied.
    if (n > static_cast<int64_t>(INT32_MAX) + 1) n = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  return static_cast<int32_t>(n);
}

}  // namespace engine
