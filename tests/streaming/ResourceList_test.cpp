/*
 * Checks how resource lists are split into rows and cells, which base package a path belongs to,
 * and how a list is opened through a package. The parsing tests hand bytes straight to a
 * ResourceList, and the routing test needs no server. The last test serves a real package, opens
 * it and reads the list out of it, so it needs the streaming fixture.
 */
#include <gtest/gtest.h>

#include "streaming/ResourceList.h"
#include "tests/streaming/StreamingFixture.h"
#include "tests/support/TestSupport.h"

using streaming::ResourceList;
using streaming::VDPK;

namespace {

// Reads until NextRow gives an empty row, which marks the end of the list. Blank lines do not come
// back as empty rows, so they do not stop the loop early.
std::vector<std::vector<std::string>> AllRows(ResourceList* list) {
  std::vector<std::vector<std::string>> rows;
  for (auto row = list->NextRow(); !row.empty(); row = list->NextRow()) rows.push_back(row);
  return rows;
}

// UTF-16LE bytes of UTF-8 text, after two given leading bytes.
std::string Utf16(const std::string& text, const std::string& lead = "\xFF\xFE") {
  return lead + testing_support::Utf16LeBytes(text, false);
}

using Rows = std::vector<std::vector<std::string>>;

}  // namespace

TEST(ResourceListTest, RowsAndCellsAreReadByTheListRules) {
  const struct {
    const char* name;
    std::string bytes;
    Rows rows;
  } cases[] = {
      {"map list", Utf16("s01\r\ns02,s03\r\n"), {{"s01"}, {"s02", "s03"}}},
      {"empty cells vanish", Utf16("data\\model\\a.dat,,1\r\n"), {{"data\\model\\a.dat", "1"}}},
      {"separators at the ends", Utf16(",a,b,\r\n"), {{"a", "b"}}},
      {"last line without its end", Utf16("a,0\r\nb,1,1"), {{"a", "0"}, {"b", "1", "1"}}},
      {"no byte-order mark loses a character", Utf16("s01\r\ns02\r\n", ""), {{"01"}, {"s02"}}},
      {"non-ASCII names", Utf16("\xE5\x9C\xB0\xE5\x9B\xBE\r\n"), {{"\xE5\x9C\xB0\xE5\x9B\xBE"}}},
      // Each row moves the position by its own length from where it began, so an empty line
      // shifts every later line start: the next line is read twice.
      {"an empty line shifts the later lines", Utf16("a\r\n\r\nb\r\n"), {{"a"}, {"b"}, {"b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceList list;
    list.SetBytes(c.bytes);
    EXPECT_EQ(c.rows, AllRows(&list));
    EXPECT_TRUE(list.NextRow().empty());  // the end stays the end
  }
}

TEST(ResourceListTest, PathsGoToTheirBasePackageByPrefix) {
  VDPK animation, model, system;
  // Prefixes are matched without regard to letter case and do not need to end at a folder name, so
  // data\modelx still goes to the model package. Other folders under data fall to the system
  // package, except those starting with data\map, which have no base package and give null.
  const struct {
    const char* path;
    VDPK* package;
  } cases[] = {
      {"data\\animation\\walk.ani", &animation}, {"data\\model\\a.dat", &model},
      {"data\\modelx\\a", &model},                {"DATA\\UI\\icon.dds", &system},
      {"data\\reslist\\s01.csv", &system},        {"data\\sound\\a.wav", &system},
      {"data\\maps\\x", nullptr},                 {"data\\map\\s01.cpk", nullptr},
      {"data", nullptr},                          {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Compares addresses only; the three packages are never opened.
    EXPECT_EQ(c.package, streaming::ResourcePackageFor(c.path, &animation, &model, &system));
  }
}

class ResourceListPackageTest : public streaming_test::StreamingFixture {};

TEST_F(ResourceListPackageTest, ListsAreFetchedThroughThePackageAndTinyOnesRefused) {
  // The second list holds nothing but its two-byte mark, which is too small to be accepted.
  Serve("data\\system.cpk", {{"data\\reslist\\maplist.csv", Utf16("s01\r\ns02,s03\r\n")},
                             {"data\\reslist\\empty.csv", "\xFF\xFE"}});
  Connect();
  VDPK system;
  ASSERT_TRUE(system.Open("data\\system.cpk"));
  ResourceList list;
  ASSERT_TRUE(list.Open(&system, "data\\reslist\\maplist.csv"));
  // The extra parentheses keep the macro from splitting the braced rows at their commas.
  EXPECT_EQ((Rows{{"s01"}, {"s02", "s03"}}), AllRows(&list));
  EXPECT_TRUE(system.IsItemPresent("data\\reslist\\maplist.csv"));

  for (const char* path : {"data\\reslist\\empty.csv", "data\\reslist\\missing.csv"}) {
    SCOPED_TRACE(path);
    // A new prompter for each path, so the count of one below belongs to this refusal alone.
    testing_support::ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kYes);
    ResourceList refused;
    EXPECT_FALSE(refused.Open(&system, path));
    ASSERT_EQ(1u, prompter.prompts().size());
    // A find result of 0 means that the message begins with this text; what follows the line break
    // is left open.
    EXPECT_EQ(0u, prompter.prompts()[0].text.find(std::string("CSV file open failed,") + path + "\r\n"));
  }
}
