/*
 * Builds the speed text from a format supplied at run time and checks that an address is http or
 * https with a host. SpeedText lets FloatConversions vet and cut the format first, because
 * snprintf has undefined behaviour when a conversion does not match its argument. A rejected
 * format is shown as plain text with the numbers appended.
 */
#include "shell/WindowTexts.h"

#include <cstdio>
#include <vector>

#include "platform/Text.h"

namespace shell {

namespace {

// Splits `format` into literal text and the conversions; false unless every conversion is a
// floating-point one (or "%%") and there are exactly `count` of them.
bool FloatConversions(const std::string& format, size_t count, std::vector<std::string>* pieces) {
  // Pieces alternate, starting and ending with a literal that may be empty: "%.1f of %.0f%%" gives
  // "", "%.1f", " of ", "%.0f", "%".
  std::string literal;
  size_t found = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      literal += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::string("-+ #0").find(format[j]) != std::string::npos) ++j;
    // A third digit stops the scan and fails the letter test, so "%100f" is rejected.
    size_t digits = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9' && digits < 2) ++j, ++digits;
    if (j < format.size() && format[j] == '.') {
      ++j;
      digits = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9' && digits < 2) ++j, ++digits;
    }
    // Also rejects "*" and length modifiers, so each accepted conversion takes exactly one double.
    // The pieces may be half filled by then.
    if (j >= format.size() || std::string("feEgG").find(format[j]) == std::string::npos) return false;
    pieces->push_back(literal);
    literal.clear();
    pieces->push_back(format.substr(i, j - i + 1));
    ++found;
    i = j;
  }
  pieces->push_back(literal);
  return found == count;
}

}  // namespace

std::string SpeedText(const std::string& format, uint32_t bytesPerSecond, int32_t remainingKiB) {
  const double values[2] = {bytesPerSecond / 1024.0, remainingKiB / 1024.0};
  std::vector<std::string> pieces;
  if (FloatConversions(format, 2, &pieces)) {
    std::string text;
    size_t next = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i % 2 == 0) {
        text += pieces[i];
      } else {
        char buffer[64];
        // The checked count of 2 keeps next inside values; longer output is cut to 63 characters.
        std::snprintf(buffer, sizeof buffer, pieces[i].c_str(), values[next++]);
        text += buffer;
      }
    }
    return text;
  }
  std::string plain;
  for (size_t i = 0; i < format.size(); ++i) {
    plain += format[i];
    // "100%% done" becomes "100% done".
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') ++i;
  }
  return plain + platform::StringPrintf(": %.1f %.1f", values[0], values[1]);
}

bool IsWebAddress(const std::string& address) {
  for (char c : address) {
    // The cast lets bytes from 0x80 up pass.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  }
  const std::string lower = platform::AsciiLower(address);
  size_t hostStart;
  if (lower.compare(0, 7, "http://") == 0) {
    hostStart = 7;
  } else if (lower.compare(0, 8, "https://") == 0) {
    hostStart = 8;
  } else {
    return false;
  }
  // Ending at the path, query or fragment keeps a later '@' from passing as user information.
  const size_t hostEnd = address.find_first_of("/?#", hostStart);
  const std::string authority = address.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  // A host must remain once user information and port are taken away.
  const size_t at = authority.rfind('@');
  std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  // Bracketed IPv6 hosts contain colons, so they are handled before the port is cut.
  if (!host.empty() && host[0] == '[') return host.find(']') != std::string::npos && host.size() > 2;
  const size_t colon = host.find(':');
  if (colon != std::string::npos) host = host.substr(0, colon);
  return !host.empty();
}

}  // namespace shell
