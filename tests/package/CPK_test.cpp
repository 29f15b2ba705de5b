/*
 * Exercises the package container from its key function and cipher up to whole files on disk. Most
 * tests build a package in a temporary folder, close or reopen it, and compare items, header
 * counters or raw bytes; the tests of damaged packages decipher header and table into a
 * PlainPackage, alter it, write it back and expect a refusal. Three things outside the CPK object
 * are shared: the current package key, the installed Env and the prompter, so each test that
 * changes one must put it back. Records added after opening may need a reopen before they can be
 * viewed.
 */
#include "package/CPK.h"

#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "package/PackageCipher.h"
#include "tests/package/CpkTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using cpk_test::AddCompressed;
using cpk_test::AddStored;
using cpk_test::PlainPackage;
using cpk_test::ReadItem;
using cpk_test::ReadPlain;
using cpk_test::ScopedEnv;
using cpk_test::ScopedTable;
using cpk_test::WritePlain;
using platform::Answer;
using testing_support::RandomBytes;
using testing_support::ReadFileBytes;
using testing_support::ScriptedPrompter;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// The byte is taken as unsigned so that the shift gives a digit index from 0 to 15; a signed char
// above 0x7F would index before the table. 0x85 gives "85".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Takes two digits at a time, so "0123" gives the bytes 0x01 and 0x23, and an odd last digit is
// dropped. std::stoi throws on a pair that does not begin as a number, so the case tables must
// hold plain hex.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

uint64_t FileSize(const std::string& path) { return ReadFileBytes(path).size(); }

// --- key function --------------------------------------------------------------------------------

TEST(HashPathTest, KnownKeys) {
  // For the cases of one to four bytes the key is the bytes themselves, first byte highest and
  // zeros behind: "abc" is 61 62 63 00. Six bytes no longer fit in 32 bits, so "abcdef" gives a
  // mixed value. Keys are stored in packages, so a change to any of these numbers would make
  // existing items unfindable.
  struct Case {
    const char* path;
    uint32_t key;
  } cases[] = {
      {"abc", 0x61626300u}, {"abcd", 0x61626364u}, {"abcdef", 0x8AF798ABu}, {"a", 0x61000000u},
      {"", 0xFFFFFFFFu},  // the empty path
  };
  for (const Case& c : cases) EXPECT_EQ(HashPath(c.path), c.key) << c.path;
  // Only the bytes before a terminating zero count.
  EXPECT_EQ(HashPath(std::string("abc\0zz", 6)), 0x61626300u);
}

// PathKey folds A to Z and then hashes, while HashPath takes the bytes as they are. Lookups
// therefore have to go through PathKey, or "Data\Map" and "data\map" would be two different items.
TEST(HashPathTest, KeysIgnoreTheCaseOfAsciiLettersOnly) {
  EXPECT_EQ(PathKey("Data\\Map"), PathKey("data\\map"));
  EXPECT_EQ(PathKey("Data\\Map"), HashPath("data\\map"));
  EXPECT_NE(HashPath("Data\\Map"), HashPath("data\\map"));
  // Bytes above 0x7F are not folded.
  EXPECT_NE(PathKey("data\\\xC4"), PathKey("data\\\xE4"));
}

