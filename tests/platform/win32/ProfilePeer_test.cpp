// The profile reader and writer against the system's own profile functions
// (GetPrivateProfileStringW / WritePrivateProfileStringW) on the same files.
#include <windows.h>

#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "platform/Profile.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::Profile;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::Utf16BeBytes;
using testing_support::Utf16LeBytes;
using testing_support::WriteFileBytes;

// Copies UTF-16 unit by unit, which keeps surrogate pairs intact because wchar_t is 16 bits wide
// on Windows.
std::wstring Wide(const std::string& utf8) {
  const std::u16string u = platform::Utf8ToUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// Takes a count instead of stopping at a NUL, so a NUL the system counts as part of a value stays
// visible to the comparison.
std::string Narrow(const wchar_t* text, size_t n) {
  return platform::Utf16ToUtf8(std::u16string(text, text + n));
}

// What the system reads, with a buffer of size characters.
std::string SystemRead(const std::string& path, const std::string& section, const std::string& key, size_t size) {
  // The buffer is 16 characters longer than the size the system is told, so a size of 0 still has
  // real memory behind it. The 0x7777 filler makes a count larger than what was written show up as
  // odd characters instead of as plausible blanks.
  std::vector<wchar_t> buffer(size + 16, L'\x7777');
  // The default is empty, so a missing key and an empty value both read as "". The returned count
  // leaves out the closing NUL: a value cut to a buffer of 4 comes back as 3 characters.
  const DWORD n = GetPrivateProfileStringW(Wide(section).c_str(), Wide(key).c_str(), L"", buffer.data(),
                                           static_cast<DWORD>(size), Wide(path).c_str());
  return Narrow(buffer.data(), n);
}

// The value is a string and not null, because a null value asks the system to delete the key. The
// path has to be a full one: the system looks for a bare file name in the Windows directory.
bool SystemWrite(const std::string& path, const std::string& section, const std::string& key, const std::string& value) {
  return WritePrivateProfileStringW(Wide(section).c_str(), Wide(key).c_str(), Wide(value).c_str(), Wide(path).c_str()) != 0;
}

// Makes bytes readable in a failure message without losing any difference between them: CR LF
// becomes \x0d\x0a, and UTF-8 e-acute becomes \xc3\xa9.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The backslash is escaped too, so the four characters \x0d in a file cannot be mistaken for a
    // real CR. The loop variable is unsigned, which keeps c >> 4 within the 16 digits for bytes
    // from 0x80 up.
    if (c >= 0x20 && c < 0x7F && c != '\\') out += static_cast<char>(c);
    else { out += "\\x"; out += kDigits[c >> 4]; out += kDigits[c & 15]; }
  }
  return out;
}

// Lists as the system gives them: names each ended by a NUL, the list by another.
std::vector<std::string> SplitList(const wchar_t* list, DWORD n) {
  // For "A\0B\0" with n = 4, i goes 0, 2, 4 and the result is A, B. If the count leaves out the
  // NUL after B (n = 3), the result is the same. A NUL right at i gives an empty name, which is
  // kept, since a file may hold a section written as []. With n = 0 the list is empty.
  std::vector<std::string> out;
  for (DWORD i = 0; i < n;) {
    DWORD j = i;
    while (j < n && list[j]) ++j;
    out.push_back(Narrow(list + i, j - i));
    i = j + 1;
  }
  return out;
}

// A null key asks the system for the names of all keys in the section. The section goes in as a
// string even when empty, because a null there would ask for the section names instead.
std::vector<std::string> SystemKeyNames(const std::string& path, const std::string& section) {
  std::vector<wchar_t> buffer(4096);
  // The list must fit in 4096 characters, since the system cuts a longer one short. The files used
  // here stay far below that.
  const DWORD n = GetPrivateProfileStringW(Wide(section).c_str(), nullptr, L"", buffer.data(),
                                           static_cast<DWORD>(buffer.size()), Wide(path).c_str());
  return SplitList(buffer.data(), n);
}

// Gives the names in the system's order with repeats left in, so a comparison with our reader
// covers order and duplicates too.
std::vector<std::string> SystemSectionNames(const std::string& path) {
  std::vector<wchar_t> buffer(4096);
  const DWORD n = GetPrivateProfileSectionNamesW(buffer.data(), static_cast<DWORD>(buffer.size()), Wide(path).c_str());
  return SplitList(buffer.data(), n);
}

