// Downloaded launcher programs are checked for data beside their signature before anything else
// looks at them. Runs the layout check over arbitrary bytes held in memory; an accepted image must
// start like a program image and must be refused again once one byte is added after it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/CodeSignature.h"
#include "tests/support/MemoryFile.h"

using testing_support::MemoryFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  MemoryFile file(bytes);
  std::string why;
  if (platform::SignatureIsLastInImage(&file, &why)) {
    if (size < 64 || data[0] != 'M' || data[1] != 'Z') __builtin_trap();
    MemoryFile longer(bytes + "\x01");
    if (platform::SignatureIsLastInImage(&longer, &why)) __builtin_trap();
  } else if (why.empty()) {
    __builtin_trap();
  }
  return 0;
}
