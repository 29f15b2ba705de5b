/*
 * Lower-cases a UTF-8 path by way of UTF-16 with the Windows case rules; an empty conversion
 * returns the path unchanged.
 */
#include <windows.h>

#include "platform/RootCase.h"
#include "platform/Text.h"

namespace platform {

std::string NormalizeRootCase(const std::string& path) {
  std::u16string wide = Utf8ToUtf16(path);
  if (wide.empty()) return path;
  CharLowerBuffW(reinterpret_cast<wchar_t*>(&wide[0]), static_cast<DWORD>(wide.size()));
  return Utf16ToUtf8(wide);
}

}  // namespace platform
