/*
 * Checks the text of the hardware report from its smallest rules up to the finished address. The
 * first tests call the pure helpers with tables of inputs. The fixture tests then pass a made-up
 * survey, an identity and a settings file in a temporary folder to BuildHardwareReport, and
 * compare both the returned text and the bytes left in the file. Fields end in "||", so a missing
 * value shows up either as an empty field or as a lower field count.
 */
#include "headcount/HardwareReport.h"

#include <gtest/gtest.h>

#include "engine/InstallReport.h"
#include "platform/Env.h"
#include "tests/support/TestSupport.h"

namespace {

using headcount::HardwareSurvey;
using headcount::OsVersion;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

const char kOther[] = "\xC6\xE4\xCB\xFB\xCF\xB5\xCD\xB3||";  // "other systems", code page 936

TEST(HardwareReportTest, OperatingSystemNames) {
  struct Case {
    // In order: whether the version is known, the platform id, then major and minor. The last row
    // repeats the numbers for XP with known false, so the flag must win over them.
    OsVersion version;
    const char* text;
  } cases[] = {
      {{true, 2, 6, 1}, "Microsoft Windows 7||"},
      {{true, 2, 6, 0}, "Microsoft Windows Vista||"},
      {{true, 2, 5, 2}, "Microsoft Windows Server 2003||"},
      {{true, 2, 5, 1}, "Microsoft Windows XP||"},
      {{true, 2, 5, 0}, "Microsoft Windows 2000||"},
      {{true, 2, 4, 0}, "Microsoft Windows NT||"},
      {{true, 2, 3, 51}, "Microsoft Windows NT||"},
      {{true, 2, 6, 2}, kOther},   // what later systems answer programs that do not claim them
      {{true, 2, 6, 3}, kOther},
      {{true, 2, 10, 0}, kOther},
      {{true, 2, 5, 3}, kOther},
      {{true, 1, 4, 10}, kOther},  // not the NT platform
      {{true, 1, 5, 1}, kOther},
      {{false, 2, 5, 1}, kOther},  // no version information at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(headcount::OperatingSystemText(c.version), c.text)
        << c.version.known << " " << c.version.platformId << " " << c.version.major << "." << c.version.minor;
  }
  // Eight bytes of name plus the two bars; a wrongly read escape in the literal would change this
  // count.
  EXPECT_EQ(std::string(kOther).size(), 10u);
}

TEST(HardwareReportTest, SmallRules) {
  // The video memory is an unsigned 32-bit count: the largest value is printed whole, never as a
  // negative number.
  EXPECT_EQ(headcount::VideoMemoryText(true, 4294967295u), "4294967295");
  EXPECT_EQ(headcount::VideoMemoryText(true, 268435456u), "268435456");
  // When the amount is not known the number passed along is ignored: 123 still gives "0".
  EXPECT_EQ(headcount::VideoMemoryText(false, 123), "0");

  struct Trim {
    const char* in;
    // Only spaces are trimmed, and only at the ends: the leading tab in "\tx " stays while the
    // space after x goes.
    const char* out;
  } trims[] = {{"  Intel(R) CPU  ", "Intel(R) CPU"}, {"   ", ""}, {"", ""}, {"a b", "a b"}, {"\tx ", "\tx"}};
  for (const Trim& t : trims) EXPECT_EQ(headcount::TrimBlanks(t.in), t.out) << t.in;

  // The directory is what stands before "\launcher\headcount.exe", matched without regard to case
  // and returned in lower case. Without a match the whole path comes back, program name included.
  struct Path {
    const char* module;
    const char* directory;
  } paths[] = {
      {"C:\\Games\\Orin\\Launcher\\HeadCount.EXE", "c:\\games\\orin"},
      {"c:\\a\\launcher\\headcount.exe\\launcher\\headcount.exe", "c:\\a"},  // the first occurrence
      {"C:\\Games\\Orin\\bin\\headcount.exe", "c:\\games\\orin\\bin\\headcount.exe"},  // not found
      {"D:\\\xC3\x89T\xC3\x89\\launcher\\headcount.exe", "d:\\\xC3\x89t\xC3\x89"},  // ASCII letters only
  };
  for (const Path& p : paths) EXPECT_EQ(headcount::GameDirectoryFromModulePath(p.module), p.directory) << p.module;
  EXPECT_EQ(headcount::SettingsPathFor("c:\\games\\orin"), "c:\\games\\orin\\launcher\\launcher.ini");
}

class HardwareReportFileTest : public ::testing::Test {
 protected:
  // Makes the folder but no settings file; a test that needs one writes it itself, and one test
  // depends on its absence.
  void SetUp() override { ASSERT_TRUE(platform::GetEnv()->CreateDirectory(dir_.Path("launcher"))); }
  std::string SettingsPath() { return dir_.Path("launcher/launcher.ini"); }

  // The indexes follow the order of the labels in the report: CPU, HDISK, MEM(BYTE), MAC, Video.
  // Each test gets its own copy and may empty or reset single answers.
  static HardwareSurvey FullSurvey() {
    HardwareSurvey s;
    s.values[0] = "Intel(R) Core(TM) i5 CPU";
    s.values[1] = "ST500DM002";
    s.values[2] = "4294504448";
    s.values[3] = "00:1A:2B:3C:4D:5E";
    s.values[4] = "Standard VGA";
    s.operatingSystem = "Microsoft Windows XP||";
    s.videoMemory = "4294967295";
    return s;
  }

