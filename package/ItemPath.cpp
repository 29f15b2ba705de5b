#include "package/ItemPath.h"

#include <cstring>

#include "platform/Text.h"

namespace engine {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Windows resolves these names to devices in every folder, also with an extension ("nul.txt")
// and with blanks or dots before the extension.
bool IsDeviceName(const std::string& component) {
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
  base = platform::AsciiLower(base);
  static const char* const kFixed[] = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
  for (const char* name : kFixed) {
    if (base == name) return true;
  }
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

// The shape Windows gives the short name of a long one: up to eight characters before the first
// dot, ending in "~" and at least one digit, and at most three after it. Such a name may be
// another file's second name, so it would let a path reach a file the checks never saw.
bool IsShortNameForm(const std::string& component) {
  const size_t dot = component.find('.');
  const std::string base = component.substr(0, dot);
  if (dot != std::string::npos && component.size() - dot - 1 > 3) return false;
  if (base.size() > 8) return false;
  const size_t tilde = base.rfind('~');
  if (tilde == std::string::npos || tilde == 0 || tilde + 1 == base.size()) return false;
  for (size_t i = tilde + 1; i < base.size(); ++i) {
    if (base[i] < '0' || base[i] > '9') return false;
  }
  return true;
}

bool Refuse(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return false;
}

}  // namespace

bool IsSafeFileName(const std::string& name, std::string* reason) {
  if (name.empty()) return Refuse(reason, "empty name");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return Refuse(reason, "control character in name");
    if (c == ':') return Refuse(reason, "drive letter or stream name (colon) in name");
    if (std::strchr("<>\"|?*\\/", static_cast<char>(c)) != nullptr) {
      return Refuse(reason, "character not allowed in a Windows name");
    }
  }
  if (name.find_first_not_of(". ") == std::string::npos) {
    return Refuse(reason, "name \"" + name + "\" leaves its folder");
  }
  if (name.back() == '.' || name.back() == ' ') {
    return Refuse(reason, "name \"" + name + "\" ends in a dot or a space, which Windows drops");
  }
  if (IsDeviceName(name)) return Refuse(reason, "device name \"" + name + "\"");
  if (IsShortNameForm(name)) return Refuse(reason, "name \"" + name + "\" has the form of a Windows short name");
  return true;
}

bool IsSafeItemPath(const std::string& path, std::string* reason) {
  if (path.empty()) return Refuse(reason, "empty path");
  if (IsSeparator(path[0])) return Refuse(reason, "absolute path");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string component = path.substr(start, end - start);
    if (component.empty()) return Refuse(reason, "empty path component");
    std::string why;
    if (!IsSafeFileName(component, &why)) return Refuse(reason, "path component: " + why);
    start = end + 1;
  }
  return true;
}

bool NamesLauncherStateFile(const std::string& path) {
  std::string lower = platform::AsciiLower(path);
  for (char& c : lower) {
    if (c == '/') c = '\\';
  }
  if (lower == "launcher\\launcher.ini") return true;
  // The journal is written beside its place first ("patch.journal.tmp") and set aside there when
  // it cannot be trusted: those names belong to it as well.
  const std::string journal = "launcher\\patch.journal";
  return lower.compare(0, journal.size(), journal) == 0 && (lower.size() == journal.size() || lower[journal.size()] == '.');
}

}  // namespace engine
