// Resource lists come from the package server. Reads arbitrary bytes as a list, row by row, and
// sorts every row's path to its package: the reader must end and never read past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streaming/ResourceList.h"
#include "streaming/VDPK.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  streaming::ResourceList list;
  list.SetBytes(std::string(reinterpret_cast<const char*>(data), size));
  streaming::VDPK* a = reinterpret_cast<streaming::VDPK*>(1);
  streaming::VDPK* m = reinterpret_cast<streaming::VDPK*>(2);
  streaming::VDPK* s = reinterpret_cast<streaming::VDPK*>(3);
  size_t rows = 0;
  for (auto row = list.NextRow(); !row.empty(); row = list.NextRow()) {
    // Every row moves the position on by at least one character.
    if (++rows > size + 1) std::abort();
    for (const std::string& cell : row) {
      if (cell.empty()) std::abort();  // empty cells do not exist
    }
    streaming::ResourcePackageFor(row[0], a, m, s);
  }
  return 0;
}