// Where our reader and the system part ways on purpose, the case says what we read instead.
struct ReadCase {
  // Printed when a check fails. The rows share the same assertion lines, so this is what
  // identifies the row.
  const char* what;
  std::string file;
  std::string section, key;
  // Size in characters, the closing NUL included, given alike to the system and to our reader.
  size_t buffer;
  // Null means both must read the same. When set, our reading must equal the field below and the
  // system's must be something else.
  const char* differs = nullptr;  // why, when the system reads something else
  std::string ours = std::string();
};

TEST(ProfilePeer, Reads) {
  // Rows with a NUL inside pass an explicit length, because a plain literal would end at the NUL:
  // "[A]\r\nk=ab", NUL, "cd\r\n" is 14 bytes. Buffer sizes count UTF-16 units and not bytes, so a
  // size of 3 leaves two of three umlauts, which is 4 bytes of UTF-8. The quoted value abcdef
  // needs 7 characters with its NUL; the rows with 4, 7 and 8 stand on either side of that edge
  // and on it.
  const ReadCase cases[] = {
      {"plain", "[Launcher]\r\nPatchInfo=http://h/p.ini\r\n", "Launcher", "PatchInfo", 512},
      {"ASCII case", "[LAUNCHER]\r\npatchinfo=x\r\n", "launcher", "PATCHINFO", 512},
      {"non-ASCII case, UTF-16", Utf16LeBytes("[\xC3\x84]\r\n\xC3\x96=x\r\n"), "\xC3\xA4", "\xC3\xB6", 512},
      {"missing section", "[A]\r\nk=x\r\n", "B", "k", 512},
      {"missing key", "[A]\r\nk=x\r\n", "A", "j", 512},
      {"key of another section", "[A]\r\nk=x\r\n[B]\r\nj=y\r\n", "A", "j", 512},
      {"blanks around", "  [A]  \r\n\t k \t=  v a  \t\r\n", "A", "k", 512},
      {"blanks inside brackets", "[ A ]\r\nk=1\r\n", "A", "k", 512},
      {"caller's names trimmed", "[A]\r\nk=v\r\n", " A ", "\tk ", 512},
      {"first key wins", "[A]\r\nk=1\r\nK=2\r\n", "A", "k", 512},
      {"first section wins", "[A]\r\nj=1\r\n[a]\r\nk=2\r\n", "A", "k", 512},
      {"later equals signs", "[A]\r\nk=a=b\r\n", "A", "k", 512},
      {"empty value", "[A]\r\nk=\r\n", "A", "k", 512},
      {"double quotes", "[A]\r\nk=\"q v\"\r\n", "A", "k", 512},
      {"single quotes", "[A]\r\nk=' q '\r\n", "A", "k", 512},
      {"unmatched quotes", "[A]\r\nk=\"q'\r\n", "A", "k", 512},
      {"lone quote", "[A]\r\nk=\"\r\n", "A", "k", 512},
      {"two quotes", "[A]\r\nk=\"\"\r\n", "A", "k", 512},
      {"quotes inside", "[A]\r\nk=a\"b\"\r\n", "A", "k", 512},
      {"quoted, buffer much too small", "[A]\r\nk=\"abcdef\"\r\n", "A", "k", 4},
      {"quoted, buffer just right", "[A]\r\nk=\"abcdef\"\r\n", "A", "k", 8},
      {"quoted, buffer one short", "[A]\r\nk=\"abcdef\"\r\n", "A", "k", 7,
       "the system drops a character of a quoted value that fills the buffer exactly", "abcdef"},
      {"line without equals", "[A]\r\nk\r\nk=1\r\n", "A", "k", 512},
      {"comment line", "[A]\r\n;k=1\r\nk=2\r\n", "A", "k", 512},
      {"comment key asked", "[A]\r\n;k=1\r\n", "A", ";k", 512},
      {"text after bracket", "[A] note\r\nk=1\r\n", "A", "k", 512},
      {"bracket inside name", "[A]B]\r\nk=1\r\n", "A]B", "k", 512},
      {"no closing bracket", "[A\r\nk=1\r\n", "A", "k", 512},
      {"keys before any section", "k=0\r\n[A]\r\nk=1\r\n", "A", "k", 512},
      {"keys before any section, no name", "k=0\r\n[A]\r\nk=1\r\n", "", "k", 512},
      {"LF line ends", "[A]\nj=0\nk=1\n", "A", "k", 512},
      {"CR line ends", "[A]\rj=0\rk=1\r", "A", "k", 512},
      {"no line end at the end", "[A]\r\nk=1", "A", "k", 512},
      {"NUL in value", std::string("[A]\r\nk=ab\0cd\r\n", 14), "A", "k", 512},
      {"NUL in name", std::string("[A]\r\nk\0x=1\r\n", 12), "A", "k", 512},
      {"cut to buffer", "[A]\r\nk=abcdef\r\n", "A", "k", 4},
      {"buffer of one", "[A]\r\nk=abcdef\r\n", "A", "k", 1},
      {"buffer of zero", "[A]\r\nk=abcdef\r\n", "A", "k", 0},
      {"cut counts units, UTF-16", Utf16LeBytes("[A]\r\nk=\xC3\xA4\xC3\xB6\xC3\xBC\r\n"), "A", "k", 3},
      {"tab and control-Z trimmed", "[A]\r\nk=\x1A\tv\t\x1A\r\n", "A", "k", 512},
      {"no-break space kept, UTF-16", Utf16LeBytes("[A]\r\nk=\xC2\xA0v\xC2\xA0\r\n"), "A", "k", 512},
      {"ideographic space kept, UTF-16", Utf16LeBytes("[A]\r\nk=\xE3\x80\x80v\xE3\x80\x80\r\n"), "A", "k", 512},
      {"vertical tab and form feed", "[A]\r\nk=\x0B\x0Cv\x0B\x0C\r\n", "A", "k", 512},
      {"UTF-8 with a mark", "\xEF\xBB\xBF[A]\r\nk=caf\xC3\xA9\r\n", "A", "k", 512},
      {"UTF-8 with a mark, ASCII", "\xEF\xBB\xBF[A]\r\nk=1\r\n", "A", "k", 512},
      {"UTF-8 without a mark", "[A]\r\nk=caf\xC3\xA9\r\n", "A", "k", 512,
       "the system reads a file without a mark in the ANSI code page", "caf\xC3\xA9"},
      {"UTF-16LE", Utf16LeBytes("[A]\r\nk=\xE7\xA3\x81 \r\n"), "a", "K", 512},
      {"UTF-16BE", Utf16BeBytes("[A]\r\nk=\xE7\xA3\x81\r\n"), "A", "k", 512},
      {"UTF-16LE without a mark", Utf16LeBytes("[A]\r\nk=1\r\n", false), "A", "k", 512},
      {"UTF-16LE half character at the end", Utf16LeBytes("[A]\r\nk=1") + "x", "A", "k", 512},
      {"ANSI", "[A]\r\nk=caf\xE9\r\n", "A", "k", 512},
      {"empty file", "", "A", "k", 512},
      {"empty key name", "[A]\r\n=v\r\n", "A", "", 512},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets a file of its own, so neither reader can see what an earlier row left behind.
    const std::string path = dir.Path("read" + std::to_string(n++) + ".ini");
    WriteFileBytes(path, c.file);
    // The row for UTF-8 without a mark needs an ANSI code page other than UTF-8. Under 1252 the
    // system takes the bytes C3 A9 for two characters, which come back from Narrow as C3 83 C2 A9.
    const std::string system = SystemRead(path, c.section, c.key, c.buffer);
    const std::string ours = Profile(c.file).GetString(c.section, c.key, c.buffer);
    // The reader that opens the path must agree with the one given the bytes, so the checks below
    // hold for both.
    EXPECT_EQ(platform::ReadProfileString(path, c.section, c.key, c.buffer), ours) << c.what;
    if (c.differs) {
      EXPECT_EQ(Hex(ours), Hex(c.ours)) << c.what;
      // The difference itself is checked, so a row marked as differing fails as soon as both read
      // alike and the mark has to go.
      EXPECT_NE(Hex(system), Hex(ours)) << c.what << ": " << c.differs;
    } else {
      EXPECT_EQ(Hex(ours), Hex(system)) << c.what;
    }
  }
}

