/*
 * Pins down the behaviour of var_container: which keys a load makes, which input it refuses, what
 * is printed, when a prompt appears and what threads may rely on. An item named N yields a key
 * "attribute N" for each of its attributes and a short key N that holds its value attribute.
 * Missing keys and duplicates go to the process-wide prompter, so tests that provoke them install
 * a ScriptedPrompter first, and those that compare whole prompt texts also clear the last error.
 * The final test covers the process-wide launcher table that TableText reads.
 */
#include "text/var_container.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "platform/Env.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ProcessEnded;
using testing_support::ReadFileBytes;
using testing_support::ScriptedPrompter;
using testing_support::TempDir;
using testing_support::WriteFileBytes;
using Entries = std::vector<std::pair<std::string, std::string>>;

// compare clamps the length to what s has, so an s shorter than the prefix gives false.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The prompt texts of a scripted prompter, cut before any system error text.
std::vector<std::string> PromptMessages(ScriptedPrompter& prompter) {
  std::vector<std::string> out;
  for (const auto& p : prompter.prompts()) {
    EXPECT_EQ(p.caption, " Message:");
    EXPECT_EQ(p.buttons, platform::Buttons::kYesNo);
    // Keeps the first line only, so a last error left over from earlier calls cannot change the
    // comparison. Without a line break find gives npos and the whole text is taken.
    const size_t end = p.text.find("\r\n");
    out.push_back(p.text.substr(0, end));
  }
  return out;
}

// Mixes usable items with content that must yield no keys: text inside the root, a nested element,
// an item without a name and a second root. The byte-order mark, the comment and an element not
// called "item" must not disturb the load.
const char kTable[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- the launcher's texts -->\n"
    "<root>\n"
    "  some text\n"
    "  <item name=\"AppName\" value=\"Orin Launcher\" />\n"
    "  <text name=\"DownloadSpeed\" value=\"%d KB/s\" tip=\"speed\"><deeper name=\"x\" value=\"y\"/></text>\n"
    "  <item value=\"nobody\" />\n"
    "  <item name=\"Windowed\" value=\"1\" />\n"
    "  <item name=\"\" value=\"empty\" />\n"
    "</root>\n"
    "<root><item name=\"second\" value=\"root\"/></root>\n";

TEST(VarContainer, LoadMakesAttributeAndShortKeys) {
  var_container table;
  ASSERT_TRUE(table.LoadFromXmlText(kTable));
  // Four items have a name, the empty one included: four name keys, four value keys, four short
  // keys and one tip make 13. The empty name gives "name " and "value " with a trailing blank, and
  // "" as its short key.
  const Entries expected = {
      {"", "empty"},
      {"AppName", "Orin Launcher"},
      {"DownloadSpeed", "%d KB/s"},
      {"Windowed", "1"},
      {"name ", ""},
      {"name AppName", "AppName"},
      {"name DownloadSpeed", "DownloadSpeed"},
      {"name Windowed", "Windowed"},
      {"tip DownloadSpeed", "speed"},
      {"value ", "empty"},
      {"value AppName", "Orin Launcher"},
      {"value DownloadSpeed", "%d KB/s"},
      {"value Windowed", "1"},
  };
  EXPECT_EQ(table.Entries(), expected);
}

TEST(VarContainer, LoadRefusals) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  // The texts are std::string rather than C strings because the NUL case needs a zero byte that
  // counts as part of the text.
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"top element is not root", "<table><item name=\"a\" value=\"b\"/></table>"},
      {"empty root", "<root></root>"},
      {"root with text only", "<root>text</root>"},
      {"does not parse", "<root><item name=\"a\" value=\"b\"></root>"},
      {"duplicate attribute", "<root><item name=\"a\" name=\"b\"/></root>"},
      {"UTF-8 cut at the end", "<root><item name=\"a\" value=\"b\"/></root>\xE7\xA3"},
      {"UTF-8 cut inside", "<root><item name=\"a\xE7\" value=\"b\"/></root>"},
      {"NUL", std::string("<root><item name=\"a\" value=\"b\"/></root>") + '\0'},
      {"nested too deep", "<root><item name=\"a\"/>" + deep + "</root>"},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    var_container table;
    EXPECT_FALSE(table.LoadFromXmlText(c.text)) << c.what;
    // A refused load leaves nothing behind, even when a good item came before the fault, as in the
    // nesting and cut-at-the-end cases.
    EXPECT_EQ(table.size(), 0u) << c.what;
  }
  // Just inside the nesting limit still loads.
  deep = "<root><item name=\"a\" value=\"b\"/>";
  // With the root these make 255 levels; the refused text above has 301.
  for (int i = 0; i < 254; ++i) deep += "<a>";
  for (int i = 0; i < 254; ++i) deep += "</a>";
  var_container table;
  EXPECT_TRUE(table.LoadFromXmlText(deep + "</root>"));
  // name a, value a and the short key a. The nested elements have no name and add nothing.
  EXPECT_EQ(table.size(), 3u);
}

