/*
 * Judges an item path from its text alone, without touching the disk: the characters are scanned
 * first, then each component between separators, and the first fault found ends the check with its
 * reason.
 */
#include "engine/ItemPath.h"

#include <cstring>

#include "platform/Text.h"

namespace engine {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Windows resolves these names to devices in every folder, also with an extension ("nul.txt")
// and with blanks or dots before the extension.
bool IsDeviceName(const std::string& component) {
  // Cut at the first dot, not the last: "nul.tar.gz" gives "nul", and "con .txt" gives "con ",
  // trimmed below to "con".
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
  base = platform::AsciiLower(base);
  static const char* const kFixed[] = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
  for (const char* name : kFixed) {
    if (base == name) return true;
  }
  // The exact length lets longer names such as "com10" or "common" pass; a final 0 is refused too.
  if (base.size() == 4 && (base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0) &&
      base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  // COM and LPT with a superscript digit (¹ ² ³ in the Latin-1 and UTF-8 spellings).
  if ((base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0)) {
    const std::string rest = base.substr(3);
    if (rest == "\xB9" || rest == "\xB2" || rest == "\xB3" || rest == "\xC2\xB9" || rest == "\xC2\xB2" ||
        rest == "\xC2\xB3") {
      return true;
    }
  }
  return false;
}

// Returns false so that a caller can record the reason and leave in one statement.
bool Refuse(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return false;
}

}  // namespace

bool IsSafeItemPath(const std::string& path, std::string* reason) {
  if (path.empty()) return Refuse(reason, "empty path");
  if (IsSeparator(path[0])) return Refuse(reason, "absolute path");
  // Unsigned, because as a signed char a byte from 0x80 up would be negative and be refused as a
  // control character.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return Refuse(reason, "control character in path");
    if (c == ':') return Refuse(reason, "drive letter or stream name (colon) in path");
    // strchr also matches the terminating zero, but a zero byte has already been refused above.
    if (std::strchr("<>\"|?*", static_cast<char>(c)) != nullptr) {
      return Refuse(reason, "character not allowed in a Windows name");
    }
  }
  size_t start = 0;
  // The bound includes size() so that a trailing separator yields a last, empty component: "data\"
  // comes round with start 5 and is refused, while "data" ends with start 5 past size 4.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string component = path.substr(start, end - start);
    if (component.empty()) return Refuse(reason, "empty path component");
    if (component.find_first_not_of(". ") == std::string::npos) {
      return Refuse(reason, "path component \"" + component + "\" leaves its folder");
    }
    if (IsDeviceName(component)) return Refuse(reason, "device name \"" + component + "\" in path");
    start = end + 1;
  }
  return true;
}

}  // namespace engine
