// The publisher's tool cpktool: publishing a release on an update server's tree, applying a patch
// with the launcher's own patch application, and the command line (the program is a thin shell
// around it). The package operations themselves are in package/PackageOps. The functions run in
// the calling process so that tests on every target can call them directly; like the
// operations, they report failure as false with a one-line message in *error.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "package/PackageOps.h"

namespace cpktool {

using packageops::Options;

struct PublishOptions {
  std::string baseUrl;          // where the output folder is served ("http://host/game")
  std::string launcherVersion;  // latest_launch; empty: kept from an existing document
  bool serverTree = false;      // also the package server's tree under OUTDIR\stream
  std::string signingKey;       // secret key file: sign patchinfo.ini and the manifest (empty: unsigned)
  uint64_t counter = 0;         // release counter of the signatures (0: counted up by SignFile)
  uint64_t expires = 0;         // expiry of the signatures, seconds since 1970 UTC (0: the default)
};

struct PublishReport {
  std::vector<std::string> lines;  // what was written, one line each
};

// Publishes release folder newDir (its folder name is its version) on an update server's tree
// under outDir: a patch from each release in oldDirs (named by their folder names too) to newDir,
// "patches\<from>-<to>.cpk" with its digest beside it (".md5"); "patchinfo.ini" with those
// patches added to the chain already there (sections from another version are kept), latest_game
// the new version; the release manifest "manifest\<version>.txt" and the release's plain files
// under "release\<version>\"; with serverTree the package server's tree under "stream\".
bool PublishRelease(const std::vector<std::string>& oldDirs, const std::string& newDir, const std::string& outDir,
                    const PublishOptions& publish, const Options& options, PublishReport* report,
                    std::string* error);

// Applies a patch package to the installation (or release folder) dir with the launcher's own
// patch application: package items merged through the package journal, plain files replaced
// whole. The journal is dir\launcher\patch.journal when dir has a launcher folder (the launcher
// then finishes an interrupted change itself), else beside the patch.
bool ApplyPatch(const std::string& patch, const std::string& dir, const Options& options, std::string* error);

// The command line of cpktool (args without the program name). Writes results to out and errors
// (one line each) to err; progress goes to err when terminal is true. Returns the exit status:
// 0 success, 1 failure, 2 usage error.
int RunCommandLine(const std::vector<std::string>& args, FILE* out, FILE* err, bool terminal);

// Installs English texts for the package store's prompt keys as the process's string table when
// none is installed (programs without the launcher's table).
void InstallToolTexts();

}  // namespace cpktool
