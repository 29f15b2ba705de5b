/*
 * Runs IsSafeItemPath over two lists of item paths, one it must accept and one it must refuse with
 * a reason.
 */
#include "engine/ItemPath.h"

#include <gtest/gtest.h>

namespace {

TEST(ItemPathTest, AcceptsPathsInsideTheRoot) {
  // Near misses of refused forms: "com10" passes where "Com1" does not, and "..a" where ".." does
  // not.
  const char* const kGood[] = {
      "bin\\x.dll", "data\\model.cpk", "data\\MODEL.CPK\\mesh\\a.bin", "data/map/town.cpk",
      "a", "a.b.c", "..a", "a..", "readme.txt.", "console\\contents", "nullable.txt", "com10",
      "lpt", "data\\map\\s01.cpk\\x y\\z", "\xC4\xE3\xBA\xC3\\\xCA\xC0.txt"};
  for (const char* path : kGood) {
    std::string reason;
    EXPECT_TRUE(engine::IsSafeItemPath(path, &reason)) << path << ": " << reason;
  }
}

TEST(ItemPathTest, RefusesEveryWayOut) {
  // "a\\.." is refused although it would stay inside the root. The control-character entry is
  // split into two literals because "\x01b" would be read as one hex escape.
  const char* const kBad[] = {
      "", "..", "..\\x", "a\\..\\..\\x", "a/../../x", "a\\..", ". \\x", "...\\x", ".. \\x", ".\\x",
      "\\windows\\x", "/etc/passwd", "\\\\server\\share\\x", "\\\\?\\C:\\x", "C:\\x", "c:x",
      "data\\file.txt:stream", "data\\file::$DATA", "CON", "con.txt", "data\\NUL", "aux.cpk\\x",
      "prn", "Com1", "lpt9.log", "nul .txt", "conin$", "CONOUT$", "a\\\\b", "a\\", "a/",
      ("a\x01" "b"), "a*b", "a?b", "a|b", "a<b", "a>b", "a\"b"};
  for (const char* path : kBad) {
    std::string reason;
    EXPECT_FALSE(engine::IsSafeItemPath(path, &reason)) << "accepted: " << path;
    EXPECT_FALSE(reason.empty()) << path;
  }
}

}  // namespace
