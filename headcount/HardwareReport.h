// headcount's report: what the survey found, the installation's identity and settings, joined
// into the parameter of the installation report (engine/InstallReport.h, report kind "1"):
//
//   [CPU:x||][HDISK:x||][MEM(BYTE):x||][MAC:x||][Video:x||]VideoRam:M||||guid=G||OS||D||L||1||V||
//
// where each hardware field is there only when its query answered, OS is the system name (which
// ends with its own "||"), D the channel, L the game version and V the VPackage value.
// Everything here is portable; the survey itself is in win32/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace headcount {

// One query of the survey: the label that opens its field, the WQL text, and the property of the
// first result that fills it.
struct HardwareQuery {
  const char* label;
  const char* wql;
  const char* property;
};
constexpr size_t kHardwareQueryCount = 5;
// In the order they run and appear in the report.
extern const HardwareQuery kHardwareQueries[kHardwareQueryCount];

// What GetVersionEx answered; `known` is false when it answered nothing.
struct OsVersion {
  bool known = false;
  uint32_t platformId = 0;  // 2 is the NT platform
  uint32_t major = 0;
  uint32_t minor = 0;
};
constexpr uint32_t kPlatformNt = 2;
// The system name of the report, ending with "||": the Windows versions 4.x and lower, 5.0, 5.1,
// 5.2, 6.0 and 6.1 of the NT platform by name, anything else as the code-page-936 text for
// "other systems".
std::string OperatingSystemText(const OsVersion& version);

// The video memory field: the total DirectDraw reports, an unsigned 32-bit count of bytes, in
// decimal; "0" when DirectDraw could not be asked.
std::string VideoMemoryText(bool known, uint32_t bytes);

// A survey value without its leading and trailing blanks (all blanks: empty).
std::string TrimBlanks(const std::string& value);

// The game directory of the program at modulePath: the path lower-cased (ASCII letters) and cut
// before the first "\launcher\headcount.exe"; the whole lower-cased path when that is absent.
std::string GameDirectoryFromModulePath(const std::string& modulePath);
// gameDirectory + "\launcher\launcher.ini".
std::string SettingsPathFor(const std::string& gameDirectory);

struct HardwareSurvey {
  // The first result's property for each query of kHardwareQueries, as ANSI text already trimmed;
  // absent when the query failed, found nothing or the property could not be read.
  std::optional<std::string> values[kHardwareQueryCount];
  std::string operatingSystem;  // OperatingSystemText
  std::string videoMemory;      // VideoMemoryText
};

// Writes installationId as [Launcher] GUID of the settings file when that file exists (replacing
// any earlier value; empty when the generator failed), reads [Launcher] VPackage and LocalGame and [Config]
// Distribution, and returns the report (without the parameter's prefix and suffix).
std::string BuildHardwareReport(const std::string& settingsPath, const HardwareSurvey& survey,
                                const std::string& installationId);

// The address the browser is given for a report; empty (nothing is sent) for an empty report.
std::string HardwareReportUrl(const std::string& report);

}  // namespace headcount