// No list of names is written out here: what the system returns is the expectation. The file mixes
// a key before any section, a line without equals, an empty key name, blanks inside brackets, a
// section repeated in other case and a section without a name.
TEST(ProfilePeer, SectionAndKeyNames) {
  const std::string file =
      "x=0\r\n[A]\r\nk1=1\r\n; note\r\nflag\r\n=empty\r\nk2 = 2\r\n[ B ]\r\nx=1\r\n[a]\r\nk3=3\r\n[]\r\ny=2\r\n";
  TempDir dir;
  const std::string path = dir.Path("names.ini");
  WriteFileBytes(path, file);
  const Profile ours(file);
  EXPECT_EQ(ours.SectionNames(), SystemSectionNames(path));
  // "a" and "b" ask for [A] and [ B ] in another case and without the blanks. "" asks for the
  // section without a name, and "C" is in no header of the file.
  for (const char* section : {"A", "a", "b", "", "C"}) {
    EXPECT_EQ(ours.KeyNames(section), SystemKeyNames(path, section)) << section;
  }
}

// How far the files the two writers leave may differ.
enum class WriteMatch {
  kBytes,   // byte for byte
  kValues,  // the system rewrites every line of the file in its own form (line ends, blank lines,
            // blanks around '=', text after a header); every value reads the same from both
  kOurs,    // a deliberate difference: our file is the one given
};

