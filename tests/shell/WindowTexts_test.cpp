/*
 * Runs table-driven checks of two text functions, shell::SpeedText and shell::IsWebAddress. Each
 * row pairs an input with the exact result expected, and a loop compares them with EXPECT_EQ, so a
 * failing row is named by its input and the rows after it still run.
 */
#include "shell/WindowTexts.h"

#include <gtest/gtest.h>

namespace {

TEST(SpeedTextTest, UsesTheTableTextAsAFormatOnlyForTwoNumbers) {
  struct Case {
    const char* format;
    // Shown divided by 1024, so 10240 prints as 10.0. UINT32_MAX comes to 4194303.999, which one
    // decimal rounds up to 4194304.0.
    uint32_t speed;
    // Signed and scaled the same way: -1024 prints as -1.
    int32_t remaining;
    const char* expected;
  } const cases[] = {
      {"%.1f KiB/s, %.1f MiB left", 10240, 3072, "10.0 KiB/s, 3.0 MiB left"},
      {"%5.2f|%g", 1536, -1024, " 1.50|-1"},
      {"100%% %.0f %.0f", 0, 0, "100% 0 0"},
      // Anything else is shown as text with the numbers after it, never used as a format.
      {"%s KiB/s %s", 2048, 1024, "%s KiB/s %s: 2.0 1.0"},
      {"%.1f %.1f %.1f", 2048, 1024, "%.1f %.1f %.1f: 2.0 1.0"},
      {"%n%.1f", 2048, 1024, "%n%.1f: 2.0 1.0"},
      {"%.1f", 2048, 1024, "%.1f: 2.0 1.0"},
      {"%999.1f %.1f", 2048, 1024, "%999.1f %.1f: 2.0 1.0"},
      {"speed %%", 4096, 0, "speed %: 4.0 0.0"},
      {"%.1f %", 2048, 1024, "%.1f %: 2.0 1.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::SpeedText(c.format, c.speed, c.remaining), c.expected) << c.format;
  }
  // The largest speed the engine can report.
  EXPECT_EQ(shell::SpeedText("%.1f %.1f", UINT32_MAX, INT32_MIN), "4194304.0 -2097152.0");
}

TEST(IsWebAddressTest, OnlyHttpAndHttpsAddressesWithAHost) {
  struct Case {
    const char* address;
    bool web;
  } const cases[] = {
      {"http://example.com/manual.html", true},
      {"HTTPS://Example.com", true},
      {"https://user@example.com:8443/a?b#c", true},
      {"http://[::1]:8080/", true},
      {"http://", false},
      {"https:///path", false},
      {"http://:80/", false},
      {"ftp://example.com/", false},
      {"file:///c:/windows/system32/cmd.exe", false},
      {"C:\\Windows\\notepad.exe", false},
      {"notepad.exe", false},
      {"javascript:alert(1)", false},
      {"http://example.com/a b", false},
      {"http://example.com/\"x", true},
      {"http://example.com/\t", false},
      {" http://example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::IsWebAddress(c.address), c.web) << c.address;
}

}  // namespace
