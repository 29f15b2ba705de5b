/*
 * Builds the text of an installation report, encodes it for a query string and sends it by GET to
 * the statistics host. Parameters are plain byte strings: one of the builders makes the text,
 * ReportTarget encodes it, and SendInstallReport asks for that target on the host that
 * StatisticsHost names at that moment. The run-time host is the one piece of shared state, kept
 * behind a mutex; setting it affects later sends and addresses, not a request already started.
 */
#include "engine/InstallReport.h"

#include <memory>
#include <mutex>
#include <string>

#include "platform/HttpClient.h"

#include "package/FileUtil.h"
#include "platform/Guid.h"
#include "platform/Profile.h"
#include "platform/Text.h"

namespace engine {

namespace {

#ifdef LAUNCHER_STATISTICS_HOST
// The macro has to expand to a string literal, because it initialises a char array.
constexpr char kStatisticsHost[] = LAUNCHER_STATISTICS_HOST;
#else
// Deployments name their own server when they build (LAUNCHER_STATISTICS_HOST); a build without
// one reports to this machine, never to a host of somebody else's.
constexpr char kStatisticsHost[] = "localhost";
#endif

// Copies the stretches between hits into a new string and swaps it in, so replaced text is not
// searched again. `from` must not be empty: the position would then stop advancing and the loop
// would not end.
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

// The leading run of bars is six separators, so "rate=" is the seventh field, "guid=" the eighth,
// distribution the tenth and the suffix the fourteenth, as kReportFieldCount says. The count holds
// as long as the inserted texts contain no "||".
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
  // For example, the bytes FB FF give "+/8=" in Base64, which leaves here as "&&##8=".
  ReplaceAll(&code, "/", "##");
  return code;
}

bool DecodeReportParameter(const std::string& encoded, std::string* parameter) {
  std::string code;
  code.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '&' || c == '#') {
      // The marks count in pairs: "&&&&" is two pluses, while a lone "&" or a mixed "&#" is
      // refused.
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
    // The step is the length of kReportSeparator and must change with it. Two separators in a row
    // give an empty field, and an empty parameter gives one empty field.
    pos = hit + 2;
  }
  fields.push_back(parameter.substr(pos));
  return fields;
}

namespace {
std::mutex g_hostMutex;  // guards g_host
std::string g_host;      // the run-time statistics host, "" for the build's
}  // namespace

std::string StatisticsHost() {
  std::lock_guard<std::mutex> lock(g_hostMutex);
  // Returns a copy made under the lock, so a later SetStatisticsHost cannot change the text the
  // caller is using.
  return g_host.empty() ? std::string(kStatisticsHost) : g_host;
}

void SetStatisticsHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(g_hostMutex);
  g_host = host;
}

std::string StatisticsBaseAddress() { return "http://" + StatisticsHost() + "/"; }

bool SendInstallReport(const std::string& parameter) {
  std::string host = StatisticsHost();
  uint16_t port = 80;
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    const std::string digits = host.substr(colon + 1);
    long value = 0;
    // Anything but a digit sets 100000, and from there the value stays put, so a long run of
    // digits cannot overflow and the range test below refuses it. "8080" runs through 8, 80 and
    // 808 to 8080.
    for (char c : digits) value = (c >= '0' && c <= '9' && value < 100000) ? value * 10 + (c - '0') : 100000;
    if (digits.empty() || value <= 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  platform::HttpOptions options;
  options.agent = "launcher";
  std::unique_ptr<platform::HttpConnection> connection = platform::GetHttpClient()->Connect(host, port, options);
  if (!connection) return false;
  const std::string target = "/" + ReportTarget(parameter);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Reset for each attempt, so that a request without an answer is not judged by the status of
    // the one before.
    int status = -1;
    const platform::HttpOutcome outcome = connection->Get(
        target, {"Accept: */*"}, true,
        [&status](int s, int64_t) {
          status = s;
          return false;  // the body is never read
        },
        [](const uint8_t*, size_t) { return false; });
    if (status < 0) return false;  // no answer at all: not tried again
    (void)outcome;
    if (status == 200 || status == 206 || status == 301) return true;
  }
  return false;
}

std::string ReportTarget(const std::string& parameter) {
  return std::string(kReportObject) + EncodeReportParameter(parameter);
}

std::string ReportUrl(const std::string& parameter) { return StatisticsBaseAddress() + ReportTarget(parameter); }

std::string ReadReportSetting(const std::string& settingsPath, const std::string& section, const std::string& key) {
  return platform::Utf8ToAnsi(platform::ReadProfileString(settingsPath, section, key, platform::kProfileBufferChars));
}

}  // namespace engine