TEST(SplitPackagePathTest, SplitsBehindTheFirstPackageExtension) {
  // The extension matches in either case and the parts keep the spelling they came with. The first
  // match wins, so in "data\model.cpk\x.cpk\y" the second .cpk belongs to the inner path. In
  // "a.cpk\x" the backslash is at position 5 and the split succeeds; without the "a" it is at 4
  // and fails.
  struct Case {
    const char* path;
    bool ok;
    const char* package;
    const char* inner;
  } cases[] = {
      {"data\\MAP\\Town.CPK\\a\\b.txt", true, "data\\MAP\\Town.CPK", "a\\b.txt"},
      {"data\\model.cpk\\x.cpk\\y", true, "data\\model.cpk", "x.cpk\\y"},
      {"a.cpk\\x", true, "a.cpk", "x"},
      {".cpk\\x", false, "", ""},  // the backslash must be at position 5 or later
      {"data\\model.cpk", false, "", ""},
      {"data\\model.cpkx\\y", false, "", ""},
      {"data\\model.cpl\\y", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string package = "?", inner = "?";
    EXPECT_EQ(SplitPackagePath(c.path, &package, &inner), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(package, c.package);
      EXPECT_EQ(inner, c.inner);
    }
    // Both outputs are optional: a caller that only wants to know whether a path leads into a
    // package passes null for them.
    EXPECT_EQ(SplitPackagePath(c.path, nullptr, nullptr), c.ok);
  }
  // Only the first 500 bytes are searched.
  EXPECT_FALSE(SplitPackagePath(std::string(500, 'a') + ".cpk\\x", nullptr, nullptr));
}

// --- cipher --------------------------------------------------------------------------------------

TEST(PackageCipherTest, IsDesInEcbMode) {
  // Keys and blocks are written as hex, 16 digits for 8 bytes. The 24-byte case covers three
  // blocks in one call, which must come out as if each had been enciphered alone.
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789abcdef", "85e813540f0ab405"},
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
      // "Now is the time for all " in ECB mode.
      {"0123456789abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
       "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
      {"A3F1C56B0E2D9478", "0123456789abcdef0123456789abcdef", ""},  // ECB: equal blocks, equal output
  };
  for (const Case& c : cases) {
    PackageCipher cipher(c.key);
    const std::string plain = Unhex(c.plain);
    std::string out(plain.size(), '\0');
    ASSERT_TRUE(cipher.Encipher(plain.data(), plain.size(), &out[0], out.size()));
    // Where the table gives a cipher text it is compared exactly; otherwise only the first two
    // blocks are compared, because two equal plain blocks must give two equal cipher blocks in
    // this mode.
    if (*c.cipher) EXPECT_EQ(Hex(out), c.cipher) << c.key;
    else EXPECT_EQ(out.substr(0, 8), out.substr(8));
    std::string back(out.size(), '\0');
    // A cipher text block of zeros cannot be turned back: the cipher passes zero blocks through,
    // so deciphering would give zeros and not the 87 bytes. That case is checked in one direction
    // only.
    if (*c.cipher == '\0' || std::string(c.cipher) != "0000000000000000") {
      ASSERT_TRUE(cipher.Decipher(out.data(), out.size(), &back[0], back.size()));
      EXPECT_EQ(back, plain);
    }
  }
}

// The pass-through rule is what lets an unused, all-zero table entry look the same enciphered and
// plain. The refusals must come before any output is written, which the "untouched" buffer shows.
TEST(PackageCipherTest, ZeroBlocksPassThroughAndBadLengthsAreRefused) {
  PackageCipher cipher("A3F1C56B0E2D9478");
  // Three blocks, zero, text, zero, so a block that passes through stands on each side of one that
  // is really enciphered.
  std::string data = std::string(8, '\0') + "ABCDEFGH" + std::string(8, '\0');
  std::string out(data.size(), 'x');
  ASSERT_TRUE(cipher.Encipher(data.data(), data.size(), &out[0], out.size()));
  EXPECT_EQ(out.substr(0, 8), std::string(8, '\0'));
  EXPECT_NE(out.substr(8, 8), "ABCDEFGH");
  EXPECT_EQ(out.substr(16), std::string(8, '\0'));
  // In place, back again.
  ASSERT_TRUE(cipher.Decipher(out.data(), out.size(), &out[0], out.size()));
  // Source and destination were the same buffer for the deciphering, so the cipher has to cope
  // with its input being overwritten block by block.
  EXPECT_EQ(out, data);

  std::string untouched(24, 'u');
  EXPECT_FALSE(cipher.Encipher(data.data(), 12, &untouched[0], untouched.size()));  // not a multiple of 8
  // The length 24 is a multiple of 8, so here only the destination size of 16 can cause the
  // refusal.
  EXPECT_FALSE(cipher.Encipher(data.data(), 24, &untouched[0], 16));               // past the destination
  EXPECT_FALSE(cipher.Decipher(data.data(), 7, &untouched[0], untouched.size()));
  EXPECT_EQ(untouched, std::string(24, 'u'));

  // A key that cannot be parsed does not stop construction; the object exists but refuses to work.
  // Callers therefore learn of a bad key from the result of Encipher, not from the constructor.
  PackageCipher malformed("not a key");
  EXPECT_FALSE(malformed.Encipher(data.data(), 8, &untouched[0], untouched.size()));
  EXPECT_EQ(untouched, std::string(24, 'u'));
}

// The key is 16 hex digits in either case and gives 8 bytes. The current key outlives this test,
// so it is saved and put back for the tests that follow.
TEST(PackageKeyTest, TheKeyIsASettingWithAValidDefault) {
  uint8_t key[8];
  EXPECT_TRUE(ParsePackageKeyHex(BuildPackageKeyHex(), key));
  EXPECT_TRUE(ParsePackageKeyHex("00112233aabbCCDD", key));
  EXPECT_EQ(key[7], 0xDD);
  // The rejected texts include one with a trailing blank, one of 15 digits, one of 17 and one with
  // letters that are not hex digits.
  for (const char* bad : {"", "0011223344556677 ", "001122334455667", "00112233445566778", "00112233445566zz"}) {
    EXPECT_FALSE(ParsePackageKeyHex(bad, key)) << bad;
  }
  // A refused key must leave the current one in force, since a half-applied change would make the
  // next package unreadable.
  const std::string before = PackageKeyHex();
  EXPECT_FALSE(SetPackageKeyHex("xyz"));
  EXPECT_EQ(PackageKeyHex(), before);
  ASSERT_TRUE(SetPackageKeyHex("0011223344556677"));
  EXPECT_EQ(PackageKeyHex(), "0011223344556677");
  ASSERT_TRUE(SetPackageKeyHex(before));
}

// The key is not recorded in a readable form, so a wrong key shows up as a header that deciphers
// to nonsense and is reported as an unknown format. Opening again under the first key proves that
// the failed attempt did the file no harm.
TEST(PackageKeyTest, PackagesUnderAnotherKeyDoNotOpen) {
  TempDir dir;
  const std::string path = dir.Path("k.cpk");
  const std::string original = PackageKeyHex();
  ASSERT_TRUE(SetPackageKeyHex("0011223344556677"));
  {
    // The inner scope ends the life of the package before the key changes, so the whole file is
    // written under one key.
    CPK cpk;
    ASSERT_TRUE(cpk.Create(path));
    AddStored(&cpk, "a.txt", "hello");
  }
  ASSERT_TRUE(SetPackageKeyHex(original));
  {
    ScriptedPrompter prompter;
    // Opening under the wrong key asks whether to continue; yes lets Open return false, where no
    // would end the program.
    prompter.Expect(Answer::kYes);
    CPK cpk;
    EXPECT_FALSE(cpk.Open(path));
    ASSERT_EQ(prompter.prompts().size(), 1u);
    EXPECT_NE(prompter.prompts()[0].text.find("UnknowCPKFormat"), std::string::npos);
  }
  ASSERT_TRUE(SetPackageKeyHex("0011223344556677"));
  {
    CPK cpk;
    EXPECT_TRUE(cpk.Open(path));
    EXPECT_EQ(ReadItem(&cpk, "a.txt"), "hello");
  }
  // Puts the shared key back; otherwise later tests would create and open their packages under
  // this one.
  ASSERT_TRUE(SetPackageKeyHex(original));
}

// --- creating and opening ------------------------------------------------------------------------

TEST(CPKTest, NewPackageIsHeaderThenZeroTable) {
  // Pins the layout of an empty package: a 128-byte header followed directly by 5000 entries of 40
  // bytes each.
  TempDir dir;
  const std::string path = dir.Path("new.cpk");
  CPK cpk;
  ASSERT_TRUE(cpk.Create(path));
  ASSERT_TRUE(cpk.Close());
  const std::string bytes = ReadFileBytes(path);
  // 128 + 5000 * 40 = 200128.
  ASSERT_EQ(bytes.size(), 200128u);
  EXPECT_EQ(bytes.substr(128), std::string(200000, '\0'));
  // Zero parts of the header stay zero; the others are enciphered.
  EXPECT_EQ(bytes.substr(56, 72), std::string(72, '\0'));
  // The plain magic must not be visible in the file; ReadPlain below deciphers the header before
  // its fields are compared.
  EXPECT_NE(bytes.substr(0, 4), std::string("RST\x1A"));
  const PlainPackage p = ReadPlain(path);
  EXPECT_EQ(p.header.magic, kCpkMagic);
  EXPECT_EQ(p.header.version, 2u);
  EXPECT_EQ(p.header.tableOffset, 128u);
  EXPECT_EQ(p.header.reserved12, 128u);
  EXPECT_EQ(p.header.reserved24, 128u);
  EXPECT_EQ(p.header.capacity, 5000u);
  EXPECT_EQ(p.header.endOffset, 200128u);
  // The five counters are added and compared once; the sum is zero when each of them is.
  EXPECT_EQ(p.header.liveCount + p.header.usedCount + p.header.freeCount + p.header.appendOffset +
                p.header.presentCount,
            0u);
}

// Create must not empty a file that is already a package. Comparing the bytes after Close also
// shows that opening and reading an item leave nothing to be written.
TEST(CPKTest, CreateOnAnExistingPackageOpensItUnchanged) {
  TempDir dir;
  const std::string path = dir.Path("existing.cpk");
  {
    CPK cpk;
    ASSERT_TRUE(cpk.Create(path));
    AddStored(&cpk, "data\\a.txt", "alpha");
  }
  const std::string before = ReadFileBytes(path);
  CPK cpk;
  ASSERT_TRUE(cpk.Create(path));
  EXPECT_EQ(ReadItem(&cpk, "data\\a.txt"), "alpha");
  cpk.Close();
  EXPECT_EQ(ReadFileBytes(path), before);
}

// The version is carried along but not used as a condition for opening, so a package numbered 7
// stays usable.
TEST(CPKTest, OpenDoesNotTestTheVersionAndFailsQuietlyForAMissingFile) {
  TempDir dir;
  const std::string path = dir.Path("v.cpk");
  {
    CPK cpk;
    ASSERT_TRUE(cpk.Create(path));
    AddStored(&cpk, "a", "x");
  }
  PlainPackage p = ReadPlain(path);
  // Changes the field in the deciphered copy and writes it back, as editing the file directly
  // would damage the whole enciphered block around it.
  p.header.version = 7;
  WritePlain(path, p);
  CPK cpk;
  EXPECT_TRUE(cpk.Open(path));
  EXPECT_EQ(cpk.header().version, 7u);
  EXPECT_EQ(ReadItem(&cpk, "a"), "x");
  // No prompt for a missing file (the test main fails on unexpected prompts).
  EXPECT_FALSE(cpk.Open(dir.Path("missing.cpk")));
  EXPECT_FALSE(cpk.IsOpen());
  // Closing an object that has no package open counts as success, so callers need not test IsOpen
  // first.
  EXPECT_TRUE(cpk.Close());
}

// --- items ---------------------------------------------------------------------------------------

TEST(CPKTest, ItemsRoundTripThroughReopen) {
  // Covers the three ways an item can be laid down, compressed, stored and empty, and then the two
  // ways it can be viewed, raw and ready to read.
  TempDir dir;
  const std::string path = dir.Path("items.cpk");
  const std::string text = cpk_test::Text(100000, 1);
  const std::string random = RandomBytes(5000, 2);
  {
    CPK cpk;
    ASSERT_TRUE(cpk.Create(path));
    ASSERT_GE(AddCompressed(&cpk, "Data\\Map\\Town.txt", text), 0);
    // The folders are spelled differently from those of the first item but have the same keys, so
    // no second pair of folders is made.
    ASSERT_GE(AddStored(&cpk, "data\\map\\noise.bin", random), 0);
    ASSERT_GE(AddStored(&cpk, "empty.txt", ""), 0);
  }
  CPK cpk;
  ASSERT_TRUE(cpk.Open(path));
  EXPECT_EQ(cpk.header().liveCount, 5u);  // data, data\map and three files
  EXPECT_EQ(ReadItem(&cpk, "data\\map\\town.txt"), text);
  EXPECT_EQ(ReadItem(&cpk, "DATA\\MAP\\NOISE.BIN"), random);
  EXPECT_EQ(ReadItem(&cpk, "empty.txt"), "");
  // Names keep their case; keys do not.
  std::string full;
  ASSERT_TRUE(cpk.GetFullPath(PathKey("data\\map\\town.txt"), &full));
  EXPECT_EQ(full, "Data\\Map\\Town.txt");
  // Key 0 stands for the root, whose path is empty; this is a success, unlike the unknown key
  // further down.
  ASSERT_TRUE(cpk.GetFullPath(0, &full));
  EXPECT_EQ(full, "");
  EXPECT_FALSE(cpk.GetFullPath(PathKey("nothing"), &full));

  // Raw views hand back the stored (compressed) bytes in place.
  const int index = cpk.FindIndex(PathKey("data\\map\\town.txt"));
  // The third argument asks for the raw bytes: no decompression takes place, so output simply
  // points at the data in the view.
  CPKFP* raw = cpk.OpenFP(index, 0, true);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->compressed, 1);
  EXPECT_EQ(raw->output, raw->data);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->data), cpk.entry(index).storedSize), cpk_test::Lzo(text));
  // The view runs on past the stored data to the end of the name tail, so available must not be
  // taken for the size of the item.
  EXPECT_EQ(raw->available, cpk.entry(index).storedSize + cpk.entry(index).tailSize);
  EXPECT_STREQ(raw->path, "Data\\Map\\Town.txt");
  // A file mapping can only start at a multiple of the allocation granularity, so the view starts
  // before the record and delta is the distance. With a granularity of 65536, a record at 100000
  // is viewed from 65536 with a delta of 34464.
  EXPECT_EQ(raw->data - raw->view, static_cast<ptrdiff_t>(raw->delta));
  EXPECT_EQ((cpk.entry(index).offset - raw->delta) % platform::GetEnv()->AllocationGranularity(), 0u);
  EXPECT_TRUE(cpk.CloseFP(raw));
  // A stored item is not copied.
  CPKFP* stored = cpk.OpenFP(cpk.FindIndex(PathKey("data\\map\\noise.bin")), 0, false);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->output, stored->data);
  EXPECT_EQ(stored->compressed, 0);
  // For a stored item the size of the contents is fullSize, without the tail that the view also
  // covers.
  EXPECT_EQ(stored->fullSize, 5000u);
  cpk.CloseFP(stored);
}

