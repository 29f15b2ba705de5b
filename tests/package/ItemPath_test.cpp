/*
 * Runs tables of sample names through the checks that accept or refuse item paths and single file
 * names, and through the one that recognises launcher state files. The tests work on text alone
 * and create no files. The path and name checks return a verdict and fill in a reason on refusal.
 */
#include "package/ItemPath.h"

#include <gtest/gtest.h>

namespace {

TEST(ItemPathTest, AcceptsPathsInsideTheRoot) {
  // Many entries narrowly miss a refused form: "com10" has one digit too many for a device name,
  // and "longname~1.txt" has ten characters before the dot, too long for an 8.3 short name.
  const char* const kGood[] = {
      "bin\\x.dll", "data\\model.cpk", "data\\MODEL.CPK\\mesh\\a.bin", "data/map/town.cpk",
      "a", "a.b.c", "..a", "console\\contents", "nullable.txt", "com10",
      "lpt", "a~b.txt", "save~1.data", "longname~1.txt", "x~.txt", "~1", "data\\map\\s01.cpk\\x y\\z", "\xC4\xE3\xBA\xC3\\\xCA\xC0.txt"};
  for (const char* path : kGood) {
    std::string reason;
    EXPECT_TRUE(engine::IsSafeItemPath(path, &reason)) << path << ": " << reason;
  }
}

TEST(ItemPathTest, RefusesEveryWayOut) {
  // A ".." component is refused even where the path would stay inside, as in "a\..". Device names
  // count with an extension or as a directory too.
  const char* const kBad[] = {
      "", "..", "..\\x", "a\\..\\..\\x", "a/../../x", "a\\..", ". \\x", "...\\x", ".. \\x", ".\\x",
      "\\windows\\x", "/etc/passwd", "\\\\server\\share\\x", "\\\\?\\C:\\x", "C:\\x", "c:x",
      "data\\file.txt:stream", "data\\file::$DATA", "CON", "con.txt", "data\\NUL", "aux.cpk\\x",
      "prn", "Com1", "lpt9.log", "nul .txt", "conin$", "CONOUT$", "a\\\\b", "a\\", "a/",
      ("a\x01" "b"), "a*b", "a?b", "a|b", "a<b", "a>b", "a\"b",
      // Names Windows reads as another name: trailing dots and spaces, short names.
      "a..", "readme.txt.", "data\\model.cpk.", "data\\model.cpk.\\x", "data\\model.cpk \\x", "bin\\x.dll ",
      "launcher\\patch.journal.", "launcher\\LAUNCH~1.INI", "data\\MODEL~1.CPK\\x", "PROGRA~1\\x", "ab~12"};
  for (const char* path : kBad) {
    // Fresh for each path, so a reason left from an earlier refusal cannot satisfy the check
    // below.
    std::string reason;
    EXPECT_FALSE(engine::IsSafeItemPath(path, &reason)) << "accepted: " << path;
    EXPECT_FALSE(reason.empty()) << path;
  }
}

TEST(ItemPathTest, FileNamesAreSingleComponents) {
  std::string reason;
  EXPECT_TRUE(engine::IsSafeFileName("patch_1.cpk", &reason)) << reason;
  for (const char* name : {"a\\b", "a/b", "", "..", "x.", "LAUNCH~1.INI", "aux"}) {
    EXPECT_FALSE(engine::IsSafeFileName(name, &reason)) << "accepted: " << name;
  }
}

TEST(ItemPathTest, LauncherStateFilesAreRecognisedAsWindowsComparesNames) {
  const char* const kState[] = {"launcher\\launcher.ini", "LAUNCHER\\Launcher.INI", "launcher/launcher.ini",
                                "launcher\\patch.journal", "Launcher\\PATCH.JOURNAL", "launcher\\patch.journal.tmp",
                                "launcher\\patch.journal.rejected"};
  for (const char* path : kState) EXPECT_TRUE(engine::NamesLauncherStateFile(path)) << path;
  // The match covers the whole path: another parent directory or an extra suffix makes it a
  // different file.
  const char* const kOther[] = {"launcher\\launcher_table.xml", "launcher\\launcher.ini.txt", "launcher.ini",
                                "data\\launcher\\launcher.ini", "launcher\\patch.journalx", "bin\\patch.journal"};
  for (const char* path : kOther) EXPECT_FALSE(engine::NamesLauncherStateFile(path)) << path;
}

}  // namespace
