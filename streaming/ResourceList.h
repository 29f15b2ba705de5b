// The resource lists of the streaming installation: UTF-16LE CSV items inside the system package,
// read through a virtual package's item interface (so that a list not yet present is fetched
// first). "data\\reslist\\maplist.csv" names the maps in fetch order; "data\\reslist\\<map>.csv"
// names the items of the base packages that a map needs.
#pragma once

#include <string>
#include <vector>

namespace streaming {

class VDPK;

class ResourceList {
 public:
  // Reads the list item at path of package. False (after "CSV file open failed,%s\r\n") when the
  // item is missing, holds only its byte-order mark, or cannot be read.
  bool Open(VDPK* package, const std::string& path);
  // The cells (UTF-8) of the next row; empty at the end. Lines end with CR LF; cells are split at
  // "," and empty cells do not exist. The position moves by the line's length plus one from where
  // the row began, so lines must not be empty.
  std::vector<std::string> NextRow();

  // For tests and fuzzing: the list from the item's bytes (the first two are skipped unread).
  void SetBytes(const std::string& bytes);

 private:
  std::u16string text_;  // the characters after the first two bytes, then one zero character
  size_t length_ = 0;
  size_t position_ = 0;
};

// The base package an item path belongs to by its leading directory (letter case ignored, only
// the prefix compared): data\animation, data\model, or one of the system package's directories;
// null for anything else.
VDPK* ResourcePackageFor(const std::string& path, VDPK* animation, VDPK* model, VDPK* system);

}  // namespace streaming
