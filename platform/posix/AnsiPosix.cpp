/*
 * Returns valid UTF-8 unchanged and otherwise maps each byte to the code point of the same number,
 * so E9 becomes C3 A9.
 */
#include "platform/Text.h"

namespace platform {

std::string AnsiToUtf8(const std::string& ansi) {
  if (IsValidUtf8(ansi)) return ansi;
  std::string out;
  for (unsigned char c : ansi) {
    if (c < 0x80) out += static_cast<char>(c);
    else { out += static_cast<char>(0xC0 | (c >> 6)); out += static_cast<char>(0x80 | (c & 0x3F)); }
  }
  return out;
}

std::string Utf8ToAnsi(const std::string& utf8) { return utf8; }

}  // namespace platform
