/*
 * Builds the two sides of an update scenario, plus its expected outcome, from one UpdateSample.
 * WriteSampleInstallation puts the installed game on disk, SampleServerFiles returns what the
 * server has to serve, and SampleExpected works out the tree that should result from applying the
 * chain. The first two must get the same sample and the same baseUrl, because launcher.ini and
 * patchinfo.ini both carry addresses made from it. Patch i leads from version i to version i + 1
 * of SampleVersions and is published under the number i + 1.
 */
#include "tests/support/UpdateSample.h"

#include <gtest/gtest.h>

#include "package/FileUtil.h"
#include "platform/Env.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

#ifndef LAUNCHER_SOURCE_DIR
#define LAUNCHER_SOURCE_DIR "."
#endif

namespace testing_support {

// The result is one longer than the patch list, so versions[i] and versions[i + 1] are valid for
// each patch i, and back() is valid even without patches. ThreePatchSample gives 1.0, 1.1, 1.2,
// 2.0.
std::vector<std::string> SampleVersions(const UpdateSample& sample) {
  std::vector<std::string> versions{sample.installedGame};
  for (const auto& p : sample.patches) versions.push_back(p.first);
  return versions;
}

std::string Md5Hex(const std::string& bytes) {
  Md5Context ctx;
  uint8_t digest[16];
  Md5Buffer(bytes.data(), bytes.size(), &ctx, digest);
  std::string hex;
  DigestToHex(digest, &hex);
  return hex;
}

std::string SourcePath(const std::string& relative) {
  std::string path = std::string(LAUNCHER_SOURCE_DIR) + "/" + relative;
  // Wine shows the root of the Unix file system as drive Z:, so only an absolute path gets the
  // prefix; one that starts with "." stays relative.
  if (OnWine() && !path.empty() && path[0] == '/') path = "Z:" + path;
  return path;
}

std::string SampleTableXml() { return ReadFileBytes(SourcePath("scripts/demo/launcher_table.xml")); }

// EXPECT, because GoogleTest's fatal assertions cannot be used in a constructor. After a failed
// load the test still runs on.
SampleTable::SampleTable() { EXPECT_TRUE(table()->LoadFromXmlText(SampleTableXml())); }

std::map<std::string, std::string> SampleServerFiles(const UpdateSample& sample, const std::string& baseUrl,
                                                     const std::string& scratchDir) {
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < sample.patches.size(); ++i) {
    // The scratch file is numbered from 0 and the published name from 1. Each package is read back
    // and its scratch file deleted before the next is built.
    const std::string path = platform::JoinPath(scratchDir, "patch" + std::to_string(i) + ".cpk");
    WritePatch(path, sample.patches[i].second, sample.compress);
    files["patches/" + std::to_string(i + 1) + ".cpk"] = ReadFileBytes(path);
    platform::GetEnv()->DeleteFile(path);
  }
  std::vector<std::string> digests;
  for (size_t i = 0; i < sample.patches.size(); ++i) {
    // Taken from the very bytes that will be served, so document and packages agree.
    digests.push_back(Md5Hex(files["patches/" + std::to_string(i + 1) + ".cpk"]));
  }
  files["patchinfo.ini"] = SamplePatchInfo(sample, baseUrl, digests);
  files["serverinfo.xml"] = "<servers><server name=\"Sample\" address=\"127.0.0.1\"/></servers>\r\n";
  if (!sample.newLauncher.empty()) files["launcher/launcher.exe"] = sample.newLauncher;
  return files;
}

std::string SamplePatchInfo(const UpdateSample& sample, const std::string& baseUrl,
                            const std::vector<std::string>& digests) {
  const std::vector<std::string> versions = SampleVersions(sample);
  std::string text = "[version]\r\nlatest_launch=" + sample.latestLauncher + "\r\nlatest_game=" + versions.back() + "\r\n";
  for (size_t i = 0; i < sample.patches.size(); ++i) {
    // For patch 0 of ThreePatchSample this writes section [patch_0] with from=1.0, to=1.1 and an
    // address ending in /patches/1.cpk.
    text += "[patch_" + std::to_string(i) + "]\r\nfrom=" + versions[i] + "\r\nto=" + versions[i + 1] + "\r\nurl=" +
            baseUrl + "/patches/" + std::to_string(i + 1) + ".cpk\r\n";
    // A list shorter than the chain is allowed: patches past its end get no md5 line, just like
    // those with an empty text.
    if (i < digests.size() && !digests[i].empty()) text += "md5=" + digests[i] + "\r\n";
  }
  text += "[advertise]\r\npopad=0\r\n";
  return text;
}