  TempDir dir_;
};

const char kSettings[] =
    "[Launcher]\r\n"
    "LocalGame=2.1.0\r\n"
    "GUID=11111111-2222-3333-4444-555555555555\r\n"
    "VPackage=1\r\n"
    "; a comment the report leaves alone\r\n"
    "[Config]\r\n"
    "Distribution=web\r\n";

TEST_F(HardwareReportFileTest, FullReportCarriesFourteenFieldsAndStoresTheIdentity) {
  WriteFileBytes(SettingsPath(), kSettings);
  const std::string id = "0a1b2c3d-00ef-abcd-0102-a00bff001009";
  const std::string report = headcount::BuildHardwareReport(SettingsPath(), FullSurvey(), id);
  EXPECT_EQ(report,
            "CPU:Intel(R) Core(TM) i5 CPU||HDISK:ST500DM002||MEM(BYTE):4294504448||MAC:00:1A:2B:3C:4D:5E||"
            "Video:Standard VGA||VideoRam:4294967295||||guid=" + id +
                "||Microsoft Windows XP||web||2.1.0||1||1||");
  // Wrapping puts "100000%%" directly before the first field and "%%KWPL" after the last "||". The
  // prefix therefore joins the CPU field, while the suffix becomes a field of its own, the
  // fourteenth.
  const std::vector<std::string> fields = engine::SplitReportFields(engine::WrapReportParameter(report));
  const std::vector<std::string> expected = {
      "100000%%CPU:Intel(R) Core(TM) i5 CPU", "HDISK:ST500DM002", "MEM(BYTE):4294504448",
      "MAC:00:1A:2B:3C:4D:5E", "Video:Standard VGA", "VideoRam:4294967295", "", "guid=" + id,
      "Microsoft Windows XP", "web", "2.1.0", "1", "1", "%%KWPL"};
  EXPECT_EQ(fields, expected);
  ASSERT_EQ(fields.size(), engine::kReportFieldCount);

  // Only the identity changed in the file, in place.
  std::string after = kSettings;
  // Both identities are 36 characters long, so swapping one for the other gives the whole expected
  // file. Comparing all bytes also proves that the comment line, the key order and the line ends
  // survive.
  after.replace(after.find("11111111-2222-3333-4444-555555555555"), 36, id);
  EXPECT_EQ(ReadFileBytes(SettingsPath()), after);
}

TEST_F(HardwareReportFileTest, MissingAnswersDropTheirFields) {
  WriteFileBytes(SettingsPath(), kSettings);
  HardwareSurvey s = FullSurvey();
  // A reset value means no answer, and the label goes with it: 13 fields remain instead of 14. The
  // empty string set further down is an answer, and keeps "CPU:" with nothing after it.
  s.values[3].reset();  // no network adapter
  std::string report = headcount::BuildHardwareReport(SettingsPath(), s, "id");
  EXPECT_EQ(report.find("MAC:"), std::string::npos);
  EXPECT_EQ(engine::SplitReportFields(engine::WrapReportParameter(report)).size(), engine::kReportFieldCount - 1);

  // An answer that is empty keeps its label; nothing answered leaves the video memory first.
  s.values[0] = "";
  report = headcount::BuildHardwareReport(SettingsPath(), s, "id");
  EXPECT_EQ(report.compare(0, 10, "CPU:||HDIS"), 0) << report;
  // No value is set here, so all five hardware fields vanish and the text starts at VideoRam. The
  // settings file is still the one written above, which is why web, 2.1.0 and 1 appear.
  HardwareSurvey none;
  none.operatingSystem = kOther;
  none.videoMemory = "0";
  report = headcount::BuildHardwareReport(SettingsPath(), none, "");
  EXPECT_EQ(report, std::string("VideoRam:0||||guid=||") + kOther + "web||2.1.0||1||1||");
  // A generator that failed leaves an empty identity in the file.
  EXPECT_NE(ReadFileBytes(SettingsPath()).find("GUID=\r\n"), std::string::npos);
}

// Without a settings file the identity is still reported, but it is not stored, and building the
// report must not create the file. The folder does exist, so its absence cannot be the reason.
TEST_F(HardwareReportFileTest, MissingSettingsGiveEmptyFieldsAndNoFile) {
  const std::string report = headcount::BuildHardwareReport(SettingsPath(), FullSurvey(), "id");
  // After the system name come two empty fields, a 1 and another empty field. The 1 does not
  // depend on the settings, unlike the last field, which is 1 when the file is there.
  EXPECT_EQ(report.substr(report.find("VideoRam:")),
            "VideoRam:4294967295||||guid=id||Microsoft Windows XP||||||1||||");
  EXPECT_EQ(platform::GetEnv()->GetPathKind(SettingsPath()), platform::PathKind::kNone);
}

TEST_F(HardwareReportFileTest, UrlCarriesTheWrappedReport) {
  // An empty report gives no address at all, not an address with an empty parameter.
  EXPECT_EQ(headcount::HardwareReportUrl(""), "");
  WriteFileBytes(SettingsPath(), kSettings);
  const std::string report = headcount::BuildHardwareReport(SettingsPath(), FullSurvey(), "id");
  const std::string url = headcount::HardwareReportUrl(report);
  const std::string head = engine::StatisticsBaseAddress() + "install.jsp?param=";
  // This must stop the test on a mismatch, because the parameter is cut out below by the length of
  // this head.
  ASSERT_EQ(url.compare(0, head.size(), head), 0) << url;
  std::string parameter;
  // The encoded form is not compared; decoding it must give back the wrapped report exactly.
  ASSERT_TRUE(engine::DecodeReportParameter(url.substr(head.size()), &parameter));
  EXPECT_EQ(parameter, "100000%%" + report + "%%KWPL");
}

}  // namespace
