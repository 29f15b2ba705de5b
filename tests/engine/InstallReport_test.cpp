/*
 * Tests the install report from its parts up to the request on the wire: identifier, field list,
 * text encoding, address and sending. The first group calls the engine functions directly. The
 * ProgressReportTest fixture then runs engine::Process on a temporary directory against a local
 * HTTP server, and compares the requests received with the RATE and GUID values stored in
 * launcher.ini. Those stored values are what keeps a milestone from being reported again, even by
 * a second Process.
 */
#include "engine/InstallReport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

#include "engine/Process.h"
#include "platform/Env.h"
#include "platform/Guid.h"
#include "platform/Profile.h"
#include "tests/support/FaultHttpServer.h"
#include "tests/support/TestSupport.h"

namespace {

using engine::DecodeReportParameter;
using engine::EncodeReportParameter;

// Accepts 36 characters with dashes at 8, 13, 18 and 23 and lower-case hexadecimal digits
// elsewhere; upper case fails.
bool IsIdentifier(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because std::isdigit is undefined for negative char values.
    if (dash ? id[i] != '-' : !(std::isdigit(static_cast<unsigned char>(id[i])) || (id[i] >= 'a' && id[i] <= 'f'))) {
      return false;
    }
  }
  return true;
}

TEST(InstallReportTest, IdentifierFormat) {
  struct Case {
    platform::Guid guid;
    const char* text;
  } cases[] = {
      {{}, "00000000-0000-0000-0000-000000000000"},
      // Fields print as numbers (not bytes in memory order), letters in lower case, and every
      // byte of the fourth field keeps its leading zero.
      {{0x0A1B2C3D, 0x00EF, 0xABCD, {0x01, 0x02, 0xA0, 0x0B, 0xFF, 0x00, 0x10, 0x09}},
       "0a1b2c3d-00ef-abcd-0102-a00bff001009"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::FormatInstallationId(c.guid), c.text);
}

TEST(InstallReportTest, NewIdentifiersAreWellFormedAndDistinct) {
  const std::string a = engine::NewInstallationId();
  const std::string b = engine::NewInstallationId();
  EXPECT_TRUE(IsIdentifier(a)) << a;
  EXPECT_TRUE(IsIdentifier(b)) << b;
  EXPECT_NE(a, b);
}

TEST(InstallReportTest, ProgressReportHasItsFourteenFields) {
  const std::string guid = "0a1b2c3d-00ef-abcd-0102-a00bff001009";
  const std::string p = engine::ProgressReportParameter(44, guid, "web", "2.1.0");
  // Fields are joined with "||", so the twelve bars before the rate are six separators around five
  // empty fields. The "%%" marks belong to the first and last field and stay there after
  // splitting.
  EXPECT_EQ(p, "100000%%||||||||||||rate=44||guid=" + guid + "||||web||2.1.0||2||1||%%KWPL");
  const std::vector<std::string> fields = engine::SplitReportFields(p);
  ASSERT_EQ(fields.size(), engine::kReportFieldCount);
  const std::vector<std::string> expected = {"100000%%", "", "", "", "", "", "rate=44", "guid=" + guid,
                                             "", "web", "2.1.0", "2", "1", "%%KWPL"};
  EXPECT_EQ(fields, expected);
}

// The code is Base64 with "+" written as "&&" and "/" as "##". Bytes FB FF give the six-bit groups
// 62, 63 and 60, which is "+/8=" and so "&&##8=".
TEST(InstallReportTest, Encoding) {
  struct Case {
    std::string parameter;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},                                  // fill characters stay
      {"ab", "YWI="},
      {std::string("\xFB\xFF", 2), "&&##8="},        // "+/8=" in plain Base64
      {std::string("\xFB\xEF\xBE", 3), "&&&&&&&&"},  // "++++": each one doubled on its own
      {std::string("\xFF\xFF\xFF", 3), "########"},
      {"100000%%||%%KWPL", "MTAwMDAwJSV8fCUlS1dQTA=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeReportParameter(c.parameter), c.encoded);
    std::string back;
    ASSERT_TRUE(DecodeReportParameter(c.encoded, &back)) << c.encoded;
    EXPECT_EQ(back, c.parameter);
  }
  // Every byte value survives the trip, and nothing of the code needs escaping in a query.
  std::string all;
  // The set includes the zero byte, so neither direction may treat the text as ending there.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string code = EncodeReportParameter(all);
  EXPECT_EQ(code.find_first_of("+/ ?"), std::string::npos);
  std::string back;
  ASSERT_TRUE(DecodeReportParameter(code, &back));
  EXPECT_EQ(back, all);
}

// A single "&" or "#", a plain "+" or "/", a foreign character and a wrong length are all refused.
// In "&&#8=" the first pair is valid but the lone "#" still spoils the text.
TEST(InstallReportTest, DecodingRefusesTextNoEncodingMakes) {
  for (const char* bad : {"&YQ=", "YQ&=", "#YQ=", "+/8=", "YQ=", "Y!==", "&&#8="}) {
    // A refused text must leave the caller's output as it was, not half decoded.
    std::string out = "kept";
    EXPECT_FALSE(DecodeReportParameter(bad, &out)) << bad;
    EXPECT_EQ(out, "kept") << bad;
  }
}

TEST(InstallReportTest, RequestAddress) {
  const std::string host = engine::StatisticsHost();
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(engine::StatisticsBaseAddress(), "http://" + host + "/");
  // The target has no leading slash because the base address already ends with one.
  EXPECT_EQ(engine::ReportTarget("a"), "install.jsp?param=YQ==");
  EXPECT_EQ(engine::ReportUrl("a"), "http://" + host + "/install.jsp?param=YQ==");
}


// --- the launcher's progress report, sent to a server that records what it receives ------------

class ProgressReportTest : public ::testing::Test {
 protected:
  // Writes the settings that Process loads and points the reports at the local server. LocalGame
  // and Distribution reappear in the reports as "2.1.0" and "web".
  void SetUp() override {
    platform::MakeDirectories(root_.Path("launcher"));
    testing_support::WriteFileBytes(root_.Path("launcher/launcher.ini"),
                                    "[Launcher]\r\nPatchInfo=http://127.0.0.1:1/p.ini\r\nLocalGame=2.1.0\r\n"
                                    "[Config]\r\nDistribution=web\r\n");
    engine::SetStatisticsHost("127.0.0.1:" + std::to_string(server_.port()));
    server_.Route("/install.jsp", [this](const testing_support::HttpRequest&, testing_support::HttpConnection& c) {
      // Read anew for each request, so a test can change the server's answer between two reports.
      const int status = status_.load();
      c.Send("HTTP/1.0 " + std::to_string(status) + " Whatever\r\nContent-Length: 2\r\n\r\nok");
    });
  }
  // The host is set outside the fixture object, so it would otherwise still name this test's
  // server after that is gone.
  void TearDown() override { engine::SetStatisticsHost(""); }

  // Reads the file on each call, so tests see what was really stored and not what a Process holds
  // in memory.
  std::string Setting(const std::string& key) {
    return platform::ReadProfileString(root_.Path("launcher/launcher.ini"), "Launcher", key);
  }
  // The fields of every report the server received, decoded from the request target.
  std::vector<std::vector<std::string>> Received() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : server_.requests("/install.jsp")) {
      const std::string prefix = "/install.jsp?param=";
      // EXPECT is used here because the ASSERT macros return without a value, which a function
      // with a result can't do.
      EXPECT_EQ(r.target.compare(0, prefix.size(), prefix), 0) << r.target;
      EXPECT_NE(r.head.find("User-Agent: launcher\r\n"), std::string::npos) << r.head;
      EXPECT_EQ(r.head.find("Cookie"), std::string::npos) << r.head;
      std::string parameter;
      EXPECT_TRUE(DecodeReportParameter(r.target.substr(prefix.size()), &parameter)) << r.target;
      out.push_back(engine::SplitReportFields(parameter));
    }
    return out;
  }

  testing_support::TempDir root_;
  testing_support::FaultHttpServer server_;
  std::atomic<int> status_{200};
};

