/*
 * Runs FillTextFormat over a table of cases: a text is filled in only when its conversions suit
 * the arguments, and is otherwise kept and joined to them after a colon.
 */
#include "engine/TableFormat.h"

#include <gtest/gtest.h>

namespace {

TEST(TableFormatTest, UsesATextAsFormatOnlyWhenItsConversionsMatch) {
  // With no arguments nothing is appended, so "%s" stays "%s" without a colon.
  struct Case {
    const char* format;
    std::vector<std::string> args;
    const char* expected;
  } const kCases[] = {
      {"Cannot delete %s", {"bin\\a.dll"}, "Cannot delete bin\\a.dll"},
      {"%s and %s", {"a", "b"}, "a and b"},
      {"100%% done", {}, "100% done"},
      {"no argument", {}, "no argument"},
      // Anything else is shown as it stands, followed by the arguments.
      {"Cannot delete", {"x"}, "Cannot delete: x"},
      {"%d files", {"x"}, "%d files: x"},
      {"%s %s", {"x"}, "%s %s: x"},
      {"%s", {}, "%s"},
      {"trailing %", {}, "trailing %"},
      {"%n%s", {"x"}, "%n%s: x"},
  };
  for (const Case& c : kCases) EXPECT_EQ(engine::FillTextFormat(c.format, c.args), c.expected) << c.format;
}

}  // namespace
