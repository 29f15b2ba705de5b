/*
 * Runs the serve-tree command on small releases and checks what it writes, from the raw bytes up
 * to reading it back as a client would. The helper builds packages from in-memory files, the
 * command turns the release into a versioned tree, and the test then checks digests, header, table
 * and entries by hand. Afterwards it serves the system package from that output and opens the
 * generated map lists through the streaming classes. A second test covers exit codes and how the
 * command is recognised.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "package/FileUtil.h"
#include "package/PackageCipher.h"
#include "streaming/ResourceList.h"
#include "tests/streaming/StreamingFixture.h"
#include "tools/cpktool/ServerTreeCommand.h"

using testing_support::RandomBytes;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

namespace {

// Returns the 16 raw digest bytes, not hex text, so the result can be compared directly with a
// slice of a package.
std::string Md5Of(const std::string& bytes) {
  Md5Context ctx;
  uint8_t digest[16];
  Md5Buffer(bytes.data(), bytes.size(), &ctx, digest);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

// Writes the files under the tree folder, then packs that folder into the target. The target and
// each file path need a separator, since the part before the last one is created as a folder. A
// failing ASSERT here leaves only this helper, and the calling test goes on.
void MakePackage(const std::string& target, const std::string& tree, const std::map<std::string, std::string>& files) {
  for (const auto& f : files) {
    const std::string path = platform::JoinPath(tree, f.first);
    platform::MakeDirectories(path.substr(0, path.find_last_of("\\/")));
    WriteFileBytes(path, f.second);
  }
  platform::MakeDirectories(target.substr(0, target.find_last_of("\\/")));
  std::string error;
  ASSERT_TRUE(packageops::CreatePackage(target, tree, packageops::Options(), &error)) << error;
}

class ServeTreeTest : public streaming_test::StreamingFixture {};

}  // namespace

TEST_F(ServeTreeTest, TheCommandWritesServedPackagesBundlesAndLists) {
  const std::string release = dir_.Path("release");
  MakePackage(release + "/data/system.cpk", dir_.Path("t/system"), {{"data/ui/a.dds", RandomBytes(3000, 1)}});
  MakePackage(release + "/data/model.cpk", dir_.Path("t/model"), {{"data/model/m.bin", RandomBytes(9000, 2)}});
  // s02 is packed before s01, so the map list's order below comes from the names and not from the
  // order of creation.
  MakePackage(release + "/data/map/s02.cpk", dir_.Path("t/s02"), {{"data/map/s02/t.bin", RandomBytes(500, 3)}});
  MakePackage(release + "/data/map/s01.cpk", dir_.Path("t/s01"), {{"data/map/s01/t.bin", RandomBytes(500, 4)}});
  WriteFileBytes(release + "/game.exe", "MZ game");
  const std::string out = dir_.Path("out");
  FILE* sink = std::tmpfile();
  ASSERT_EQ(0, cpktool::RunServeCommand({"serve-tree", release, out, "--version", "2.1"}, sink, sink));
  std::fclose(sink);

  for (const char* p : {"2.1/data/system.cpk", "2.1/data/model.cpk", "2.1/data/map/s01.cpk", "2.1/data/map/s02.cpk",
                        "client/cpkTables.tb", "client/client.cpk"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(platform::PathKind::kFile, platform::GetEnv()->GetPathKind(platform::JoinPath(out, p)));
  }
  // Digest files hold the digest alone.
  Md5Context ctx;
  uint8_t digest[16];
  std::string hex;
  ASSERT_TRUE(Md5File(out + "/client/cpkTables.tb", &ctx, digest));
  DigestToHex(digest, &hex);
  EXPECT_EQ(hex, ReadFileBytes(out + "/client/cpkTables.tb.md5"));

  // A served package: header digest at 128, the table's digest behind it, every entry absent.
  const std::string served = ReadFileBytes(out + "/2.1/data/model.cpk");
  // The digest covers the header as it is stored, still enciphered, so it is checked before the
  // header is deciphered.
  EXPECT_EQ(Md5Of(served.substr(0, 128)), served.substr(128, 16));
  uint8_t raw[128];
  std::memcpy(raw, served.data(), 128);
  PackageCipher cipher;
  cipher.Decipher(raw, 128, raw, 128);
  CPKHeader h;
  LoadCPKHeader(raw, &h);
  // The end offset in the header must equal the file's length, so a served package has nothing
  // after what its header describes.
  ASSERT_EQ(served.size(), h.endOffset);
  // The table spans the full capacity at 40 bytes an entry, used or not, and its digest covers all
  // of it.
  const std::string table = served.substr(h.tableOffset, h.capacity * 40u);
  EXPECT_EQ(Md5Of(table), served.substr(h.tableOffset + h.capacity * 40u, 16));
  for (uint32_t i = 0; i < h.usedCount; ++i) {
    uint8_t e[40];
    std::memcpy(e, table.data() + i * 40, 40);
    // Each entry is deciphered on its own, as a separate 40-byte piece.
    cipher.Decipher(e, 40, e, 40);
    CPKEntry entry;
    LoadCPKEntry(e, &entry);
    EXPECT_EQ(0u, entry.presentSize);
    // 144 is the 128-byte header plus its 16-byte digest; no record may start inside them.
    EXPECT_GE(entry.offset, 144u);
  }

  // The made-up lists: the maps by name, each list naming itself.
  const std::string systemBytes = ReadFileBytes(out + "/2.1/data/system.cpk");
  streaming_test::ServeObject(*server_, "/2.1/data/system.cpk", &systemBytes);
  // With this prefix, data\system.cpk is asked for as /2.1/data/system.cpk, the path served above,
  // so it is set before the package is opened.
  streaming::SetVersionPrefix("2.1");
  Connect();
  streaming::VDPK system;
  ASSERT_TRUE(system.Open("data\\system.cpk"));
  streaming::ResourceList list;
  ASSERT_TRUE(list.Open(&system, "data\\reslist\\maplist.csv"));
  EXPECT_EQ((std::vector<std::string>{"s01"}), list.NextRow());
  EXPECT_EQ((std::vector<std::string>{"s02"}), list.NextRow());
  EXPECT_TRUE(list.NextRow().empty());
  // Opening another list on the same object starts again from its first row, although the previous
  // list was read to its end.
  ASSERT_TRUE(list.Open(&system, "data\\reslist\\s02.csv"));
  EXPECT_EQ((std::vector<std::string>{"data\\reslist\\s02.csv"}), list.NextRow());
}

TEST_F(ServeTreeTest, BadArgumentsAndReleasesAreRefused) {
  FILE* sink = std::tmpfile();
  // 2 stands for a command line that cannot be used: a missing argument, an unknown option or a
  // malformed key. 1 stands for a proper command line whose release cannot be served.
  EXPECT_EQ(2, cpktool::RunServeCommand({"serve-tree", "only-one"}, sink, sink));
  EXPECT_EQ(2, cpktool::RunServeCommand({"serve-tree", "a", "b", "--bogus"}, sink, sink));
  EXPECT_EQ(2, cpktool::RunServeCommand({"serve-tree", "a", "b", "--key", "xyz"}, sink, sink));
  EXPECT_EQ(1, cpktool::RunServeCommand({"serve-tree", dir_.Path("missing"), dir_.Path("out")}, sink, sink));
  // Map packages without a system package have nowhere for their lists.
  MakePackage(dir_.Path("r/data/map/s01.cpk"), dir_.Path("t/s01"), {{"data/map/s01/t.bin", "x"}});
  EXPECT_EQ(1, cpktool::RunServeCommand({"serve-tree", dir_.Path("r"), dir_.Path("out")}, sink, sink));
  std::fclose(sink);
  // An option and its value may come before the command word. In the next line create is the
  // command, so serve-tree is just an argument.
  EXPECT_TRUE(cpktool::IsServeCommand({"--key", "0011223344556677", "serve-tree"}));
  EXPECT_FALSE(cpktool::IsServeCommand({"create", "serve-tree"}));
}
