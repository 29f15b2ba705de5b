#include <gtest/gtest.h>

#include "platform/Text.h"

namespace {

TEST(Text, Utf8ValidityTable) {
  struct Case { std::string bytes; bool valid; } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xE7\xA3\x81\xE7\x9B\x98", true},               // two CJK characters
      {"\xF0\x9F\x98\x80", true},                       // outside the BMP
      {"\xE7\xA3", false},                              // cut at the end
      {"\xC0\xAF", false},                              // overlong
      {"\xED\xA0\x80", false},                          // surrogate
      {"\xF4\x90\x80\x80", false},                      // past U+10FFFF
      {"\x80", false},                                  // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsValidUtf8(c.bytes), c.valid) << c.bytes.size();
}

TEST(Text, RoundTripAndReplacement) {
  const std::string text = "a\xE7\xA3\x81\xF0\x9F\x98\x80z";
  EXPECT_EQ(platform::Utf16ToUtf8(platform::Utf8ToUtf16(text)), text);
  EXPECT_EQ(platform::Utf8ToUtf16(text).size(), 5u);  // a, one unit, a surrogate pair, z
  EXPECT_EQ(platform::Utf8ToUtf16("x\xE7\xA3"), std::u16string(u"x\uFFFD"));
  EXPECT_EQ(platform::Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, AsciiCaseRules) {
  EXPECT_EQ(platform::AsciiLower("Data\\Map.CPK"), "data\\map.cpk");
  EXPECT_EQ(platform::AsciiLower("\xC3\x84"), "\xC3\x84");  // only A-Z fold
  EXPECT_TRUE(platform::AsciiEqualNoCase("Launcher", "LAUNCHER"));
  EXPECT_FALSE(platform::AsciiEqualNoCase("Launcher", "Launcher "));
}

}  // namespace

TEST(Text, JsonStringEscapesWhatJsonCannotHoldAndKeepsUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\r\nb\t\x01", "\"a\\r\\nb\\t\\u0001\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // UTF-8 stays
      {"me\xF3h", "\"me\\u00f3h\""},       // a single-byte code page's letter becomes its number
      {"\xE4\xB8", "\"\\u00e4\\u00b8\""},  // a cut sequence too
  };
  for (const auto& c : cases) EXPECT_EQ(platform::JsonString(c.in), c.out) << c.in;
}