void WriteSampleInstallation(const UpdateSample& sample, const std::string& root, const std::string& baseUrl) {
  // A failed ASSERT returns from this function only. A caller that must not go on without the
  // installation has to check for the failure itself.
  ASSERT_TRUE(platform::MakeDirectories(platform::JoinPath(root, "launcher")));
  WriteInstallation(root, sample.base, sample.compress);
  // extraSettings lands before the [Config] heading, so its lines count as Launcher settings. It
  // must end with a line break, or the heading is glued to its last line.
  std::string settings = "[Launcher]\r\nPatchInfo=" + baseUrl + "/patchinfo.ini\r\nServerInfo=" + baseUrl +
                         "/serverinfo.xml\r\nNewLauncher=" + baseUrl + "/launcher/launcher.exe\r\nURL=" + baseUrl +
                         "/news.html\r\nManualURL=" + baseUrl + "/manual.html\r\nGameExe=bin\\game.exe\r\n"
                         "GameConfig=config\\ClientCfg.xml\r\nLocalLauncher=" + sample.installedLauncher +
                         "\r\nLocalGame=" + sample.installedGame + "\r\n" + sample.extraSettings +
                         "[Config]\r\nDistribution=sample\r\n";
  WriteFileBytes(platform::JoinPath(root, "launcher\\launcher.ini"), settings);
  WriteFileBytes(platform::JoinPath(root, "launcher\\launcher_table.xml"), SampleTableXml());
  if (sample.gameConfig) {
    ASSERT_TRUE(platform::MakeDirectories(platform::JoinPath(root, "config")));
    WriteFileBytes(platform::JoinPath(root, "config\\ClientCfg.xml"), "<root><item name=\"Windowed\" value=\"1\"/></root>");
  }
}

ItemMap SampleExpected(const UpdateSample& sample) {
  std::vector<ItemMap> patches;
  for (const auto& p : sample.patches) patches.push_back(p.second);
  ItemMap base = sample.base;
  // Must stay the same text as WriteSampleInstallation writes. It replaces a config item of the
  // base, as the file on disk does.
  if (sample.gameConfig) base["config\\ClientCfg.xml"] = "<root><item name=\"Windowed\" value=\"1\"/></root>";
  return ExpectedInstallation(base, patches);
}

// The seed starts at a fixed number and moves on with each item, so equal arguments give equal
// samples.
UpdateSample ThreePatchSample(size_t itemsPerPatch) {
  UpdateSample s;
  uint32_t seed = 1000;
  s.base["bin\\game.exe"] = RandomBytes(4096, seed++);
  s.base["bin\\core.dll"] = RandomBytes(2048, seed++);
  for (size_t i = 0; i < 3 * itemsPerPatch; ++i) {
    s.base["data\\model.cpk\\mesh\\m" + std::to_string(i) + ".bin"] = RandomBytes(200 + 31 * i, seed++);
  }
  s.base["data\\system.cpk\\cfg\\game.ini"] = "[game]\r\nlevel=1\r\n";
  const char* versions[] = {"1.1", "1.2", "2.0"};
  for (int p = 0; p < 3; ++p) {
    ItemMap items;
    // Replaced and new package items, a new package, replaced and new plain files.
    for (size_t i = 0; i < itemsPerPatch; ++i) {
      // Each patch starts half a patch further on. With 30 items the patches cover m0 to m29, m15
      // to m44 and m30 to m59, so some items are replaced twice and m60 to m89 keep their base
      // content.
      const size_t k = p * itemsPerPatch / 2 + i;
      items["data\\model.cpk\\mesh\\m" + std::to_string(k) + ".bin"] = RandomBytes(150 + 47 * i + p, seed++);
    }
    items["data\\model.cpk\\v" + std::to_string(p) + "\\new.bin"] = RandomBytes(3000 + p, seed++);
    items["data\\map\\town" + std::to_string(p) + ".cpk\\terrain\\h.bin"] = RandomBytes(5000, seed++);
    // The base has level 1 and the patches set 2, 3 and 4, so the value tells how far the chain
    // got.
    items["data\\system.cpk\\cfg\\game.ini"] = "[game]\r\nlevel=" + std::to_string(p + 2) + "\r\n";
    items["bin\\core.dll"] = RandomBytes(2048 + 100 * p, seed++);
    items["bin\\plugins\\p" + std::to_string(p) + ".dll"] = RandomBytes(700, seed++);
    s.patches.emplace_back(versions[p], items);
  }
  return s;
}

}  // namespace testing_support