// While a batch runs, new entries need not be in their sorted place, yet every lookup must find
// them. EndBatch then has to leave one table in key order, with replaced items handled correctly.
TEST(CPKTest, ABatchFindsItsNewItemsAndSortsThemIntoTheTableWhenItEnds) {
  TempDir dir;
  const std::string path = dir.Path("batch.cpk");
  std::map<std::string, std::string> expected;
  {
    // Thirty items are saved and closed first, so the batch starts with entries that came from the
    // file and not only with its own.
    CPK cpk;
    ASSERT_TRUE(cpk.Create(path));
    for (int i = 0; i < 30; ++i) {
      const std::string item = "old\\o" + std::to_string(i) + ".bin";
      expected[item] = RandomBytes(50 + i, 100 + i);
      ASSERT_GE(AddStored(&cpk, item, expected[item]), 0);
    }
  }
  CPK cpk;
  ASSERT_TRUE(cpk.Open(path));
  cpk.BeginBatch();
  // For i = 0, 10, ... 290 the name is that of old item i / 10. The last round, i = 299, names
  // new7\n7.bin, which round 7 has already added because 7 % 13 is 7.
  for (int i = 0; i < 300; ++i) {
    // New items in new and old folders, every tenth old item replaced, one new item replaced
    // again within the batch.
    const std::string item = i % 10 == 0 && i / 10 < 30 ? "old\\o" + std::to_string(i / 10) + ".bin"
                             : i == 299             ? std::string("new7\\n7.bin")
                                                    : "new" + std::to_string(i % 13) + "\\n" + std::to_string(i) + ".bin";
    expected[item] = RandomBytes(20 + i, 1000 + i);
    const int j = AddStored(&cpk, item, expected[item]);
    ASSERT_GE(j, 0) << item;
    // The index returned by the add is not used for the check; the lookup by key must lead to the
    // newest entry, which the stored size confirms because a replaced item usually had another
    // size.
    const int found = cpk.FindIndex(PathKey(item));
    ASSERT_GE(found, 0) << item << " is found during the batch";
    EXPECT_EQ(cpk.entry(found).storedSize, expected[item].size()) << item;
    std::string full;
    ASSERT_TRUE(cpk.GetFullPath(PathKey(item), &full));
    EXPECT_EQ(full, item);
  }
  ASSERT_TRUE(cpk.EndBatch());
  const CPKHeader h = cpk.header();
  // Checks each neighbouring pair. Equal keys are allowed only where a deleted entry precedes the
  // live one, the order that lookups rely on.
  for (uint32_t i = 1; i < h.usedCount; ++i) {
    const CPKEntry& a = cpk.entry(static_cast<int>(i - 1));
    const CPKEntry& b = cpk.entry(static_cast<int>(i));
    ASSERT_LE(a.key, b.key) << "sorted at " << i;
    if (a.key == b.key) EXPECT_FALSE(IsLiveEntry(a)) << "a deleted entry stays before the live one of its key";
  }
  cpk.Close();
  ASSERT_TRUE(cpk.Open(path));
  // 30 old and 269 new names make 299 items; with the folder "old" and new0 to new12 that is 313
  // live entries.
  EXPECT_EQ(cpk.header().liveCount, expected.size() + 1 + 13);  // the items and their folders
  for (const auto& item : expected) EXPECT_EQ(ReadItem(&cpk, item.first), item.second) << item.first;
}

// Files and directories are listed separately, and only direct children are returned: "sub" does
// not appear among the files of "d", nor do the files of "d" appear at the root.
TEST(CPKTest, ListsChildrenInTableOrderWithTheTwoCallPattern) {
  TempDir dir;
  CPK cpk;
  ASSERT_TRUE(cpk.Create(dir.Path("list.cpk")));
  AddStored(&cpk, "d\\one", "1");
  AddStored(&cpk, "d\\two", "2");
  AddStored(&cpk, "d\\three", "3");
  cpk.AddDirectory("sub", PathKey("d"));
  AddStored(&cpk, "top", "t");
  // With a null array the call only reports the number of entries, which the caller then uses to
  // size the array.
  uint32_t count = 0;
  ASSERT_TRUE(cpk.ListFiles(PathKey("d"), &count, nullptr));
  ASSERT_EQ(count, 3u);
  std::vector<uint32_t> keys(count);
  // On the second call count goes in as the room in the array and comes out as the number of keys
  // written.
  ASSERT_TRUE(cpk.ListFiles(PathKey("d"), &count, keys.data()));
  std::vector<uint32_t> expected{PathKey("d\\one"), PathKey("d\\two"), PathKey("d\\three")};
  std::sort(expected.begin(), expected.end());  // table order is key order
  EXPECT_EQ(keys, expected);
  // A short array is never overrun.
  uint32_t one = 1;
  // With room for one of three files the call still succeeds and reports one, so a caller cannot
  // tell from the result alone that the list was cut short.
  uint32_t single[1];
  ASSERT_TRUE(cpk.ListFiles(PathKey("d"), &one, single));
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(cpk.ListDirectories(PathKey("d")), std::vector<uint32_t>{PathKey("d\\sub")});
  // Parent key 0 lists what lies at the top level of the package.
  EXPECT_EQ(cpk.ListFiles(0), std::vector<uint32_t>{PathKey("top")});
  EXPECT_EQ(cpk.ListDirectories(0), std::vector<uint32_t>{PathKey("d")});
}

TEST(CPKTest, AddingAnExistingDirectoryReturnsItsKeyAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.Path("dirs.cpk");
  // The watching Env is declared before the package, so the package is destroyed and its file
  // closed while that Env still exists.
  cpk_test::WriteWatchEnv env;
  ScopedEnv scoped(&env);
  CPK cpk;
  ASSERT_TRUE(cpk.Create(path));
  const int64_t key = cpk.AddDirectory("Maps", 0);
  // The key is returned as a signed 64-bit number, which leaves room for -1 as failure beside
  // every 32-bit key.
  ASSERT_EQ(key, static_cast<int64_t>(PathKey("maps")));
  // A package made by Create is not shared while it is open; Open shares reads.
  cpk.Close();
  ASSERT_TRUE(cpk.Open(path));
  const std::string before = ReadFileBytes(path);
  // Forgets the writes made so far, so the empty list below speaks only for the repeated
  // AddDirectory.
  env.writes.clear();
  EXPECT_EQ(cpk.AddDirectory("MAPS", 0), key);
  EXPECT_TRUE(env.writes.empty());
  EXPECT_EQ(ReadFileBytes(path), before);
  // The directory record: name, two zero bytes, 40 zero bytes, MD5 of the name.
  const CPKEntry& e = cpk.entry(cpk.FindIndex(static_cast<uint32_t>(key)));
  EXPECT_EQ(e.flags, CPK_ITEM_USED | CPK_ITEM_DIRECTORY);
  EXPECT_EQ(e.method, 0);
  // The tail is the name plus 58 bytes: 2 + 40 zero bytes and 16 of MD5. For "Maps" that is 62,
  // and as a directory has no data this is its whole record.
  EXPECT_EQ(e.tailSize, 4u + 58u);
  EXPECT_EQ(before.substr(e.offset, e.tailSize), "Maps" + std::string(42, '\0') + cpk_test::Digest("Maps"));
}

// A part with a dot is taken for a file name, so that part and everything behind it are left out.
// The result is the key of the last directory made or found.
TEST(CPKTest, MakeDirectoriesStopsAtTheFirstDot) {
  TempDir dir;
  CPK cpk;
  ASSERT_TRUE(cpk.Create(dir.Path("make.cpk")));
  EXPECT_EQ(cpk.MakeDirectories("maps\\town.old\\x"), static_cast<int64_t>(PathKey("maps")));
  EXPECT_EQ(cpk.header().liveCount, 1u);
  EXPECT_EQ(cpk.MakeDirectories("a\\b"), static_cast<int64_t>(PathKey("a\\b")));
  EXPECT_GE(cpk.FindIndex(PathKey("a")), 0);
  // The earlier "maps" plus "a" and "a\b" give three entries.
  EXPECT_EQ(cpk.header().liveCount, 3u);
  // Nothing comes before the dot here, so the result is 0, which is also the key of the root and
  // can be used directly as a parent.
  EXPECT_EQ(cpk.MakeDirectories("file.txt"), 0);
  EXPECT_EQ(cpk.header().liveCount, 3u);
}

