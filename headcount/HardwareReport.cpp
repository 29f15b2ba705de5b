/*
 * Turns survey results into the text of the installation report and its address. The query table
 * fixes the field order: entry i supplies the label for values[i], so the table and the survey
 * loop must use the same index. BuildHardwareReport adds the settings and the identity, and
 * HardwareReportUrl wraps the finished text.
 */
#include "headcount/HardwareReport.h"

#include "engine/InstallReport.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "platform/Text.h"

namespace headcount {

const HardwareQuery kHardwareQueries[kHardwareQueryCount] = {
    {"CPU:", "SELECT * FROM Win32_Processor WHERE (Name Is Not NULL)", "Name"},
    {"HDISK:", "SELECT * FROM Win32_DiskDrive WHERE (Model Is Not NULL)", "Model"},
    {"MEM(BYTE):", "SELECT * FROM Win32_ComputerSystem", "TotalPhysicalMemory"},
    {"MAC:", "SELECT * FROM Win32_NetworkAdapter WHERE ((MACAddress Is Not NULL) AND (Manufacturer <> 'Microsoft'))",
     "MACAddress"},
    {"Video:", "SELECT * FROM Win32_VideoController", "Description"},
};

std::string OperatingSystemText(const OsVersion& v) {
  if (v.known && v.platformId == kPlatformNt) {
    // Only exact pairs match from major version 5 upward, so 6.2 or 10.0 falls through to the text
    // for other systems.
    if (v.major == 6 && v.minor == 1) return "Microsoft Windows 7||";
    if (v.major == 6 && v.minor == 0) return "Microsoft Windows Vista||";
    if (v.major == 5 && v.minor == 2) return "Microsoft Windows Server 2003||";
    if (v.major == 5 && v.minor == 1) return "Microsoft Windows XP||";
    if (v.major == 5 && v.minor == 0) return "Microsoft Windows 2000||";
    if (v.major <= 4) return "Microsoft Windows NT||";
  }
  // "Other systems" in code page 936, as the statistics server reads it.
  return "\xC6\xE4\xCB\xFB\xCF\xB5\xCD\xB3||";
}

// A known total of 0 and an unknown one give the same text.
std::string VideoMemoryText(bool known, uint32_t bytes) { return known ? std::to_string(bytes) : "0"; }

std::string TrimBlanks(const std::string& value) {
  // Only the space character counts; tabs and line ends stay. For "  ab c " first is 2 and last is
  // 5, so four characters remain: "ab c".
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const size_t last = value.find_last_not_of(' ');
  return value.substr(first, last - first + 1);
}

std::string GameDirectoryFromModulePath(const std::string& modulePath) {
  const std::string lower = platform::AsciiLower(modulePath);
  // The search runs on the lower-cased copy, so case does not matter:
  // "C:\Games\Foo\Launcher\HeadCount.exe" gives "c:\games\foo".
  const size_t cut = lower.find("\\launcher\\headcount.exe");
  return cut == std::string::npos ? lower : lower.substr(0, cut);
}

std::string SettingsPathFor(const std::string& gameDirectory) { return gameDirectory + "\\launcher\\launcher.ini"; }

std::string BuildHardwareReport(const std::string& settingsPath, const HardwareSurvey& survey,
                                const std::string& installationId) {
  const std::string v = "||" + engine::ReadReportSetting(settingsPath, "Launcher", "VPackage");
  const std::string k = engine::ReadReportSetting(settingsPath, "Config", "Distribution") + "||" +
                        engine::ReadReportSetting(settingsPath, "Launcher", "LocalGame");
  const std::string& o = survey.operatingSystem;
  // Always a new identity: a second run reports as a new installation. The settings file belongs
  // to the installation: a missing one is not made here just to hold the identity.
  if (platform::GetEnv()->GetPathKind(settingsPath) == platform::PathKind::kFile) {
    platform::WriteProfileString(settingsPath, "Launcher", "GUID", installationId);
  }
  const std::string g = "guid=" + installationId;
  std::string w;
  for (size_t i = 0; i < kHardwareQueryCount; ++i) {
    // An absent value drops its label too, while a present but empty one keeps it, as in "CPU:||".
    if (!survey.values[i]) continue;
    w += kHardwareQueries[i].label;
    w += *survey.values[i];
    w += "||";
  }
  // o brings its own closing separator and v its opening one, so none is added there. With only a
  // CPU value X, video memory 0, identity g, Windows 7, channel A, game version B and package P
  // this gives "CPU:X||VideoRam:0||||guid=g||Microsoft Windows 7||A||B||1||P||".
  return w + "VideoRam:" + survey.videoMemory + "||||" + g + "||" + o + k + "||" + "1" + v + "||";
}

std::string HardwareReportUrl(const std::string& report) {
  // Tested before wrapping, since the wrapper adds text of its own. BuildHardwareReport's result
  // is never empty: it contains at least "VideoRam:".
  if (report.empty()) return std::string();
  return engine::ReportUrl(engine::WrapReportParameter(report));
}

}  // namespace headcount
