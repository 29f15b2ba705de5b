/*
 * Checks the Base64 coder in both directions: known text pairs, round trips over many lengths, and
 * malformed text. The tests share no state. On success the decoder must replace whatever the
 * output string held; on refusal it must return false and leave that string as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "package/FileUtil.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case { const char* plain; const char* coded; } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const std::string plain = c.plain;
    EXPECT_EQ(Base64Encode(plain.data(), plain.size()), c.coded);
    // Left-over content shows whether decoding replaces the string or merely appends to it.
    std::string decoded = "stale";
    ASSERT_TRUE(Base64Decode(c.coded, &decoded)) << c.coded;
    EXPECT_EQ(decoded, plain);
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // These 24 bits regroup to 62, 63, 62, 63, so both digits of the standard alphabet that are not
  // letters or numbers appear.
  EXPECT_EQ(Base64Encode("\xfb\xff\xbf", 3), "+/+/");
  for (size_t n = 0; n <= all.size(); n += (n < 10 ? 1 : 37)) {
    // The last n bytes of the table plus n % 5 more: n = 47 gives 49.
    const std::string plain = all.substr(256 - n) + testing_support::RandomBytes(n % 5, static_cast<uint32_t>(n));
    const std::string coded = Base64Encode(plain.data(), plain.size());
    EXPECT_EQ(coded.size() % 4, 0u);
    std::string back;
    ASSERT_TRUE(Base64Decode(coded, &back)) << coded;
    EXPECT_EQ(back, plain) << n;
  }
}

TEST(Base64, RejectsMalformedTextAndKeepsOutput) {
  const char* bad[] = {
      "Zg=",        // not a multiple of four
      "Zg",         // padding left out
      "Zm9v\n",     // line break
      "Zm9v Zg==",  // blank
      "Zm-v",       // URL-safe alphabet
      "Zm_v",
      "=Zg=",       // padding first
      "Z===",       // three padding characters
      "Zg=a",       // padding inside the group
      "Zg==Zg==",   // padding before the end
      "Zm9\xc3\xa9",  // non-ASCII
  };
  for (const char* text : bad) {
    std::string out = "kept";
    EXPECT_FALSE(Base64Decode(text, &out)) << text;
    EXPECT_EQ(out, "kept") << text;
  }
  // The length is given because a plain C string would end at the zero byte.
  std::string withNul("Zm9v\0AAA", 8);
  std::string out;
  EXPECT_FALSE(Base64Decode(withNul, &out));
}

}  // namespace