// Space is never moved when an item is replaced: the old record turns into a hole and the new one
// goes wherever there is room. The sizes here are chosen so that the first replacement cannot fit
// in the hole and the later item can.
TEST(CPKTest, ReplacingAnItemLeavesAHoleThatLaterAddsReuseFromTheFront) {
  TempDir dir;
  CPK cpk;
  ASSERT_TRUE(cpk.Create(dir.Path("holes.cpk")));
  ASSERT_GE(AddStored(&cpk, "x.bin", std::string(1000, 'a')), 0);
  // Keeps the offset as a number, because entries change their place and contents with later adds.
  const uint32_t oldOffset = cpk.entry(cpk.FindIndex(PathKey("x.bin"))).offset;
  ASSERT_GE(AddStored(&cpk, "x.bin", std::string(2000, 'b')), 0);
  EXPECT_EQ(cpk.header().liveCount, 1u);
  EXPECT_EQ(cpk.header().usedCount, 2u);  // the hole keeps its place in the table
  EXPECT_EQ(cpk.header().freeCount, 1u);
  EXPECT_EQ(ReadItem(&cpk, "x.bin"), std::string(2000, 'b'));
  // Only two entries are in use, so the hole is whichever one the lookup does not return.
  const CPKEntry& hole = cpk.entry(cpk.FindIndex(PathKey("x.bin")) == 0 ? 1 : 0);
  ASSERT_TRUE(hole.flags & CPK_ITEM_DELETED);
  // A hole counts its whole span as storedSize: 1000 bytes of data, 5 of name and 58 more make
  // 1063, and tailSize becomes 0.
  EXPECT_EQ(hole.storedSize, 1000u + 5u + 58u);
  EXPECT_EQ(hole.tailSize, 0u);
  EXPECT_EQ(hole.parentKey, 0u);
  // A smaller item takes the front of the hole; the hole shrinks.
  const uint32_t tableOffset = cpk.header().tableOffset;
  // The new record needs 100 + 5 + 58 = 163 bytes, which the hole of 1063 can hold.
  ASSERT_GE(AddStored(&cpk, "y.bin", std::string(100, 'c')), 0);
  const CPKEntry& y = cpk.entry(cpk.FindIndex(PathKey("y.bin")));
  EXPECT_EQ(y.offset, oldOffset);
  EXPECT_EQ(cpk.header().tableOffset, tableOffset);  // nothing appended
  uint32_t remaining = 0;
  // The table is kept sorted, so the hole may have moved; it is searched for again by its flag.
  for (uint32_t i = 0; i < cpk.header().usedCount; ++i) {
    if (cpk.entry(i).flags & CPK_ITEM_DELETED) remaining = cpk.entry(i).storedSize;
  }
  // 1063 - 163 leaves a hole of 900 bytes, still held by a single table entry.
  EXPECT_EQ(remaining, 1063u - (100u + 5u + 58u));
  // Everything still reads after reopening.
  const std::string path = cpk.path();
  cpk.Close();
  ASSERT_TRUE(cpk.Open(path));
  EXPECT_EQ(ReadItem(&cpk, "x.bin"), std::string(2000, 'b'));
  EXPECT_EQ(ReadItem(&cpk, "y.bin"), std::string(100, 'c'));
}

// Directories know nothing of their children; the link is the parent key in each child. Deletion
// therefore has to follow these links down through every level, or items would stay behind with a
// parent that no longer exists.
TEST(CPKTest, DeletingADirectoryDeletesEverythingBelowIt) {
  TempDir dir;
  const std::string path = dir.Path("del.cpk");
  CPK cpk;
  ASSERT_TRUE(cpk.Create(path));
  AddStored(&cpk, "d\\a", "1");
  AddStored(&cpk, "d\\e\\b", "2");
  AddStored(&cpk, "d\\e\\f\\c", "3");
  AddStored(&cpk, "keep", "4");
  // Three folders, d, d\e and d\e\f, and four files.
  ASSERT_EQ(cpk.header().liveCount, 7u);
  cpk.Close();
  ASSERT_TRUE(cpk.Open(path));
  const uint64_t size = FileSize(path);
  // An unknown key is refused without a prompt, and the counters checked below show that nothing
  // else was deleted.
  EXPECT_FALSE(cpk.DeleteItem(PathKey("nothing")));
  ASSERT_TRUE(cpk.DeleteItem(PathKey("d")));
  EXPECT_EQ(cpk.header().liveCount, 1u);
  // Deleted entries stay in use as holes, so 7 used entries split into 1 live and 6 free.
  EXPECT_EQ(cpk.header().usedCount, 7u);
  EXPECT_EQ(cpk.header().freeCount, 6u);
  for (const char* gone : {"d", "d\\a", "d\\e", "d\\e\\b", "d\\e\\f", "d\\e\\f\\c"}) {
    EXPECT_EQ(cpk.FindIndex(PathKey(gone)), -1) << gone;
  }
  // The file does not shrink: the space stays inside the package for later adds.
  EXPECT_EQ(FileSize(path), size);
  cpk.Close();
  ASSERT_TRUE(cpk.Open(path));
  EXPECT_EQ(ReadItem(&cpk, "keep"), "4");
  EXPECT_EQ(cpk.header().freeCount, 6u);
  // Re-adding a deleted path finds the live entry behind the deleted one of the same key.
  AddStored(&cpk, "d\\a", "again");
  EXPECT_EQ(ReadItem(&cpk, "d\\a"), "again");
}

// Growth comes early, while one entry is still unused, so a full table is never reached. The table
// sits at the end of the package and moves back as records are added before it.
TEST(CPKTest, TheTableGrowsBy5000BeforeItsLastEntryIsUsed) {
  TempDir dir;
  const std::string path = dir.Path("grow.cpk");
  CPK cpk;
  ASSERT_TRUE(cpk.Create(path));
  // Outside a batch each add would write the header and the table of 200000 bytes again, close to
  // 1 GB for these directories.
  cpk.BeginBatch();
  for (int i = 0; i < 4999; ++i) ASSERT_GE(cpk.AddDirectory("d" + std::to_string(i), 0), 0);
  ASSERT_TRUE(cpk.EndBatch());
  // 4999 of 5000 entries are used, and that alone does not make the table grow; the next add does.
  EXPECT_EQ(cpk.header().usedCount, 4999u);
  EXPECT_EQ(cpk.header().capacity, 5000u);
  const uint32_t end = cpk.header().endOffset;
  ASSERT_GE(cpk.AddDirectory("one more", 0), 0);
  EXPECT_EQ(cpk.header().capacity, 10000u);
  // 5000 more entries of 40 bytes take 200000 bytes, and the record of "one more" takes 8 for its
  // name and 58 besides.
  EXPECT_EQ(cpk.header().endOffset, end + 200000u + 8u + 58u);
  EXPECT_EQ(cpk.header().tableOffset, cpk.header().endOffset - 10000u * 40u);
  cpk.Close();
  EXPECT_EQ(FileSize(path), end + 200000u + 66u);
  ASSERT_TRUE(cpk.Open(path));
  EXPECT_EQ(cpk.header().liveCount, 5000u);
  // An old and a new entry are looked up after reopening to show that the order of keys survived
  // the move to the larger table.
  EXPECT_GE(cpk.FindIndex(PathKey("d4998")), 0);
  EXPECT_GE(cpk.FindIndex(PathKey("one more")), 0);
}

// The flag matters to whoever reads the item: with it, one view may hold only part of the data and
// the reader has to go on with a larger skip; without it, one view covers the record whatever its
// size.
TEST(CPKTest, WindowedStoredItemsAreViewed8MiBAtATime) {
  TempDir dir;
  const std::string path = dir.Path("big.cpk");
  // Every 4 bytes hold their own position, so a window from the wrong place shows.
  std::string data(20u << 20, '\0');
  for (uint32_t i = 0; i < data.size(); i += 4) std::memcpy(&data[i], &i, 4);
  {
    CPK cpk;
    ASSERT_TRUE(cpk.Create(path));
    ASSERT_GE(AddStored(&cpk, "windowed.bin", data, CPK_ITEM_WINDOWED), 0);
    ASSERT_GE(AddStored(&cpk, "whole.bin", data.substr(0, 9u << 20)), 0);
  }
  CPK cpk;
  ASSERT_TRUE(cpk.Open(path));
  const int index = cpk.FindIndex(PathKey("windowed.bin"));
  const uint32_t tail = cpk.entry(index).tailSize;
  std::vector<uint32_t> windows;
  std::string joined;
  // Advances by what each view delivered and goes on through the tail as well. Stopping at a null
  // view keeps the loop from running on without progress.
  for (uint32_t skip = 0; skip < data.size() + tail;) {
    CPKFP* fp = cpk.OpenFP(index, skip, false);
    ASSERT_NE(fp, nullptr);
    windows.push_back(fp->available);
    joined.append(reinterpret_cast<const char*>(fp->data), fp->available);
    skip += fp->available;
    cpk.CloseFP(fp);
  }
  // 20 MiB of data make two full windows and a rest of 4 MiB, and the name tail is delivered
  // together with that rest.
  EXPECT_EQ(windows, (std::vector<uint32_t>{8u << 20, 8u << 20, (4u << 20) + tail}));
  EXPECT_EQ(joined.substr(0, data.size()), data);
  // Without the flag the whole record is one view.
  CPKFP* whole = cpk.OpenFP(cpk.FindIndex(PathKey("whole.bin")), 0, false);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->available, (9u << 20) + cpk.entry(cpk.FindIndex(PathKey("whole.bin"))).tailSize);
  cpk.CloseFP(whole);
  // A skip at or past the end of the record gives no view.
  EXPECT_EQ(cpk.OpenFP(index, static_cast<uint32_t>(data.size()) + tail, false), nullptr);
}