TEST(VarContainer, LongTextsAreSkippedAndTheRestLoads) {
  const std::string longValue(70000, 'v');
  // One byte more than the longest text accepted, which is the 65535 of item b below.
  const std::string longName(65536, 'n');
  var_container table;
  ASSERT_TRUE(table.LoadFromXmlText("<root><item name=\"a\" value=\"" + longValue + "\" tip=\"t\"/>"
                                    "<item name=\"" + longName + "\" value=\"x\"/>"
                                    "<item name=\"b\" value=\"" + std::string(65535, 'w') + "\"/></root>"));
  // A copy of the table is searched because Lookup would prompt for the keys that are meant to be
  // absent.
  const auto all = table.Snapshot();
  EXPECT_EQ(all.count("value a"), 0u);
  // The short key is lost together with the value attribute it would copy, while name and tip of
  // the same item still load.
  EXPECT_EQ(all.count("a"), 0u);
  EXPECT_EQ(all.at("tip a"), "t");
  EXPECT_EQ(all.at("b").size(), 65535u);
  EXPECT_EQ(table.size(), 5u);  // name a, tip a, name b, value b, b
}

TEST(VarContainer, PathRulesAndFiles) {
  TempDir dir;
  ASSERT_TRUE(platform::GetEnv()->CreateDirectory(dir.Path("cfg.xml.d")));
  const std::string inFolder = dir.Path("cfg.xml.d/table");
  const std::string upper = dir.Path("table.XML");
  WriteFileBytes(inFolder, kTable);
  WriteFileBytes(upper, kTable);
  var_container table;
  // The file exists and has good content, so it is the path that is refused. Together with the
  // load from cfg.xml.d/table below, this shows that ".xml" counts anywhere in the path, and in
  // lower case only.
  EXPECT_FALSE(table.LoadFromXml(upper));
  EXPECT_FALSE(table.SaveToXml(upper));
  EXPECT_FALSE(table.LoadFromXml(dir.Path("missing.xml")));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.LoadFromXml(inFolder));
  EXPECT_EQ(table.size(), 13u);
  // A file that cannot be written is skipped; the path was accepted.
  EXPECT_TRUE(table.SaveToXml(dir.Path("no-such-folder/out.xml")));
  // True from SaveToXml therefore means that the path was acceptable, not that a file exists
  // afterwards.
  EXPECT_EQ(platform::GetEnv()->GetPathKind(dir.Path("no-such-folder/out.xml")), platform::PathKind::kNone);
}

TEST(VarContainer, SavePrintsItemsInKeyOrder) {
  TempDir dir;
  const std::string path = dir.Path("config.xml");
  // Element names, attribute order and quote style all differ from what a save writes, so the
  // comparison below shows how each is normalised.
  WriteFileBytes(path,
                 "<root>\n"
                 "  <entry name=\"B\" z=\"1\" value=\"2\"/>\n"
                 "  <x a=\"q\" value=\"v\" name=\"A\"/>\n"
                 "  <y name=\"C\" q='say \"hi\" &amp; &lt;go&gt;' />\n"
                 "</root>\n");
  var_container table;
  ASSERT_TRUE(table.LoadFromXml(path));
  // A change under the short key alone is not saved; one under the attribute key is.
  ASSERT_TRUE(table.Remove("A"));
  // Add refuses a key that is already there, so the short key has to be removed before it can get
  // another text.
  ASSERT_TRUE(table.Add("A", "changed"));
  EXPECT_TRUE(table.SetInt("value B", -3));
  ASSERT_TRUE(table.SaveToXml(path));
  // Every element becomes "item", sorted by name, with the name attribute first and the others in
  // key order (a before value, value before z). A text that contains a double quote is put in
  // single quotes, and the quote is escaped as well.
  EXPECT_EQ(ReadFileBytes(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
            "<root>\r\n"
            "    <item name=\"A\" a=\"q\" value=\"v\" />\r\n"
            "    <item name=\"B\" value=\"-3\" z=\"1\" />\r\n"
            "    <item name=\"C\" q='say &quot;hi&quot; &amp; &lt;go&gt;' />\r\n"
            "</root>\r\n");
  // What was written loads back to the same attribute keys.
  var_container again;
  ASSERT_TRUE(again.LoadFromXml(path));
  auto before = table.Snapshot(), after = again.Snapshot();
  for (const auto& e : before) {
    // Only attribute keys contain a blank here. The short keys are left out because A is "changed"
    // in the first table but "v" after loading.
    if (e.first.find(' ') != std::string::npos) {
      EXPECT_EQ(after[e.first], e.second) << e.first;
    }
  }
  EXPECT_EQ(after["q C"], "say \"hi\" & <go>");
  // No temporary file is left behind.
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::GetEnv()->ListDirectory(dir.path(), &entries));
  // The one entry is config.xml itself.
  EXPECT_EQ(entries.size(), 1u);
}

