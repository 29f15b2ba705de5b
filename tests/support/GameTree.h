// Game installations for tests: writing packages and folders from a description, and reading an
// installation back item by item, so that a test can compare it with the expected result.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Items of a package or of a whole installation: path (backslashes) -> content. A path ending in
// a backslash is a directory (its content is ignored).
using ItemMap = std::map<std::string, std::string>;

// Writes a new package holding the items (directories on the way are added). compress: items are
// stored LZO1X-1 compressed when that makes them smaller. windowedFrom: stored items of at least
// this many bytes are flagged to be viewed in windows (0: none). Fails the test on error.
void WritePackage(const std::string& path, const ItemMap& items, bool compress = false,
                  uint64_t windowedFrom = 0);

// Writes an installation below root: every item whose path runs through a component ending in
// ".cpk" goes into that package (created when missing, added to otherwise); all others are plain
// files. Folders are created as needed.
void WriteInstallation(const std::string& root, const ItemMap& items, bool compress = false);

// A patch package holds the same tree as an installation: package directories ("data\a.cpk")
// with their items, and plain files.
inline void WritePatch(const std::string& path, const ItemMap& items, bool compress = false,
                       uint64_t windowedFrom = 0) {
  WritePackage(path, items, compress, windowedFrom);
}

// Reads an installation back: every plain file below root (relative path with backslashes) and,
// for every file ending in ".cpk", each live item of the package as "<package path>\<item path>"
// (directories with a trailing backslash). Paths whose first component is in `skip` (compared
// without regard to case, e.g. "launcher") are left out. Fails the test on an unreadable package.
ItemMap ReadInstallation(const std::string& root, const std::vector<std::string>& skip = {});

// The installation after the patches: `base` overlaid with each patch in order, plus the package
// directories that the items need.
ItemMap ExpectedInstallation(const ItemMap& base, const std::vector<ItemMap>& patches);

// Human-readable differences (at most `limit` lines), empty when equal.
std::string DescribeDifferences(const ItemMap& expected, const ItemMap& actual, size_t limit = 20);

}  // namespace testing_support