TEST(CPKTest, RecordsWrittenAfterOpeningAreViewableAfterReopening) {
  TempDir dir;
  const std::string path = dir.Path("late.cpk");
  CPK cpk;
  ASSERT_TRUE(cpk.Create(path));
  // Larger than the whole new package, so it reaches past what the mapping covers.
  const std::string data = RandomBytes(300000, 4);
  AddStored(&cpk, "late.bin", data);
  EXPECT_EQ(ReadItem(&cpk, "late.bin"), "<none>");
  cpk.Close();
  // Opening again maps the file at its present size, so the same record can now be read.
  ASSERT_TRUE(cpk.Open(path));
  EXPECT_EQ(ReadItem(&cpk, "late.bin"), data);
}

// The present fields say how much of each record is already in this file. After the call every
// used entry, holes included, must count as complete and name its own offset as its source.
TEST(CPKTest, MarkAllPresentMakesEveryRecordPresent) {
  TempDir dir;
  const std::string path = dir.Path("present.cpk");
  CPK cpk;
  ASSERT_TRUE(cpk.Create(path));
  AddStored(&cpk, "a\\b", "12345");
  AddStored(&cpk, "c", "x");
  // Leaves a hole behind, so the loop below meets a deleted entry as well as live ones.
  cpk.DeleteItem(PathKey("c"));
  ASSERT_TRUE(cpk.MarkAllPresent());
  cpk.Close();
  const PlainPackage p = ReadPlain(path);
  EXPECT_EQ(p.header.appendOffset, p.header.tableOffset);
  // Only the live entries count: the folder "a" and "a\b". The deleted "c" is still among the
  // entries visited below.
  EXPECT_EQ(p.header.presentCount, 2u);
  for (uint32_t i = 0; i < p.header.usedCount; ++i) {
    EXPECT_EQ(p.table[i].presentSize, p.table[i].storedSize + p.table[i].tailSize);
    EXPECT_EQ(p.table[i].remoteOffset, p.table[i].offset);
  }
}

// --- writes --------------------------------------------------------------------------------------

TEST(CPKTest, HeaderAndTableAreWrittenWithOneCallEachAndEveryEntryEncipheredOnItsOwn) {
  // Watches the order and size of writes, which the bytes of the finished file cannot show, and
  // then compares those bytes with entries enciphered one at a time.
  TempDir dir;
  const std::string path = dir.Path("writes.cpk");
  cpk_test::WriteWatchEnv env;
  ScopedEnv scoped(&env);
  CPK cpk;
  ASSERT_TRUE(cpk.Create(path));
  AddStored(&cpk, "a\\one", "1");
  cpk.Close();
  // Reopening changes how the file is shared, so that ReadFileBytes can read it below while the
  // package is still open.
  ASSERT_TRUE(cpk.Open(path));
  env.writes.clear();
  ASSERT_GE(cpk.AddDirectory("two", 0), 0);
  // The record goes first, so the header and table on disk never name a record that has not been
  // written yet.
  ASSERT_EQ(env.writes.size(), 3u);  // the record, the header, the table
  EXPECT_EQ(env.writes[1].offset, 0u);
  EXPECT_EQ(env.writes[1].size, 128u);
  EXPECT_EQ(env.writes[2].offset, cpk.header().tableOffset);
  EXPECT_EQ(env.writes[2].size, 200000u);
  env.writes.clear();
  ASSERT_TRUE(cpk.DeleteItem(PathKey("a")));
  // Deleting touches no record: the folder and the file in it are only marked, and both marks go
  // out in one header write and one table write.
  ASSERT_EQ(env.writes.size(), 2u);
  EXPECT_EQ(env.writes[0].size, 128u);
  EXPECT_EQ(env.writes[1].size, 200000u);
  // The bytes are those of entries enciphered one by one.
  const std::string bytes = ReadFileBytes(path);
  PackageCipher cipher(PackageKeyHex());
  // Runs over the whole capacity, not just the used entries, as the table is written in full and
  // unused entries must match too.
  for (uint32_t i = 0; i < cpk.header().capacity; ++i) {
    uint8_t plain[40];
    // StoreCPKEntry lays the entry out as its 40 file bytes. Those are five cipher blocks, so
    // enciphering entry by entry and enciphering the table as a whole give the same result.
    StoreCPKEntry(cpk.entry(static_cast<int>(i)), plain);
    uint8_t expected[40];
    ASSERT_TRUE(cipher.Encipher(plain, 40, expected, 40));
    ASSERT_EQ(bytes.compare(cpk.header().tableOffset + i * 40, 40, reinterpret_cast<const char*>(expected), 40), 0)
        << "entry " << i;
  }
}

// Once the table in memory and the one on disk may differ, carrying on could damage the package.
// After one failure the object refuses further changes.
TEST(CPKTest, AFailedTableWriteIsReportedAndStopsFurtherChanges) {
  TempDir dir;
  cpk_test::WriteWatchEnv env;
  ScopedEnv scoped(&env);
  CPK cpk;
  ASSERT_TRUE(cpk.Create(dir.Path("fail.cpk")));
  // Set after Create, so the package itself comes into being undisturbed. 200000 is the size of
  // the full table, so the record and the header still get through.
  env.fail = [](uint64_t, size_t size) { return size == 200000; };
  ScriptedPrompter prompter;
  prompter.Expect(Answer::kYes);
  EXPECT_EQ(cpk.AddDirectory("d", 0), -1);
  ASSERT_EQ(prompter.prompts().size(), 1u);
  EXPECT_NE(prompter.prompts()[0].text.find("FailInWriteToCPK"), std::string::npos);
  // These two calls fail without a prompt: the failure has already been reported, and only one
  // prompt is expected here.
  EXPECT_EQ(cpk.AddDirectory("e", 0), -1);
  EXPECT_FALSE(cpk.DeleteItem(PathKey("d")));
}

// In a batch, records are collected in memory and written together. The test checks that this
// saves writes, that nothing is lost around a record too large to collect, and that the table
// still comes last.
TEST(CPKTest, ABatchWritesItsRecordsInLargePiecesBeforeItsTable) {
  TempDir dir;
  const std::string path = dir.Path("gathered.cpk");
  cpk_test::WriteWatchEnv env;
  std::map<std::string, std::string> expected;
  {
    ScopedEnv scoped(&env);
    CPK cpk;
    ASSERT_TRUE(cpk.Create(path));
    env.writes.clear();
    cpk.BeginBatch();
    for (int i = 0; i < 400; ++i) {
      const std::string item = "d" + std::to_string(i % 7) + "\\i" + std::to_string(i) + ".bin";
      expected[item] = RandomBytes(100 + 37 * i, 500 + i);
      ASSERT_GE(AddStored(&cpk, item, expected[item]), 0) << item;
    }
    // A large record is written on its own; the pieces around it still reach the file.
    expected["big.bin"] = RandomBytes(3u << 20, 7);
    // At 3 MiB this record does not join the others; "after.bin" then checks that collecting
    // starts again correctly behind it.
    ASSERT_GE(AddStored(&cpk, "big.bin", expected["big.bin"]), 0);
    expected["after.bin"] = RandomBytes(1000, 8);
    ASSERT_GE(AddStored(&cpk, "after.bin", expected["after.bin"]), 0);
    // Reading a name during the batch sees what was gathered.
    std::string full;
    // Round 10 put its item in d3 because 10 % 7 is 3. Its name may still be only in memory, so
    // the lookup cannot rely on the file alone.
    ASSERT_TRUE(cpk.GetFullPath(PathKey("d3\\i10.bin"), &full));
    EXPECT_EQ(full, "d3\\i10.bin");
    ASSERT_TRUE(cpk.EndBatch());
    // 402 records and 7 folders (about 3.5 MiB besides the large one) in a handful of writes,
    // and the header and table only after every record.
    EXPECT_LE(env.writes.size(), 10u);
    ASSERT_GE(env.writes.size(), 2u);
    const uint64_t tableOffset = cpk.header().tableOffset;
    // Looks at every write but the last two, which are the header at offset 0 and the table.
    // Adding 2 to w avoids subtracting from an unsigned size.
    for (size_t w = 0; w + 2 < env.writes.size(); ++w) EXPECT_LT(env.writes[w].offset, tableOffset);
    EXPECT_EQ(env.writes[env.writes.size() - 2].offset, 0u);
    EXPECT_EQ(env.writes.back().offset, tableOffset);
  }
  CPK cpk;
  ASSERT_TRUE(cpk.Open(path));
  // 400 small items, two more and the folders d0 to d6 make 409.
  EXPECT_EQ(cpk.header().liveCount, expected.size() + 7);
  for (const auto& item : expected) EXPECT_EQ(ReadItem(&cpk, item.first), item.second) << item.first;
}

