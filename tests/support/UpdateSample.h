// A sample installation and the update server files that bring it up to date: a chain of patches
// made from item lists, the patch information document with their digests, the server list and,
// when wanted, a newer launcher. Used by the engine's tests (served by FaultHttpServer) and the
// end-to-end tests (served by nginx).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/GameTree.h"
#include "tests/support/TestSupport.h"

namespace testing_support {

struct UpdateSample {
  ItemMap base;                                       // the installed game
  std::string installedGame = "1.0";
  std::vector<std::pair<std::string, ItemMap>> patches;  // target version and items, in chain order
  bool compress = true;                               // LZO1X-1 items where that is smaller
  std::string installedLauncher = "L1";
  std::string latestLauncher = "L1";
  std::string newLauncher;        // bytes of the published launcher ("launcher/launcher.exe"), if any
  std::string extraSettings;      // further "key=value" lines for the Launcher section
  bool gameConfig = true;         // the installation has config\ClientCfg.xml
};

// The game versions along the chain: installedGame, then each patch's target.
std::vector<std::string> SampleVersions(const UpdateSample& sample);

// The files of the update server by path under its root: "patchinfo.ini", "patches/<n>.cpk",
// "serverinfo.xml" and "launcher/launcher.exe" (when newLauncher is set). Addresses in the
// document start with baseUrl ("http://127.0.0.1:PORT"). The packages are built in scratchDir.
std::map<std::string, std::string> SampleServerFiles(const UpdateSample& sample, const std::string& baseUrl,
                                                     const std::string& scratchDir);

// The patch information document for those files; digests[i] replaces the digest of patch i when
// given (an empty text means no check).
std::string SamplePatchInfo(const UpdateSample& sample, const std::string& baseUrl,
                            const std::vector<std::string>& digests);

// Writes the installation under root: the base items, launcher\launcher.ini pointing at baseUrl,
// the sample string table launcher\launcher_table.xml and (with gameConfig) config\ClientCfg.xml.
void WriteSampleInstallation(const UpdateSample& sample, const std::string& root, const std::string& baseUrl);

// The installation the chain must produce (plain files and package items; launcher\ left out).
ItemMap SampleExpected(const UpdateSample& sample);

// The sample string table (scripts/demo/launcher_table.xml of the source tree).
std::string SampleTableXml();
// The sample string table installed for the lifetime of the object, as start-up installs it.
class SampleTable : public ScopedTable {
 public:
  SampleTable();
};
// The path of a file of the source tree as this program reaches it (drive Z: under Wine).
std::string SourcePath(const std::string& relative);
// MD5 of bytes as 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::string& bytes);
// A three-patch sample with packages, new packages and plain files, small enough for unit tests.
UpdateSample ThreePatchSample(size_t itemsPerPatch = 30);

}  // namespace testing_support
