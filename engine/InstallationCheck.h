// Checks an installation and mends what it can: every game package (header, table and each
// record against the digest in its own trailer) and every plain file of the installed version's
// release manifest (its digest and size). Plain files that are damaged or missing are fetched
// again from the release tree the manifest names, each checked against the manifest before it is
// used, and written through the launcher's own patch application (a patch package made of them,
// merged through the package journal), so that a repair never leaves an installation worse than
// it found it.
//
// Damaged records of a package are fetched again from the package server the settings name
// (VPackageUrl, VPackagePort; VPackageVersion ends with the game version the server holds, which
// must be the installed one), through the streaming reader, each record checked against its own
// digest before it is used, and go into the same repair patch under their item paths in the
// package. A package whose header or table is broken cannot be mended record by record.
//
// The manifest is "manifest/<installed version>.txt" beside the patch information document.
// Without one, plain files are reported as unchecked.
//
// Runs on the caller's thread; the engine must be connected (Process::Connect) and not running
// an update.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/Process.h"
#include "engine/ReleaseManifest.h"

namespace engine {

struct CheckLine {
  bool sound = false;  // false: something is wrong (or unchecked)
  std::string text;    // names the file concerned, in the platform's form
};

struct CheckReport {
  std::vector<CheckLine> lines;
  size_t packagesChecked = 0;
  size_t packagesDamaged = 0;  // damaged or missing
  size_t filesChecked = 0;
  size_t filesDamaged = 0;     // damaged or missing plain files
  size_t filesUnchecked = 0;   // plain files no manifest speaks for
  size_t filesRepaired = 0;
  size_t packagesRepaired = 0;  // damaged packages found sound after their records were mended
  size_t recordsRepaired = 0;
  bool manifestFound = false;

  // Nothing damaged, missing or unchecked is left.
  bool Sound() const;
  std::string Summary(bool repair) const;
};

class InstallationCheck {
 public:
  explicit InstallationCheck(Process* process);

  // Checks everything. False only when the check itself could not run (*error says why).
  bool Verify(CheckReport* report, std::string* error);
  // Verify, then fetches every damaged or missing plain file again and applies them.
  bool Repair(CheckReport* report, std::string* error);

 private:
  bool LoadManifest(CheckReport* report);
  // With publisher keys in the settings: the manifest's text must carry a good signature
  // (manifestUrl_ + ".sig"). False, with a report line, otherwise.
  bool CheckManifestSignature(const std::string& text, CheckReport* report);
  void CheckPackages(CheckReport* report);
  void CheckFiles(CheckReport* report);
  std::string Disk(const std::string& itemPath) const;
  // Puts the sound copies of the damaged packages' records into the repair patch; the packages
  // that got any, with the item paths they got.
  struct PackageFix {
    std::string package;  // item path of the package, e.g. "data\\model.cpk"
    std::vector<std::string> items;
  };
  void FetchRecords(const std::string& patch, CheckReport* report, std::vector<PackageFix>* fixes);

  Process* process_;
  std::string root_;
  std::string manifestUrl_;
  ReleaseManifest manifest_;
  std::vector<ManifestFile> damaged_;
  std::vector<std::string> damagedPackages_;  // item paths of installed packages with faults
};

}  // namespace engine