// Copying from package to package can skip many small reads and writes when both source and target
// ranges follow on from each other. The backward order breaks that pattern and has to give the
// same contents.
TEST(CPKTest, ABatchJoinsCopiesThatContinueOneAnother) {
  TempDir dir;
  // A source package whose records lie one after another, more of them than one piece of a copy
  // (8 MiB) holds.
  const std::string sourcePath = dir.Path("source.cpk");
  std::vector<std::string> names, contents;
  {
    CPK source;
    ASSERT_TRUE(source.Create(sourcePath));
    source.BeginBatch();
    for (int i = 0; i < 60; ++i) {
      names.push_back("f" + std::to_string(i) + ".bin");
      // Item 30 has 9 MiB, so the joined run is longer than one piece and has to be split inside a
      // record. The other sizes all differ, so swapped records would show.
      contents.push_back(RandomBytes(i == 30 ? (9u << 20) : 300 + 50 * i, 900 + i));
      ASSERT_GE(AddStored(&source, names.back(), contents.back()), 0);
    }
    ASSERT_TRUE(source.EndBatch());
  }
  CPK source;
  ASSERT_TRUE(source.Open(sourcePath, CPK::Access::kReadOnly));
  // The order of calls for each item is AddItem, which assigns the entry and its space,
  // CopyRecord, which fills that space, and CompleteAdd, which makes the item valid.
  auto copyAll = [&](CPK* target, const std::vector<int>& order) {
    target->BeginBatch();
    for (int i : order) {
      // The source entry serves as the template for the new one; its sizes and flags are taken
      // over, while its offset is used only to find the bytes in the source.
      const CPKEntry e = source.entry(source.FindIndex(PathKey(names[static_cast<size_t>(i)])));
      const int j = target->AddItem(names[static_cast<size_t>(i)], 0, e);
      ASSERT_GE(j, 0);
      // The tail is copied along with the data, so the name does not have to be written
      // separately. The sum is formed in 64 bits because two 32-bit sizes could exceed that range.
      ASSERT_TRUE(target->CopyRecord(j, 0, source.file(), e.offset, static_cast<uint64_t>(e.storedSize) + e.tailSize));
      ASSERT_TRUE(target->CompleteAdd(j));
    }
    ASSERT_TRUE(target->EndBatch());
  };
  std::vector<int> forward, backward;
  for (int i = 0; i < 60; ++i) forward.push_back(i);
  backward.assign(forward.rbegin(), forward.rend());
  // Each order gets a package and a list of writes of its own. Forward, a little over 9 MiB takes
  // at least two pieces of 8 MiB, and header and table add two more writes, which fits the limit
  // of 6.
  for (const auto& order : {forward, backward}) {
    const std::string path = dir.Path(order == forward ? "forward.cpk" : "backward.cpk");
    cpk_test::WriteWatchEnv env;
    {
      ScopedEnv scoped(&env);
      CPK target;
      ASSERT_TRUE(target.Create(path));
      env.writes.clear();
      copyAll(&target, order);
    }
    // In source order the records go in one copy (header and table besides); in any order each
    // reaches the package.
    if (order == forward) EXPECT_LE(env.writes.size(), 6u);
    // Opened after the watching Env has been put away, so the check reads the finished file in the
    // ordinary way.
    CPK check;
    ASSERT_TRUE(check.Open(path, CPK::Access::kReadOnly));
    EXPECT_EQ(check.header().liveCount, 60u);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ReadItem(&check, names[i]), contents[i]) << names[i];
  }
}

// Adds in a batch can succeed although their bytes have not reached the disk, so EndBatch is the
// first call that can report the failure. Its result has to be checked.
TEST(CPKTest, AFailedWriteOfGatheredRecordsIsReportedOnceAndStopsFurtherChanges) {
  TempDir dir;
  cpk_test::WriteWatchEnv env;
  ScopedEnv scoped(&env);
  CPK cpk;
  ASSERT_TRUE(cpk.Create(dir.Path("fail.cpk")));
  env.writes.clear();
  // Lets the header at offset 0 and small writes through and fails larger ones, which here means
  // the collected records.
  env.fail = [](uint64_t offset, size_t size) { return offset > 0 && size > 10000; };
  cpk.BeginBatch();
  // Each record has 1000 bytes of data and 60 or 61 of tail, so the twenty make 21210 bytes in one
  // write.
  for (int i = 0; i < 20; ++i) ASSERT_GE(AddStored(&cpk, "i" + std::to_string(i), RandomBytes(1000, i)), 0);
  ScriptedPrompter prompter;
  prompter.Expect(Answer::kYes);
  EXPECT_FALSE(cpk.EndBatch());
  ASSERT_EQ(prompter.prompts().size(), 1u);
  EXPECT_NE(prompter.prompts()[0].text.find("FailInWriteToCPK"), std::string::npos);
  EXPECT_EQ(cpk.AddDirectory("e", 0), -1);
  EXPECT_FALSE(cpk.Flush());
  // One attempt to write the gathered records, and no header or table naming them.
  ASSERT_EQ(env.writes.size(), 1u);
  // The failed attempt is listed too. Had the records been tried one by one, the size would be
  // near 1060.
  EXPECT_GT(env.writes[0].size, 20000u);
}

// --- prompts -------------------------------------------------------------------------------------

TEST(CPKTest, PromptsUseTheTableTextOfTheirKeyWithTheirArguments) {
  // Each cause of failure has a key, and a text table maps keys to the wording shown. Every text
  // here starts differently, so the prompt tells which check refused the package.
  TempDir dir;
  ScopedTable table({{"OpenFileFailed", "open <%s>"},
                     {"UnknowCPKFormat", "format <%s>"},
                     {"CPKSeekError", "seek <%s> <%u>"},
                     {"ReadCPKTableFailed", "table <%s>"},
                     {"CreateFileMappingFailed", "map <%s>"},
                     {"TooLongFileName", "long <%s>"},
                     {"FindFreeCPKItemFailed", "no entry"},
                     {"DecompressFailed", "decompress"},
                     {"FailInWriteToCPK", "write"}});
  const std::string good = dir.Path("good.cpk");
  {
    CPK cpk;
    ASSERT_TRUE(cpk.Create(good));
    AddStored(&cpk, "a", "x");
  }
  // Cuts the file 100 bytes into its table, so the header is intact and the place of the table is
  // valid but reading all of it fails.
  auto shortTable = [&](const std::string& p) {
    PlainPackage pp = ReadPlain(good);
    WriteFileBytes(p, ReadFileBytes(good).substr(0, pp.header.tableOffset + 100));
  };
  // Makes a header that places the table at 0 while the table itself stays where it was; the old
  // offset is saved before the field is cleared and handed to WritePlain.
  auto seek = [&](const std::string& p) {
    WriteFileBytes(p, ReadFileBytes(good));
    PlainPackage pp = ReadPlain(p);
    const uint32_t at = pp.header.tableOffset;
    pp.header.tableOffset = 0;
    WritePlain(p, pp, at);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // makes the file to open (or nothing)
    std::string expected;
  };
  const std::string folder = dir.Path("folder.cpk");
  // The first case has a name that exists but is a directory, so unlike a missing file it does
  // lead to a prompt.
  platform::GetEnv()->CreateDirectory(folder);
  std::vector<Case> cases = {
      {"folder.cpk", nullptr, "open <" + folder + ">"},
      {"text.cpk", [](const std::string& p) { WriteFileBytes(p, std::string(300, 'z')); },
       "format <" + dir.Path("text.cpk") + ">"},
      {"seek.cpk", seek, "seek <" + dir.Path("seek.cpk") + "> <0>"},
      {"short.cpk", shortTable, "table <" + dir.Path("short.cpk") + ">"},
  };
  for (const Case& c : cases) {
    const std::string p = dir.Path(c.name);
    if (c.make) c.make(p);
    ScriptedPrompter prompter;
    prompter.Expect(Answer::kYes);
    CPK cpk;
    EXPECT_FALSE(cpk.Open(p)) << c.name;
    ASSERT_EQ(prompter.prompts().size(), 1u) << c.name;
    const platform::Prompt shown = prompter.prompts()[0];
    // Only the beginning is compared, since more text, such as the question whether to continue,
    // follows the message.
    EXPECT_EQ(shown.text.substr(0, c.expected.size()), c.expected) << shown.text;
    EXPECT_EQ(shown.caption, " Message:");
    EXPECT_EQ(shown.buttons, platform::Buttons::kYesNo);
  }
  // The mapping, a long name, a full package and a damaged compressed item.
  {
    // This package is in order and only the mapping is made to fail, a step that no damaged file
    // could bring about alone.
    cpk_test::WriteWatchEnv env;
    env.mapFails = true;
    ScriptedPrompter prompter;
    prompter.Expect(Answer::kYes);
    CPK cpk;
    {
      ScopedEnv scoped(&env);
      EXPECT_FALSE(cpk.Open(good));
    }
    ASSERT_EQ(prompter.prompts().size(), 1u);
    // The 6 added to the path length are the five characters of "map <" and the closing bracket.
    EXPECT_EQ(prompter.prompts()[0].text.substr(0, good.size() + 6), "map <" + good + ">");
  }
  {
    ScriptedPrompter prompter;
    prompter.Expect(Answer::kYes);
    prompter.Expect(Answer::kYes);
    CPK cpk;
    ASSERT_TRUE(cpk.Open(good));
    const std::string name(320, 'n');
    EXPECT_EQ(cpk.AddDirectory(name, 0), -1);
    // The entry is cleared first so that no field is left undefined, then given just what AddItem
    // needs to look for space.
    CPKEntry huge;
    std::memset(&huge, 0, sizeof huge);
    huge.flags = CPK_ITEM_USED;
    huge.method = CPK_METHOD_STORED;
    // This size stays 65536 below the limit of 32-bit offsets. Even with no other record in the
    // package, the table of 200000 bytes could not follow it, so no place can be found.
    huge.storedSize = huge.fullSize = 0xFFFF0000u;
    huge.tailSize = 58 + 1;
    EXPECT_EQ(cpk.AddItem("h", 0, huge), -1);
    ASSERT_EQ(prompter.prompts().size(), 2u);
    EXPECT_EQ(prompter.prompts()[0].text.substr(0, 6 + 320), "long <" + name);
    EXPECT_EQ(prompter.prompts()[1].text.substr(0, 8), "no entry");
  }
  {
    const std::string bad = dir.Path("badlzo.cpk");
    {
      CPK cpk;
      ASSERT_TRUE(cpk.Create(bad));
      const std::string text = cpk_test::Text(5000, 9);
      std::string packed = cpk_test::Lzo(text);
      // Keeps the first half of the compressed bytes while the entry goes on claiming 5000 bytes
      // of contents, so unpacking runs out of input.
      packed.resize(packed.size() / 2);
      cpk_test::AddItemBytes(&cpk, "broken.txt", packed, 5000, CPK_METHOD_LZO);
    }
    CPK cpk;
    ASSERT_TRUE(cpk.Open(bad));
    ScriptedPrompter prompter;
    // Every prompt is answered with yes, because what counts here is the last message and not how
    // many come before it.
    prompter.SetDefault(Answer::kYes);
    EXPECT_EQ(cpk.OpenFP(cpk.FindIndex(PathKey("broken.txt")), 0, false), nullptr);
    ASSERT_FALSE(prompter.prompts().empty());
    EXPECT_EQ(prompter.prompts().back().text.substr(0, 10), "decompress");
    // Raw, the same item opens.
    CPKFP* raw = cpk.OpenFP(cpk.FindIndex(PathKey("broken.txt")), 0, true);
    // A raw view never unpacks anything, so damaged contents do not keep it from opening. That is
    // how such an item can still be copied or examined.
    EXPECT_NE(raw, nullptr);
    cpk.CloseFP(raw);
  }
}