TEST(VarContainer, EmptyTableSavesAnEmptyRoot) {
  var_container table;
  EXPECT_EQ(table.PrintXml(), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<root />\r\n");
}

TEST(VarContainer, KeysOrderByUtf16CodeUnits) {
  // U+FF5E sorts before U+1F600 in UTF-8 bytes, after it in UTF-16 code units.
  const std::string fullwidth = "\xEF\xBD\x9E", emoji = "\xF0\x9F\x98\x80";
  var_container table;
  ASSERT_TRUE(table.Add("value " + fullwidth, "1"));
  ASSERT_TRUE(table.Add("value " + emoji, "2"));
  ASSERT_TRUE(table.Add("value z", "3"));
  // In UTF-16 U+1F600 starts with the surrogate D83D, which is below FF5E. In UTF-8 the first
  // bytes are F0 and EF, which gives the opposite order.
  const Entries expected = {{"value z", "3"}, {"value " + emoji, "2"}, {"value " + fullwidth, "1"}};
  EXPECT_EQ(table.Entries(), expected);
  const std::string printed = table.PrintXml();
  EXPECT_LT(printed.find("name=\"z\""), printed.find(emoji));
  EXPECT_LT(printed.find(emoji), printed.find(fullwidth));
}

TEST(VarContainer, ShortKeysWithABlankNeverBreakTheFile) {
  // An item name with a blank gives a short key that looks like an attribute key; when its first
  // word is no attribute name it is left out instead of writing a file that cannot be read.
  // ("p q" is written as attribute p of an item q, and reads back as a second "p q".)
  ScriptedPrompter prompter;
  // Loading the printed text meets "p q" twice, once as an attribute key and once as a short key.
  // The default answer lets that load go on.
  prompter.SetDefault(platform::Answer::kYes);
  var_container table;
  ASSERT_TRUE(table.LoadFromXmlText("<root><item name=\"]x y\" value=\"1\"/><item name=\"p q\" value=\"2\"/></root>"));
  var_container again;
  ASSERT_TRUE(again.LoadFromXmlText(table.PrintXml()));
  EXPECT_EQ(*again.Lookup("value ]x y"), "1");
  // Left out of the printed file as a short key, yet present again, because the load makes it anew
  // from the value attribute of the item "]x y".
  EXPECT_EQ(*again.Lookup("]x y"), "1");
  EXPECT_EQ(*again.Lookup("value p q"), "2");
  EXPECT_EQ(*again.Lookup("p q"), "2");
}

// "x y" is both the short key of the item "x y" and attribute x of the item "y". Whatever the
// order of the items, the attribute's value is the one kept, and a save and a load keep it.
TEST(VarContainer, ShortKeyCollidingWithAnAttributeKeySurvivesARoundTrip) {
  ScriptedPrompter prompter;
  prompter.SetDefault(platform::Answer::kYes);
  const char* const kTables[] = {
      "<root><item name=\"y\" x=\"attribute\"/><item name=\"x y\" value=\"short\"/></root>",
      "<root><item name=\"x y\" value=\"short\"/><item name=\"y\" x=\"attribute\"/></root>",
  };
  // In the first table the attribute key is added first and in the second the short key is, so
  // "the first value stays" alone would not give the same result for both.
  for (const char* text : kTables) {
    var_container table;
    ASSERT_TRUE(table.LoadFromXmlText(text));
    EXPECT_EQ(*table.Lookup("x y"), "attribute") << text;
    EXPECT_EQ(*table.Lookup("value x y"), "short") << text;
    const std::map<std::string, std::string> first = table.Snapshot();
    var_container again;
    ASSERT_TRUE(again.LoadFromXmlText(table.PrintXml()));
    // Whole tables can be compared here, unlike in the save test, because no short key was changed
    // by hand.
    EXPECT_EQ(again.Snapshot(), first) << text << "\n" << table.PrintXml();
  }
}

TEST(VarContainer, DuplicatesArePromptedAndTheFirstValueStays) {
  ScriptedPrompter prompter;
  prompter.SetDefault(platform::Answer::kYes);
  var_container table;
  ASSERT_TRUE(table.LoadFromXmlText("<root><item name=\"X\" value=\"1\"/><item name=\"X\" value=\"2\" tip=\"t\"/></root>"));
  // The second item repeats name and value, and so the short key too: three prompts, in the order
  // in which the keys are added. Its tip is new and is added without one.
  EXPECT_EQ(PromptMessages(prompter),
            (std::vector<std::string>{"Couldn't add <name X> twice to var_container",
                                      "Couldn't add <value X> twice to var_container",
                                      "Couldn't add <X> twice to var_container"}));
  EXPECT_EQ(*table.Lookup("X"), "1");
  EXPECT_EQ(*table.Lookup("tip X"), "t");
  // A direct Add follows the same rule as the load: the old text stays, and the result tells the
  // caller so.
  EXPECT_FALSE(table.Add("tip X", "u"));
  EXPECT_EQ(*table.Lookup("tip X"), "t");
}

TEST(VarContainer, MissingKeyPromptsAndNoEndsTheProcess) {
  var_container table;
  ScriptedPrompter prompter;
  prompter.Expect(platform::Answer::kYes);
  prompter.Expect(platform::Answer::kYes);
  prompter.Expect(platform::Answer::kNo);
  // Cleared again before each lookup, since a last error would put a system line into the prompt
  // and break the exact comparison.
  platform::SetLastError(0);
  EXPECT_EQ(table.Lookup("Nothing"), nullptr);
  ASSERT_EQ(prompter.prompts().size(), 1u);
  EXPECT_EQ(prompter.prompts()[0].text, "Couldn't find <Nothing> in var_container\r\nContinue?");
  EXPECT_EQ(prompter.prompts()[0].icon, platform::Icon::kExclamation);
  platform::SetLastError(0);
  // An integer lookup of a missing key prompts as well, and gives 0 once the user chooses to go
  // on.
  EXPECT_EQ(table.LookupInt("Count"), 0);
  EXPECT_EQ(prompter.prompts()[1].text, "Couldn't find <Count> in var_container\r\nContinue?");
  platform::SetLastError(0);
  EXPECT_THROW(table.Lookup("Again"), ProcessEnded);
  // Remove of a missing key says nothing.
  EXPECT_FALSE(table.Remove("Nothing"));
  // Still three, one for each failed lookup; the Remove added none.
  EXPECT_EQ(prompter.prompts().size(), 3u);
}

TEST(VarContainer, LookupIntRules) {
  // Leading blanks are skipped but a tab is not, and a sign must stand directly before the digits.
  // Reading is decimal and stops at the first other character, so "0x10" gives 0 and "12 34" gives
  // 12. Values out of range stop at the nearest int32_t limit.
  const struct {
    std::string value;
    int32_t expected;
  } cases[] = {
      {" 42 ", 42},         {"-17abc", -17},    {"", 0},          {"  ", 0},
      {"+5", 5},            {"\t5", 0},         {"- 5", 0},       {"12 34", 12},
      {"0x10", 0},          {"007", 7},         {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN}, {"99999999999999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
  };
  var_container table;
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own key, because adding a key twice is refused with a prompt.
    const std::string key = "k" + std::to_string(n++);
    ASSERT_TRUE(table.Add(key, c.value));
    EXPECT_EQ(table.LookupInt(key), c.expected) << "[" << c.value << "]";
  }
}

TEST(VarContainer, SetIntAddsOrReplaces) {
  var_container table;
  EXPECT_FALSE(table.SetInt("value Width", 800));  // not there before: added, result false
  EXPECT_EQ(*table.Lookup("value Width"), "800");
  EXPECT_TRUE(table.SetInt("value Width", -1024));
  EXPECT_EQ(*table.Lookup("value Width"), "-1024");
  EXPECT_EQ(table.LookupInt("value Width"), -1024);
  // The second call replaced the text in place, and SetInt makes no short key "Width" beside the
  // attribute key.
  EXPECT_EQ(table.size(), 1u);
}

// Answers every prompt by looking a key up in the table: only works when the prompt is shown
// without the table's lock held.
class ReentrantPrompter : public platform::Prompter {
 public:
  // Puts itself in place of the current prompter and remembers that one for the destructor. The
  // table is not owned and must outlive this object.
  explicit ReentrantPrompter(var_container* table) : table_(table) { previous_ = platform::SetPrompter(this); }
  ~ReentrantPrompter() override { platform::SetPrompter(previous_); }
  platform::Answer Ask(const platform::Prompt&) override {
    // The key "present" has to be in the table; otherwise this lookup would prompt in turn and
    // call Ask again without end.
    const std::string* v = table_->Lookup("present");
    seen = v ? *v : "";
    return platform::Answer::kYes;
  }
  std::string seen;

 private:
  var_container* table_;
  platform::Prompter* previous_;
};

TEST(VarContainer, PromptsAreShownWithoutTheLock) {
  var_container table;
  ASSERT_TRUE(table.Add("present", "yes"));
  ReentrantPrompter prompter(&table);
  EXPECT_EQ(table.Lookup("absent"), nullptr);
  EXPECT_EQ(prompter.seen, "yes");
  // Emptied so that the second check cannot pass on the text left by the first. Lookup of a
  // missing key and Add of a duplicate are separate paths to a prompt, and each must release the
  // lock.
  prompter.seen.clear();
  EXPECT_FALSE(table.Add("present", "again"));
  EXPECT_EQ(prompter.seen, "yes");
}

TEST(VarContainer, LookedUpTextsStayValidWhileOthersChange) {
  var_container table;
  ASSERT_TRUE(table.Add("AppName", "Orin Launcher"));
  // Kept across all the insertions and removals below and read again at the end: changes to other
  // keys must not move or free this text.
  const std::string* title = table.Lookup("AppName");
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&table, t] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number makes the keys distinct, so no writer runs into a duplicate prompt.
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        table.Add(key, key);
        // Odd numbers are removed again, which leaves 1000 of the 2000 keys of each thread.
        if (i % 2) table.Remove(key);
      }
    });
  }
  // A failed ASSERT in here ends only the reader's function; the joins below still work.
  std::thread reader([&] {
    while (!stop) ASSERT_EQ(*table.Lookup("AppName"), "Orin Launcher");
  });
  for (auto& w : writers) w.join();
  // Set after the writers have finished, so the reader can run alongside them to the end, and
  // before the join, which would otherwise wait for ever.
  stop = true;
  reader.join();
  EXPECT_EQ(*title, "Orin Launcher");
  EXPECT_EQ(table.size(), 1u + 3u * 1000u);
}

TEST(VarContainer, LauncherTableText) {
  var_container* previous = LauncherTable();
  // Without a table TableText gives an empty text, so callers need no check of their own.
  SetLauncherTable(nullptr);
  EXPECT_EQ(TableText("AppName"), "");
  var_container table;
  ASSERT_TRUE(table.LoadFromXmlText(kTable));
  SetLauncherTable(&table);
  SetLauncherTableLoaded(true);
  EXPECT_TRUE(LauncherTableLoaded());
  EXPECT_EQ(TableText("AppName"), "Orin Launcher");
  {
    // With a table installed, a missing key does prompt, and the text comes back empty after Yes.
    ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kYes);
    EXPECT_EQ(TableText("FontName"), "");
    ASSERT_EQ(prompter.prompts().size(), 1u);
    // Only the start is compared, because the last error is not cleared here and a system line may
    // follow.
    EXPECT_TRUE(StartsWith(prompter.prompts()[0].text, "Couldn't find <FontName> in var_container"));
  }
  SetLauncherTableLoaded(false);
  // The table is a local variable, so the process-wide pointer must be turned away from it before
  // the test returns.
  SetLauncherTable(previous);
}

}  // namespace
