#include "engine/InstallReport.h"

#include <string>

#include "package/FileUtil.h"
#include "platform/Guid.h"
#include "platform/Profile.h"
#include "platform/Text.h"

namespace engine {

namespace {

#ifdef LAUNCHER_STATISTICS_HOST
constexpr char kStatisticsHost[] = LAUNCHER_STATISTICS_HOST;
#else
// Deployments name their own server when they build (LAUNCHER_STATISTICS_HOST); a build without
// one reports to this machine, never to a host of somebody else's.
constexpr char kStatisticsHost[] = "localhost";
#endif

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(text->size());
  size_t pos = 0;
  for (;;) {
    const size_t hit = text->find(from, pos);
    if (hit == std::string::npos) break;
    out.append(*text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(*text, pos, std::string::npos);
  text->swap(out);
}

}  // namespace

std::string FormatInstallationId(const platform::Guid& g) {
  return platform::StringPrintf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(g.data1),
                                unsigned(g.data2), unsigned(g.data3), g.data4[0], g.data4[1], g.data4[2],
                                g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

std::string NewInstallationId() {
  platform::Guid guid;
  if (!platform::CreateGuid(&guid)) return std::string();
  return FormatInstallationId(guid);
}

std::string ProgressReportParameter(int32_t rate, const std::string& guid, const std::string& distribution,
                                    const std::string& localGame) {
  return std::string(kReportPrefix) + "||||||||||||rate=" + std::to_string(rate) + "||guid=" + guid + "||||" +
         distribution + "||" + localGame + "||2||1||" + kReportSuffix;
}

std::string WrapReportParameter(const std::string& report) {
  return std::string(kReportPrefix) + report + kReportSuffix;
}

std::string EncodeReportParameter(const std::string& parameter) {
  std::string code = Base64Encode(parameter.data(), parameter.size());
  // Base64 has neither "&" nor "#", so the two replacements can be undone without doubt.
  ReplaceAll(&code, "+", "&&");
  ReplaceAll(&code, "/", "##");
  return code;
}

bool DecodeReportParameter(const std::string& encoded, std::string* parameter) {
  std::string code;
  code.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '&' || c == '#') {
      if (i + 1 >= encoded.size() || encoded[i + 1] != c) return false;
      code += c == '&' ? '+' : '/';
      ++i;
    } else if (c == '+' || c == '/') {
      return false;  // never left in an encoded parameter
    } else {
      code += c;
    }
  }
  return Base64Decode(code, parameter);
}

std::vector<std::string> SplitReportFields(const std::string& parameter) {
  std::vector<std::string> fields;
  size_t pos = 0;
  for (;;) {
    const size_t hit = parameter.find(kReportSeparator, pos);
    if (hit == std::string::npos) break;
    fields.push_back(parameter.substr(pos, hit - pos));
    pos = hit + 2;
  }
  fields.push_back(parameter.substr(pos));
  return fields;
}

std::string StatisticsHost() { return kStatisticsHost; }

std::string StatisticsBaseAddress() { return std::string("http://") + kStatisticsHost + "/"; }

std::string ReportTarget(const std::string& parameter) {
  return std::string(kReportObject) + EncodeReportParameter(parameter);
}

std::string ReportUrl(const std::string& parameter) { return StatisticsBaseAddress() + ReportTarget(parameter); }

std::string ReadReportSetting(const std::string& settingsPath, const std::string& section, const std::string& key) {
  return platform::Utf8ToAnsi(platform::ReadProfileString(settingsPath, section, key, platform::kProfileBufferChars));
}

}  // namespace engine