// With no text table installed the prompt falls back to the key itself, followed by its argument,
// so the cause can still be recognised.
TEST(CPKTest, WithoutATableThePromptNamesTheKeyAndNoEndsTheProgram) {
  TempDir dir;
  const std::string path = dir.Path("junk.cpk");
  WriteFileBytes(path, std::string(500, 'j'));
  ScriptedPrompter prompter;
  prompter.Expect(Answer::kNo);
  CPK cpk;
  // The scripted answer no asks for the program to end; in the tests that arrives as an exception,
  // and Open does not return at all.
  EXPECT_THROW(cpk.Open(path), testing_support::ProcessEnded);
  ASSERT_EQ(prompter.prompts().size(), 1u);
  EXPECT_EQ(prompter.prompts()[0].text, "UnknowCPKFormat: " + path + "\r\nContinue?");
}

// The failed read is reported by the file layer and answering yes carries on. The package layer
// must then still turn down the incomplete header instead of using what was left in the buffer.
TEST(CPKTest, AShortHeaderReadIsReportedAndThenRefused) {
  TempDir dir;
  const std::string path = dir.Path("tiny.cpk");
  // Three bytes match the start of the plain magic but are far short of the 128-byte header.
  WriteFileBytes(path, "RST");
  ScriptedPrompter prompter;
  prompter.Expect(Answer::kYes);
  prompter.Expect(Answer::kYes);
  CPK cpk;
  EXPECT_FALSE(cpk.Open(path));
  ASSERT_EQ(prompter.prompts().size(), 2u);
  EXPECT_EQ(prompter.prompts()[0].text.substr(0, 24), "CE_CANNOT_READ_DISC_FILE");
  EXPECT_NE(prompter.prompts()[1].text.find("UnknowCPKFormat"), std::string::npos);
}

// Adding checks each name, while a view has a fixed space for the full path. An item can therefore
// be added and looked up but not opened, and that must not disturb the others.
TEST(CPKTest, PathsThatDoNotFitTheViewRecordAreRefused) {
  TempDir dir;
  CPK cpk;
  const std::string path = dir.Path("long.cpk");
  ASSERT_TRUE(cpk.Create(path));
  // Five 55-byte directories and a file: a 290-byte path, within what adds accept.
  std::string item;
  // Builds five nested directories from repeated letters, each name short enough on its own; only
  // together do they make the path too long.
  for (int i = 0; i < 5; ++i) item += std::string(55, static_cast<char>('a' + i)) + "\\";
  item += "file.txt";
  ASSERT_GE(AddStored(&cpk, item, "content"), 0);
  AddStored(&cpk, "short.txt", "ok");
  cpk.Close();
  ASSERT_TRUE(cpk.Open(path));
  std::string full;
  ASSERT_TRUE(cpk.GetFullPath(PathKey(item), &full));
  // GetFullPath writes to a string that can grow, so it is not bound by the limit that stops
  // OpenFP below.
  EXPECT_EQ(full, item);
  ScriptedPrompter prompter;
  prompter.Expect(Answer::kYes);
  EXPECT_EQ(cpk.OpenFP(cpk.FindIndex(PathKey(item)), 0, false), nullptr);
  ASSERT_EQ(prompter.prompts().size(), 1u);
  EXPECT_NE(prompter.prompts()[0].text.find("TooLongFileName"), std::string::npos);
  EXPECT_EQ(ReadItem(&cpk, "short.txt"), "ok");
}

// --- hostile packages ----------------------------------------------------------------------------

// A valid package to forge from: directories, files and a hole.
std::string MakeSample(const TempDir& dir) {
  // Leaves six used entries: the folders d and e, three live files and the hole of gone.txt.
  // e\c.txt is added last, so its record lies directly before the table, which one of the altered
  // cases depends on.
  const std::string path = dir.Path("sample.cpk");
  CPK cpk;
  EXPECT_TRUE(cpk.Create(path));
  AddStored(&cpk, "d\\a.txt", "alpha");
  AddStored(&cpk, "d\\b.txt", "bravo bravo");
  AddStored(&cpk, "gone.txt", "to be deleted");
  AddStored(&cpk, "e\\c.txt", "charlie");
  EXPECT_TRUE(cpk.DeleteItem(PathKey("gone.txt")));
  // The package is closed so that callers can rewrite the file by its path.
  cpk.Close();
  return path;
}

// Finds the live entry of a path. Deleted entries are passed over, because a hole can carry the
// same key as a live item.
int IndexOf(const PlainPackage& p, const std::string& itemPath) {
  for (uint32_t i = 0; i < p.header.usedCount; ++i) {
    if (p.table[i].key == PathKey(itemPath) && !(p.table[i].flags & CPK_ITEM_DELETED)) return static_cast<int>(i);
  }
  // Marks the test as failed but still returns a valid index, so the calling lambda can finish
  // without reading outside the table.
  ADD_FAILURE() << itemPath;
  return 0;
}

int HoleOf(const PlainPackage& p) {
  for (uint32_t i = 0; i < p.header.usedCount; ++i) {
    if (p.table[i].flags & CPK_ITEM_DELETED) return static_cast<int>(i);
  }
  return 0;
}