struct WriteCase {
  const char* what;
  // Bytes both files start from. When empty, no file is written beforehand and each writer has to
  // create its own.
  std::string before;
  std::string section, key, value;
  WriteMatch match = WriteMatch::kBytes;
  // The exact bytes expected from our writer, used by kOurs rows alone.
  std::string ours = std::string();
};

// Every value of every section of the document, as the system reads it from path.
std::vector<std::string> SystemValues(const std::string& path, const Profile& document) {
  // The names come from the document and the values from path, which need not be the same file.
  // That lets two files be asked for one and the same list, so the results can be compared item by
  // item.
  std::vector<std::string> out;
  for (const std::string& section : document.SectionNames()) {
    for (const std::string& key : document.KeyNames(section)) {
      out.push_back(section + "/" + key + "=" + SystemRead(path, section, key, 512));
    }
  }
  return out;
}

// The counterpart of SystemValues for our reader: names from keys, values from document, in the
// order of keys. Each item looks like "A/k=v", so a failure shows which key differs.
std::vector<std::string> OurValues(const Profile& document, const Profile& keys) {
  std::vector<std::string> out;
  for (const std::string& section : keys.SectionNames()) {
    for (const std::string& key : keys.KeyNames(section)) {
      out.push_back(section + "/" + key + "=" + document.GetString(section, key));
    }
  }
  return out;
}

