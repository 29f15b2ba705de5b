#include "engine/InstallReport.h"

#include <gtest/gtest.h>

#include <cctype>

#include "platform/Guid.h"

namespace {

using engine::DecodeReportParameter;
using engine::EncodeReportParameter;

bool IsIdentifier(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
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
  EXPECT_EQ(p, "100000%%||||||||||||rate=44||guid=" + guid + "||||web||2.1.0||2||1||%%KWPL");
  const std::vector<std::string> fields = engine::SplitReportFields(p);
  ASSERT_EQ(fields.size(), engine::kReportFieldCount);
  const std::vector<std::string> expected = {"100000%%", "", "", "", "", "", "rate=44", "guid=" + guid,
                                             "", "web", "2.1.0", "2", "1", "%%KWPL"};
  EXPECT_EQ(fields, expected);
}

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
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string code = EncodeReportParameter(all);
  EXPECT_EQ(code.find_first_of("+/ ?"), std::string::npos);
  std::string back;
  ASSERT_TRUE(DecodeReportParameter(code, &back));
  EXPECT_EQ(back, all);
}

TEST(InstallReportTest, DecodingRefusesTextNoEncodingMakes) {
  for (const char* bad : {"&YQ=", "YQ&=", "#YQ=", "+/8=", "YQ=", "Y!==", "&&#8="}) {
    std::string out = "kept";
    EXPECT_FALSE(DecodeReportParameter(bad, &out)) << bad;
    EXPECT_EQ(out, "kept") << bad;
  }
}

TEST(InstallReportTest, RequestAddress) {
  const std::string host = engine::StatisticsHost();
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(engine::StatisticsBaseAddress(), "http://" + host + "/");
  EXPECT_EQ(engine::ReportTarget("a"), "install.jsp?param=YQ==");
  EXPECT_EQ(engine::ReportUrl("a"), "http://" + host + "/install.jsp?param=YQ==");
}

}  // namespace