// Open has to check header and table against each other and against the file size before anything
// uses them. Each case breaks one rule in an otherwise sound package, so a refusal can be put down
// to that rule.
TEST(CPKHostileTest, LyingHeadersAndTablesAreRefused) {
  TempDir dir;
  const std::string sample = MakeSample(dir);
  const std::string original = ReadFileBytes(sample);
  const uint64_t size = original.size();
  struct Case {
    const char* name;
    const char* key;  // the prompt's key
    std::function<void(PlainPackage&)> forge;
  };
  // The key shows how far Open got: CPKSeekError for a bad table position, ReadCPKTableFailed for
  // a table that does not fit in the file, UnknowCPKFormat for the rest. A size of 0xFFFFFFF0
  // tests the arithmetic: with a tail of 58 bytes, a 32-bit sum would wrap to a harmless-looking
  // 42.
  const std::vector<Case> cases = {
      {"magic", "UnknowCPKFormat", [](PlainPackage& p) { p.header.magic ^= 1; }},
      {"capacity zero", "UnknowCPKFormat", [](PlainPackage& p) { p.header.capacity = 0; }},
      {"absurd capacity", "UnknowCPKFormat", [](PlainPackage& p) { p.header.capacity = 0xFFFFFFF0u; }},
      {"table offset zero", "CPKSeekError", [](PlainPackage& p) { p.header.tableOffset = 0; }},
      {"table offset in the header", "CPKSeekError", [](PlainPackage& p) { p.header.tableOffset = 64; }},
      {"table offset past the end", "CPKSeekError", [&](PlainPackage& p) { p.header.tableOffset = size + 8; }},
      {"table runs past the end", "ReadCPKTableFailed", [](PlainPackage& p) { p.header.capacity += 1; }},
      {"end offset past the end", "UnknowCPKFormat", [](PlainPackage& p) { p.header.endOffset += 40; }},
      {"end offset inside the table", "UnknowCPKFormat", [](PlainPackage& p) { p.header.endOffset -= 40; }},
      {"used beyond capacity", "UnknowCPKFormat", [](PlainPackage& p) { p.header.usedCount = p.header.capacity + 1; }},
      {"live count too high", "UnknowCPKFormat", [](PlainPackage& p) { p.header.liveCount += 1; }},
      {"hole count too high", "UnknowCPKFormat",
       [](PlainPackage& p) {
         // Both counters rise together, so 5 live and 2 free still add up to 7 used. Comparing the
         // counters alone would accept this; the entries themselves have to be counted.
         p.header.freeCount += 1;
         p.header.usedCount += 1;
       }},
      {"used entry beyond the used ones", "UnknowCPKFormat",
       [](PlainPackage& p) { p.table[p.header.usedCount + 3] = p.table[0]; }},
      {"unsorted keys", "UnknowCPKFormat", [](PlainPackage& p) { std::swap(p.table[0], p.table[1]); }},
      {"two live entries with one key", "UnknowCPKFormat",
       [&](PlainPackage& p) { p.table[IndexOf(p, "d\\b.txt")].key = PathKey("d\\a.txt"); }},
      {"record past the end of the file", "UnknowCPKFormat",
       [&](PlainPackage& p) { p.table[IndexOf(p, "d\\a.txt")].offset = static_cast<uint32_t>(size) + 100; }},
      {"record over the table", "UnknowCPKFormat",
       [&](PlainPackage& p) { p.table[IndexOf(p, "e\\c.txt")].storedSize += 100; }},
      {"record in the header", "UnknowCPKFormat", [&](PlainPackage& p) { p.table[IndexOf(p, "d")].offset = 100; }},
      {"records overlapping", "UnknowCPKFormat",
       [&](PlainPackage& p) { p.table[IndexOf(p, "d\\b.txt")].offset = p.table[IndexOf(p, "d\\a.txt")].offset + 4; }},
      {"hole over a record", "UnknowCPKFormat",
       [&](PlainPackage& p) { p.table[HoleOf(p)].offset = p.table[IndexOf(p, "e")].offset; }},
      {"size wraps around", "UnknowCPKFormat",
       [&](PlainPackage& p) { p.table[IndexOf(p, "d\\a.txt")].storedSize = 0xFFFFFFF0u; }},
      {"stored item claims more than it stores", "UnknowCPKFormat",
       [&](PlainPackage& p) { p.table[IndexOf(p, "d\\a.txt")].fullSize = 1000; }},
      {"name tail too short", "UnknowCPKFormat", [&](PlainPackage& p) { p.table[IndexOf(p, "d\\a.txt")].tailSize = 10; }},
      {"own parent", "UnknowCPKFormat", [&](PlainPackage& p) { p.table[IndexOf(p, "d")].parentKey = PathKey("d"); }},
      {"parents in a loop", "UnknowCPKFormat",
       [&](PlainPackage& p) {
         // Makes the chain d, e, d\a.txt and back to d, as the file already has d as its parent.
         // Following parents to build a path would never end, and no entry is its own parent, so
         // the simpler check does not catch it.
         p.table[IndexOf(p, "d")].parentKey = PathKey("e");
         p.table[IndexOf(p, "e")].parentKey = PathKey("d\\a.txt");
       }},
  };
  for (const Case& c : cases) {
    // Starts each case from the unchanged bytes, so the alterations do not pile up.
    WriteFileBytes(sample, original);
    PlainPackage p = ReadPlain(sample);
    // Taken before the alteration, since some cases change tableOffset; the table must still be
    // written where it really is.
    const uint32_t at = p.header.tableOffset;
    c.forge(p);
    WritePlain(sample, p, at);
    // Read before opening, to compare afterwards: a refused package must not be repaired,
    // truncated or otherwise written to.
    const std::string forged = ReadFileBytes(sample);
    ScriptedPrompter prompter;
    prompter.Expect(Answer::kYes);
    CPK cpk;
    EXPECT_FALSE(cpk.Open(sample)) << c.name;
    EXPECT_FALSE(cpk.IsOpen()) << c.name;
    // Besides the prompt, the object keeps a text saying what was wrong, and it must still be
    // there after the refusal.
    EXPECT_FALSE(cpk.fault().empty()) << c.name;
    ASSERT_EQ(prompter.prompts().size(), 1u) << c.name;
    EXPECT_NE(prompter.prompts()[0].text.find(c.key), std::string::npos) << c.name << ": " << prompter.prompts()[0].text;
    // Refusing changes nothing.
    EXPECT_EQ(ReadFileBytes(sample), forged) << c.name;
  }
  // The untouched sample opens (the forging itself is sound).
  WriteFileBytes(sample, original);
  CPK cpk;
  ASSERT_TRUE(cpk.Open(sample));
  EXPECT_EQ(ReadItem(&cpk, "d\\b.txt"), "bravo bravo");
}

// A package may keep bytes behind its table (a finished virtual package keeps the table's digest
// there): growing its table must still give a package that opens, with every item in it.
TEST(CPKTest, GrowingATableWithBytesBehindItKeepsThePackageWhole) {
  // Uses a small table so that growth comes after two entries instead of thousands. The end of the
  // table and the end of the package differ here, so growth must not work out one from the other.
  TempDir dir;
  const std::string sample = MakeSample(dir);
  PlainPackage p = ReadPlain(sample);
  const uint32_t at = p.header.tableOffset;
  // Room for one more entry only, and 16 bytes between the table's end and the package's end.
  p.header.capacity = p.header.usedCount + 2;
  // With 6 used entries the capacity becomes 8 and the table takes 320 bytes, so the package ends
  // 336 bytes after the table offset.
  p.table.resize(p.header.capacity);
  p.header.endOffset = p.header.tableOffset + p.header.capacity * kCpkEntrySize + 16;
  WritePlain(sample, p, at);
  {
    std::string bytes = ReadFileBytes(sample);
    // Brings the file to exactly the length the header now claims; Open refuses a package whose
    // end offset lies past the end of the file.
    bytes.resize(p.header.endOffset, '\x5A');
    WriteFileBytes(sample, bytes);
  }
  {
    CPK cpk;
    ASSERT_TRUE(cpk.Open(sample));
    // The folder brings the used entries to 7. The item would take the last of the 8, so the table
    // has to grow first.
    AddStored(&cpk, "f\\new1.txt", "one");  // a folder and an item: the table grows
    AddStored(&cpk, "f\\new2.txt", "two");
    // p still holds the small capacity written above, so this proves that growth really happened
    // and the reads below test its result.
    EXPECT_GT(cpk.header().capacity, p.header.capacity);
    ASSERT_TRUE(cpk.Close());
  }
  CPK cpk;
  ASSERT_TRUE(cpk.Open(sample)) << cpk.fault();
  EXPECT_EQ(ReadItem(&cpk, "d\\b.txt"), "bravo bravo");
  EXPECT_EQ(ReadItem(&cpk, "e\\c.txt"), "charlie");
  EXPECT_EQ(ReadItem(&cpk, "f\\new1.txt"), "one");
  EXPECT_EQ(ReadItem(&cpk, "f\\new2.txt"), "two");
}

// Open accepts these packages, because sizes and positions are consistent; what is wrong shows
// only when the name is read. Both ways to a name, GetFullPath and OpenFP, must then refuse.
TEST(CPKHostileTest, NameTailsThatCannotBeReadAreRefused) {
  TempDir dir;
  const std::string path = dir.Path("tails.cpk");
  {
    CPK cpk;
    ASSERT_TRUE(cpk.Create(path));
    AddStored(&cpk, "big", std::string(1000, 'q'));
  }
  const std::string original = ReadFileBytes(path);
  // The record stays within its span (1000 + 61 bytes); only the split between data and tail moves.
  struct Case {
    // 600 + 461 fills the 1061 bytes exactly. With 500 and 100 the supposed tail covers bytes 500
    // to 599, which are all 'q', so the search for the end of the name finds no zero.
    uint32_t storedSize, tailSize;
    const char* key;
  } cases[] = {
      {600, 461, "TooLongFileName"},   // longer than a name tail can be
      {500, 100, "UnknowCPKFormat"},   // no terminating zero in the tail
  };
  for (const Case& c : cases) {
    WriteFileBytes(path, original);
    PlainPackage p = ReadPlain(path);
    CPKEntry& e = p.table[IndexOf(p, "big")];
    // Both sizes change together, since a stored item whose fullSize is larger than its storedSize
    // would already be refused by Open.
    e.storedSize = e.fullSize = c.storedSize;
    e.tailSize = c.tailSize;
    WritePlain(path, p);
    CPK cpk;
    // Opened before the prompter is set up: this step has to pass without any prompt.
    ASSERT_TRUE(cpk.Open(path));
    ScriptedPrompter prompter;
    // Two calls follow that may each ask, so any number of prompts is answered with yes and only
    // the first is examined.
    prompter.SetDefault(Answer::kYes);
    std::string full;
    EXPECT_FALSE(cpk.GetFullPath(PathKey("big"), &full));
    EXPECT_EQ(cpk.OpenFP(cpk.FindIndex(PathKey("big")), 0, false), nullptr);
    ASSERT_GE(prompter.prompts().size(), 1u);
    EXPECT_NE(prompter.prompts()[0].text.find(c.key), std::string::npos) << prompter.prompts()[0].text;
  }
}

}  // namespace
