// The release manifest: what a published game version consists of, so that an installation can
// be checked against it and its plain files fetched again. cpktool publish writes one per version
// beside the patch information document ("manifest/<version>.txt"); the console launcher reads
// the one of its installed version.
//
// Text, one record per line (LF or CR LF):
//   launcher-release-manifest 1
//   version <version text>
//   files <address of the release's plain files, absolute or relative to the manifest's own>
//   file <md5, 32 lower-case hex digits> <size in bytes> <item path, backslash-separated>
//   package <item path of a package>
// The launcher's own folder ("launcher\") is not part of a release.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct ManifestFile {
  std::string path;  // item path relative to the game root, backslash-separated
  std::string md5;   // 32 lower-case hexadecimal digits
  uint64_t size = 0;
};

struct ReleaseManifest {
  std::string version;
  std::string filesUrl;
  std::vector<ManifestFile> files;
  std::vector<std::string> packages;
};

std::string FormatManifest(const ReleaseManifest& manifest);
// Parses manifest text from a server: every path must pass IsSafeItemPath and lie outside the
// launcher's own folder, every digest and size must be well formed. False with *error (naming the
// line) otherwise.
bool ParseManifest(const std::string& text, ReleaseManifest* manifest, std::string* error);
// The address of `relative` seen from the document at `base` (an http:// address): an absolute
// address stays as it is, one starting with "/" replaces the path, anything else replaces the
// last segment of base's path.
std::string ResolveAddress(const std::string& base, const std::string& relative);
// The address of a release file: filesUrl (resolved against the manifest's address) joined with
// the item path, backslashes as slashes and every byte outside the unreserved set %-escaped.
std::string ReleaseFileAddress(const std::string& manifestUrl, const ReleaseManifest& manifest,
                               const std::string& itemPath);
// Whether the item path belongs to the launcher's own folder (not part of a release).
bool InLauncherFolder(const std::string& itemPath);

}  // namespace engine