// Runs both writers on separate copies of the same bytes and compares the files they leave. How
// strict the comparison is depends on the row's match.
TEST(ProfilePeer, Writes) {
  const WriteCase cases[] = {
      {"replace", "[A]\r\nk=old\r\nj=1\r\n", "A", "k", "new"},
      {"replace, blanks around", "; c\r\n[a]\r\n  K = old  \r\n[B]\r\nk=2\r\n", "A", "k", "v"},
      {"replace first of two", "[A]\r\nk=1\r\nk=2\r\n", "A", "k", "3"},
      {"replace a line without equals", "[A]\r\n  Flag  \r\nz=1\r\n", "A", "flag", "on"},
      {"add to empty section", "[A]\r\n[B]\r\n", "A", "k", "v"},
      {"add, no line end", "[A]\r\nj=1", "A", "k", "v"},
      {"add to the first of two sections", "[A]\r\nj=1\r\n[a]\r\nk=2\r\n", "a", "k", "v"},
      {"add section", "[A]\r\nj=1\r\n", "B", "k", "v"},
      {"add section, no line end", "[A]\r\nj=1", "B", "k", "v"},
      {"new file", "", "Launcher", "k", "v"},
      {"empty file", "\0", "A", "k", "1"},
      {"leading blanks", "[A]\r\n", " B ", " k ", " v "},
      {"caller's names trimmed to match", "[A]\r\nk=1\r\n", "\tA\x1A", "\tk\t", "\t2\t"},
      {"quoted value", "[A]\r\n", "A", "k", "  \"x\"  "},
      {"UTF-16LE", Utf16LeBytes("[A]\r\nk=1\r\n"), "A", "k", "\xE7\xA3\x81"},
      {"UTF-16LE, new key", Utf16LeBytes("[A]\r\nk=1\r\n"), "A", "j", "2"},
      {"UTF-16LE, new section", Utf16LeBytes("[A]\r\nk=1\r\n"), "B", "j", "2"},
      {"UTF-16BE", Utf16BeBytes("[A]\r\nk=1\r\n"), "A", "k", "2"},
      {"UTF-8 with a mark", "\xEF\xBB\xBF[A]\r\nk=1\r\n", "A", "k", "caf\xC3\xA9"},
      {"only a mark", "\xEF\xBB\xBF", "A", "k", "1"},
      {"only a UTF-16 mark", "\xFF\xFE", "A", "k", "1"},
      {"ANSI value", "[A]\r\nk=1\r\n", "A", "k", "caf\xC3\xA9"},
      {"LF line ends", "[A]\nk=old\nj=1\n", "A", "k", "new", WriteMatch::kValues},
      {"CR line ends", "[A]\rk=1\rj=2\r", "A", "k", "3", WriteMatch::kValues},
      {"blank lines", "\r\n[A]\r\nj=1\r\n\r\n[B]\r\nx=2\r\n\r\n", "a", "k", "v", WriteMatch::kValues},
      {"comments", "; installer\r\n[A]\r\n; note\r\nj=1\r\n", "A", "k", "v"},
      {"comments and a blank line", "; installer\r\n\r\n[A]\r\nj=1\r\n", "A", "k", "v", WriteMatch::kValues},
      {"text after a header", "[A] junk\r\nk=1\r\n", "A", "k", "2", WriteMatch::kValues},
      {"new file, not ASCII", "", "A", "k", "\xE7\xA3\x81\xC3\xA9", WriteMatch::kOurs,
       Utf16LeBytes("[A]\r\nk=\xE7\xA3\x81\xC3\xA9\r\n")},  // the system writes "?\xE9" in ANSI
      {"UTF-8 without a mark", "[A]\r\nk=caf\xC3\xA9\r\nj=1\r\n", "A", "j", "\xC3\xA9", WriteMatch::kOurs,
       "[A]\r\nk=caf\xC3\xA9\r\nj=\xC3\xA9\r\n"},  // the system takes the file for ANSI (writes \xE9)
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    // Both files carry the row's number, so n may go up only after both names are made.
    const std::string systemPath = dir.Path("sys" + std::to_string(n) + ".ini");
    const std::string ourPath = dir.Path("our" + std::to_string(n) + ".ini");
    ++n;
    const std::string before = c.before == std::string("\0", 1) ? std::string() : c.before;
    if (!c.before.empty()) {
      WriteFileBytes(systemPath, before);
      WriteFileBytes(ourPath, before);
    }
    // A failed write ends the whole test, as comparing the files after it would mean nothing. The
    // rows after it do not run.
    ASSERT_TRUE(SystemWrite(systemPath, c.section, c.key, c.value)) << c.what;
    ASSERT_TRUE(platform::WriteProfileString(ourPath, c.section, c.key, c.value)) << c.what;
    // Both files are read back only now, after both writes, and the parsed copies supply the key
    // lists for the value comparison.
    const std::string systemBytes = ReadFileBytes(systemPath), ourBytes = ReadFileBytes(ourPath);
    const Profile system(systemBytes), ours(ourBytes);
    switch (c.match) {
      case WriteMatch::kBytes:
        EXPECT_EQ(Hex(ourBytes), Hex(systemBytes)) << c.what;
        break;
      case WriteMatch::kValues:
        EXPECT_NE(Hex(ourBytes), Hex(systemBytes)) << c.what << ": now written alike, make it kBytes";
        // The values are compared under the names found in our file and then under those in the
        // system's. One list is not enough: a key missing from our file would not be in our list
        // either, and only the system's list would ask for it.
        EXPECT_EQ(SystemValues(ourPath, ours), SystemValues(systemPath, ours)) << c.what;
        EXPECT_EQ(SystemValues(ourPath, system), SystemValues(systemPath, system)) << c.what;
        // The same two lists again, this time through our own reader. Both files must give equal
        // values whichever reader opens them.
        EXPECT_EQ(OurValues(ours, system), OurValues(system, system)) << c.what;
        EXPECT_EQ(OurValues(ours, ours), OurValues(system, ours)) << c.what;
        break;
      case WriteMatch::kOurs:
        // Our file is held to fixed bytes here, and the system's must still differ from them, or
        // the row no longer describes a difference.
        EXPECT_EQ(Hex(ourBytes), Hex(c.ours)) << c.what;
        EXPECT_NE(Hex(systemBytes), Hex(c.ours)) << c.what;
        break;
    }
    // What we wrote, the system reads back as written.
    if (c.match != WriteMatch::kOurs) {
      // The system must read the written key alike from both files, and our reader must agree with
      // it on our file. kOurs rows are left out because the system may read such a file otherwise,
      // for instance UTF-8 without a mark in the ANSI code page.
      EXPECT_EQ(SystemRead(ourPath, c.section, c.key, 512), SystemRead(systemPath, c.section, c.key, 512)) << c.what;
      EXPECT_EQ(SystemRead(ourPath, c.section, c.key, 512), ours.GetString(c.section, c.key)) << c.what;
    }
  }
}

}  // namespace
