/*
 * Tests the text form of a release manifest and the addresses derived from it. A manifest is
 * formatted and parsed back, then malformed texts are tried, each of which must fail with a
 * message that tells the cause. The last test follows the chain of addresses: the manifest is
 * resolved against the patch document, and each release file against the manifest.
 */
#include "engine/ReleaseManifest.h"

#include <gtest/gtest.h>

namespace {

const char kHead[] = "launcher-release-manifest 1\n";
const char kDigest[] = "0123456789abcdef0123456789abcdef";

TEST(ReleaseManifestTest, FormatAndParseRoundTrip) {
  engine::ReleaseManifest m;
  m.version = "2.0 final";
  m.filesUrl = "../release/2.0 final/";
  m.files.push_back({"bin\\game.exe", kDigest, 4096});
  // The path is the last field of a record, so it may contain blanks. A size of 0 is valid.
  m.files.push_back({"read me.txt", kDigest, 0});
  m.packages.push_back("data\\model.cpk");
  engine::ReleaseManifest back;
  std::string error;
  ASSERT_TRUE(engine::ParseManifest(engine::FormatManifest(m), &back, &error)) << error;
  EXPECT_EQ(back.version, m.version);
  EXPECT_EQ(back.filesUrl, m.filesUrl);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[1].path, "read me.txt");
  EXPECT_EQ(back.files[0].size, 4096u);
  EXPECT_EQ(back.packages, m.packages);
  // CR LF line ends read the same.
  std::string crlf;
  for (char c : engine::FormatManifest(m)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_TRUE(engine::ParseManifest(crlf, &back, &error)) << error;
  EXPECT_EQ(back.files[0].path, "bin\\game.exe");
}

TEST(ReleaseManifestTest, RefusesWhatCouldNameAnythingElse) {
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "not a release manifest"},
      {"something else\n", "not a release manifest"},
      {std::string(kHead) + "file " + kDigest + " 3 ..\\outside.dll\n", "line 2"},
      {std::string(kHead) + "file " + kDigest + " 3 C:\\windows\\x.dll\n", "line 2"},
      {std::string(kHead) + "package launcher\\launcher.ini\n", "launcher's own folder"},
      {std::string(kHead) + "file 0123 3 a.txt\n", "not a digest"},
      {std::string(kHead) + "file " + std::string(kDigest).substr(0, 31) + "G 3 a.txt\n", "not a digest"},
      {std::string(kHead) + "file " + kDigest + " -3 a.txt\n", "not a size"},
      {std::string(kHead) + "file " + kDigest + " 99999999999999999999 a.txt\n", "not a size"},
      {std::string(kHead) + "delete a.txt\n", "unknown record"},
  };
  for (const auto& c : cases) {
    engine::ReleaseManifest m;
    std::string error;
    EXPECT_FALSE(engine::ParseManifest(c.text, &m, &error)) << c.text;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

TEST(ReleaseManifestTest, AddressesOfTheManifestAndItsFiles) {
  // A relative name replaces the last component of the base and its query; a leading slash keeps
  // only the host; a full address replaces everything.
  EXPECT_EQ(engine::ResolveAddress("http://h:8/game/patchinfo.ini", "manifest/1.0.txt"), "http://h:8/game/manifest/1.0.txt");
  EXPECT_EQ(engine::ResolveAddress("http://h/game/patchinfo.ini?x=1", "m.txt"), "http://h/game/m.txt");
  EXPECT_EQ(engine::ResolveAddress("http://h/game/patchinfo.ini", "/other/m.txt"), "http://h/other/m.txt");
  EXPECT_EQ(engine::ResolveAddress("http://h", "m.txt"), "http://h/m.txt");
  EXPECT_EQ(engine::ResolveAddress("http://h/a", "http://mirror/m.txt"), "http://mirror/m.txt");
  engine::ReleaseManifest m;
  m.filesUrl = "../release/1.0/";
  // From /game/manifest/ the ".." leads to /game/. Backslashes become slashes, and "#" is escaped
  // because it would otherwise start a fragment.
  EXPECT_EQ(engine::ReleaseFileAddress("http://h/game/manifest/1.0.txt", m, "bin\\read me#1.txt"),
            "http://h/game/release/1.0/bin/read%20me%231.txt");
}

}  // namespace
