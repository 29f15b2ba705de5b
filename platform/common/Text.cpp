/*
 * Converts between UTF-8 and UTF-16 and offers ASCII case, printf and JSON string helpers.
 * Decoding goes through DecodeOne, which rejects overlong forms, surrogates and values above
 * U+10FFFF; on a rejection the converter asks IllFormedLength how many bytes one U+FFFD replaces.
 * Both functions must therefore keep the same lead-byte and second-byte ranges. Conversions do not
 * fail: ill-formed input becomes U+FFFD.
 */
#include "platform/Text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace platform {

namespace {

// Decodes one code point at s[i]; returns its length, or 0 for an ill-formed sequence (in which
// case *length is the maximal subpart to replace by one U+FFFD).
size_t DecodeOne(const unsigned char* s, size_t n, size_t i, char32_t* out) {
  const unsigned char c = s[i];
  if (c < 0x80) { *out = c; return 1; }
  size_t need;
  char32_t cp;
  // Only the second byte has a narrowed range. After E0 or F0 a low value would be an overlong
  // form, after ED a high one would be a surrogate, and after F4 a high one would pass U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2; cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3; cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (always overlong) and F5 upwards cannot start a
    // sequence.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= n) return 0;
    const unsigned char t = s[i + k];
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (t & 0x3F);
  }
  *out = cp;
  return need + 1;
}

// Length of the maximal subpart of an ill-formed sequence starting at i (at least 1).
size_t IllFormedLength(const unsigned char* s, size_t n, size_t i) {
  const unsigned char c = s[i];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  // Counts the lead byte plus the continuations that still fit. E2 82 41 gives 2, so the 41 is
  // decoded afterwards as "A"; E0 80 gives 1.
  size_t k = 1;
  for (; k <= need && i + k < n; ++k) {
    const unsigned char t = s[i + k];
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) break;
  }
  return k;
}

}  // namespace

bool IsValidUtf8(const char* data, size_t size) {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size;) {
    char32_t cp;
    size_t len = DecodeOne(s, size, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::u16string Utf8ToUtf16(const std::string& utf8) {
  std::u16string out;
  // Enough for any input, since no UTF-8 byte yields more than one UTF-16 unit.
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    char32_t cp;
    size_t len = DecodeOne(s, n, i, &cp);
    if (len == 0) {
      out.push_back(u'\uFFFD');
      i += IllFormedLength(s, n, i);
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      // Splits the 20 bits left into two halves: U+1F600 becomes 0xF600, then D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the end
    // counts as lone.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // lone surrogate
    }
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string CutToUtf16Units(const std::string& utf8, size_t units) {
  std::u16string wide = Utf8ToUtf16(utf8);
  // Text that fits is returned byte for byte, ill-formed sequences included; only a cut goes
  // through the conversion back.
  if (wide.size() <= units) return utf8;
  wide.resize(units);
  // A cut between the halves of a pair leaves a high surrogate, which would turn into U+FFFD. It
  // is dropped, so the result may be one unit shorter than the limit.
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  return Utf16ToUtf8(wide);
}

std::string AsciiLower(std::string s) {
  // Bytes from 0x80 up are left alone, so UTF-8 sequences survive.
  for (char& c : s) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool AsciiEqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string out;
  if (n < 0) { va_end(copy); return out; }
  // n excludes the terminator: 511 characters fit the buffer, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), format, copy);
    out.assign(big.data(), static_cast<size_t>(n));
  }
  va_end(copy);
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // A well-formed UTF-8 sequence is kept; any other byte (text in a single-byte code page)
      // is written as the character of that number, so the line stays valid JSON.
      size_t n = (u & 0xE0) == 0xC0 ? 2 : (u & 0xF0) == 0xE0 ? 3 : (u & 0xF8) == 0xF0 ? 4 : 0;
      bool valid = n != 0 && i + n <= text.size();
      for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (valid) {
        out.append(text, i, n);
        // The loop's own ++i steps over the last byte of the sequence.
        i += n - 1;
      } else {
        out += StringPrintf("\\u%04x", u);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) out += StringPrintf("\\u%04x", u);
        else out += c;
    }
  }
  return out + "\"";
}

}  // namespace platform