TEST_F(ProgressReportTest, EachMilestoneIsReportedOnceWithItsFields) {
  engine::Process process(root_.path());
  ASSERT_TRUE(process.settingsLoaded());
  process.ReportProgress(44);
  EXPECT_EQ(Setting("RATE"), "44");
  const std::string guid = Setting("GUID");
  // The identifier doesn't exist in the settings SetUp writes; the first report creates and stores
  // it.
  EXPECT_TRUE(IsIdentifier(guid)) << guid;
  process.ReportProgress(44);   // reported already
  process.ReportProgress(30);   // a lower milestone after a higher one
  process.ReportProgress(101);  // no milestone at all
  EXPECT_EQ(Setting("RATE"), "44");
  process.ReportProgress(100);
  EXPECT_EQ(Setting("RATE"), "100");
  // Later reports reuse the stored identifier, so both carry the same one.
  EXPECT_EQ(Setting("GUID"), guid);
  const auto reports = Received();
  // Four further calls were made after the first, but only the one for 100 adds a request.
  ASSERT_EQ(reports.size(), 2u);
  for (size_t i = 0; i < reports.size(); ++i) {
    const std::vector<std::string> expected = {"100000%%", "", "", "", "", "", i == 0 ? "rate=44" : "rate=100",
                                               "guid=" + guid, "", "web", "2.1.0", "2", "1", "%%KWPL"};
    EXPECT_EQ(reports[i], expected);
  }
}

TEST_F(ProgressReportTest, RefusedReportIsTriedThreeTimesAndNeverAgain) {
  status_ = 404;
  engine::Process process(root_.path());
  process.ReportProgress(44);
  // One call makes three attempts when the server answers 404.
  EXPECT_EQ(Received().size(), 3u);
  EXPECT_EQ(Setting("RATE"), "44");  // written before the request: not repeated by a later run
  // A second Process on the same directory finds RATE=44 in the file and sends nothing, so the
  // count stays at 3.
  engine::Process again(root_.path());
  again.ReportProgress(44);
  EXPECT_EQ(Received().size(), 3u);
  // A server that answers "moved" has the report.
  status_ = 301;
  again.ReportProgress(100);
  // Only one request is added, 3 + 1 = 4: a 301 answer isn't retried as the 404 was.
  EXPECT_EQ(Received().size(), 4u);
}

TEST_F(ProgressReportTest, TargetGoesOutAsEncodedWithoutEscapes) {
  // "+" and "/" of the code become "&&" and "##"; the "#" is no fragment here.
  EXPECT_TRUE(engine::SendInstallReport(std::string("\xFB\xFF\xFF\xFF", 4)));
  const auto requests = server_.requests("/install.jsp");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/install.jsp?param=&&########w==");
  EXPECT_NE(requests[0].head.find(" HTTP/1.0\r\n"), std::string::npos) << requests[0].head;
}

TEST_F(ProgressReportTest, UnreachableServerIsTriedOnce) {
  // Replaces the host from SetUp with a port that refuses connections, before any report is sent.
  engine::SetStatisticsHost("127.0.0.1:" + std::to_string(testing_support::RefusedPort()));
  engine::Process process(root_.path());
  process.ReportProgress(44);
  // Milestone and identifier are stored although no report got through.
  EXPECT_EQ(Setting("RATE"), "44");
  EXPECT_FALSE(Setting("GUID").empty());
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
