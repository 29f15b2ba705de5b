// The installation report shared by the launcher's progress report and the headcount program:
// the installation identifier, the report parameter, its encoding and the request that carries
// it to the statistics server.
//
// The parameter is a single-byte text (the system's ANSI code page) of fields separated by "||",
// opened by "100000%%" and closed by "%%KWPL" (two literal percent characters each). It travels
// Base64-coded, with every "+" of the code written as "&&" and every "/" as "##", in the query of
// "install.jsp?param=" on the statistics server, reached by plain HTTP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
struct Guid;
}

namespace engine {

constexpr char kReportPrefix[] = "100000%%";
constexpr char kReportSuffix[] = "%%KWPL";
constexpr char kReportSeparator[] = "||";
constexpr char kReportObject[] = "install.jsp?param=";
// Both kinds of report split into this many fields at "||".
constexpr size_t kReportFieldCount = 14;

// The identifier printed as "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x": the first three
// fields, then the eight bytes, in lower-case hexadecimal (36 characters).
std::string FormatInstallationId(const platform::Guid& guid);
// A new identifier from the platform's generator; empty when the generator fails.
std::string NewInstallationId();

// The launcher's progress report for milestone `rate`:
// "100000%%||||||||||||rate=R||guid=G||||D||L||2||1||%%KWPL". Texts are taken as bytes.
std::string ProgressReportParameter(int32_t rate, const std::string& guid, const std::string& distribution,
                                    const std::string& localGame);
// "100000%%" + report + "%%KWPL".
std::string WrapReportParameter(const std::string& report);

// Base64 of the parameter bytes with "+" written as "&&" and "/" as "##"; the "=" fill stays.
std::string EncodeReportParameter(const std::string& parameter);
// The reverse, for the statistics side and tests; false on text that no encoding produced.
bool DecodeReportParameter(const std::string& encoded, std::string* parameter);
// The parameter cut at every "||" (a report has kReportFieldCount fields).
std::vector<std::string> SplitReportFields(const std::string& parameter);

// The statistics server's host name: a setting of the deployment (the build's
// LAUNCHER_STATISTICS_HOST), the same for the launcher and headcount.
std::string StatisticsHost();
// Replaces the statistics host of the build for this process ("" restores it): a deployment
// that names its server at run time, and tests.
void SetStatisticsHost(const std::string& host);
// "http://" + host + "/".
std::string StatisticsBaseAddress();
// Sends a report to the statistics server with the platform's HTTP client (agent "launcher",
// HTTP/1.0, accepted type "*/*", no redirects, no cookies): up to three requests while the
// server answers with a status other than 200, 206 or 301; none more once a request could not
// be made at all. The response body is not read. True when a request was answered with one of
// those statuses.
bool SendInstallReport(const std::string& parameter);
// The request target: "install.jsp?param=" + the encoded parameter.
std::string ReportTarget(const std::string& parameter);
// The whole address: the base address followed by the request target.
std::string ReportUrl(const std::string& parameter);

// A settings value as the report carries it: read from the settings file with the profile rules
// and a buffer of 512 characters, then turned into the ANSI code page. Empty when missing.
std::string ReadReportSetting(const std::string& settingsPath, const std::string& section, const std::string& key);

}  // namespace engine
