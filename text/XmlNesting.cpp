#include "text/XmlNesting.h"

#include <cstring>
#include <vector>

namespace {

constexpr size_t kError = std::string::npos;

class NestingScanner {
 public:
  explicit NestingScanner(const std::string& s) : s_(s) {}

  int Run() {
    // The document: nodes one after another until something that is not markup.
    size_t i = SkipWhiteSpace(0);
    while (At(i)) {
      const Kind kind = Identify(i);
      if (kind == Kind::kNone) break;
      i = ParseNode(kind, i);
      if (i == kError) break;
      i = SkipWhiteSpace(i);
    }
    return deepest_;
  }

 private:
  enum class Kind { kNone, kDeclaration, kComment, kCdata, kUnknown, kElement };

  // The text as the library sees it: a C string, so the end reads as NUL.
  char At(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  static bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }
  static bool IsAlpha(unsigned char c) { return c >= 127 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsAlphaNum(unsigned char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }
  static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

  bool Equal(size_t i, const char* tag, bool ignoreCase) const {
    for (; *tag; ++tag, ++i) {
      const char c = At(i);
      if (!c) return false;
      if (ignoreCase ? Lower(c) != Lower(*tag) : c != *tag) return false;
    }
    return true;
  }

  size_t SkipWhiteSpace(size_t i) const {
    while (At(i)) {
      const auto u0 = static_cast<unsigned char>(At(i)), u1 = static_cast<unsigned char>(At(i + 1)),
                 u2 = static_cast<unsigned char>(At(i + 2));
      // The library skips byte-order marks and the two non-characters U+FFFE and U+FFFF too.
      if (u0 == 0xEF && ((u1 == 0xBB && u2 == 0xBF) || (u1 == 0xBF && (u2 == 0xBE || u2 == 0xBF)))) {
        i += 3;
        continue;
      }
      if (!IsWhiteSpace(At(i))) break;
      ++i;
    }
    return i;
  }

  size_t ReadName(size_t i) const {
    const auto c = static_cast<unsigned char>(At(i));
    if (!c || !(IsAlpha(c) || c == '_')) return kError;
    while (At(i)) {
      const auto d = static_cast<unsigned char>(At(i));
      if (!(IsAlphaNum(d) || d == '_' || d == '-' || d == '.' || d == ':')) break;
      ++i;
    }
    return i;
  }

  static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // Where the library's entity reader continues after the '&' at i, or kError where it fails.
  // A character reference is read back from its ';' to the 'x' or '#', so it may enclose any
  // text (quotes and '<' included) before a run of digits.
  size_t SkipEntity(size_t i) const {
    if (At(i + 1) == '#' && At(i + 2)) {
      const bool hex = At(i + 2) == 'x';
      if (hex && !At(i + 3)) return kError;
      const size_t semicolon = s_.find(';', i + (hex ? 3 : 2));
      if (semicolon == std::string::npos) return kError;
      for (size_t q = semicolon - 1; At(q) != (hex ? 'x' : '#'); --q) {
        if (hex ? !IsHex(At(q)) : !(At(q) >= '0' && At(q) <= '9')) return kError;
      }
      return semicolon + 1;
    }
    static const char* const kNamed[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    for (const char* named : kNamed) {
      if (Equal(i, named, false)) return i + std::strlen(named);
    }
    return i + 1;
  }

  // Past the next end as the library's text reader finds it, stepping over characters and
  // entities; an end at the very end of the input, none at all or a broken entity is an error.
  size_t ReadTextTo(size_t i, const char* end) const {
    while (At(i) && !Equal(i, end, false)) {
      const auto c = static_cast<unsigned char>(At(i));
      if (c == '&') {
        i = SkipEntity(i);
        if (i == kError) return kError;
      } else {
        i += (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
      }
    }
    if (!At(i)) return kError;
    i += std::strlen(end);
    return At(i) ? i : kError;
  }

  Kind Identify(size_t i) const {
    i = SkipWhiteSpace(i);
    if (At(i) != '<') return Kind::kNone;
    if (Equal(i, "<?xml", true)) return Kind::kDeclaration;
    if (Equal(i, "<!--", false)) return Kind::kComment;
    if (Equal(i, "<![CDATA[", false)) return Kind::kCdata;
    if (Equal(i, "<!", false)) return Kind::kUnknown;
    const auto next = static_cast<unsigned char>(At(i + 1));
    if (next && (IsAlpha(next) || next == '_')) return Kind::kElement;
    return Kind::kUnknown;
  }

  size_t ParseNode(Kind kind, size_t i) {
    i = SkipWhiteSpace(i);
    switch (kind) {
      case Kind::kElement: return ParseElement(i);
      case Kind::kComment: {
        const size_t at = s_.find("-->", i + 4);
        return at == std::string::npos ? s_.size() : at + 3;
      }
      case Kind::kCdata: {
        const size_t at = s_.find("]]>", i + 9);  // CDATA is read without entities
        return (at == std::string::npos || !At(at + 3)) ? kError : at + 3;
      }
      case Kind::kUnknown: {
        const size_t at = s_.find('>', i + 1);
        return at == std::string::npos ? s_.size() : at + 1;
      }
      case Kind::kDeclaration: return ParseDeclaration(i + 5);
      case Kind::kNone: break;
    }
    return kError;
  }

  size_t ParseDeclaration(size_t i) const {
    while (At(i)) {
      if (At(i) == '>') return i + 1;
      i = SkipWhiteSpace(i);
      if (!At(i)) break;
      if (Equal(i, "version", true) || Equal(i, "encoding", true) || Equal(i, "standalone", true)) {
        i = ParseAttribute(i);
        if (i == kError) return kError;
      } else {
        while (At(i) && At(i) != '>' && !IsWhiteSpace(At(i))) ++i;
      }
    }
    return kError;
  }

  size_t ParseAttribute(size_t i) const {
    i = SkipWhiteSpace(i);
    if (!At(i)) return kError;
    i = ReadName(i);
    if (i == kError || !At(i)) return kError;
    i = SkipWhiteSpace(i);
    if (At(i) != '=') return kError;
    i = SkipWhiteSpace(i + 1);
    if (!At(i)) return kError;
    if (At(i) == '\'') return ReadTextTo(i + 1, "'");
    if (At(i) == '"') return ReadTextTo(i + 1, "\"");
    while (At(i) && !IsWhiteSpace(At(i)) && At(i) != '/' && At(i) != '>') {
      if (At(i) == '\'' || At(i) == '"') return kError;
      ++i;
    }
    return i;
  }

  // One element and, through an explicit stack instead of recursion, everything inside it.
  size_t ParseElement(size_t i) {
    struct Open {
      std::string endTag;
    };
    std::vector<Open> open;
    for (;;) {
      // At the '<' of an element start tag; open.size() elements enclose it.
      const int level = static_cast<int>(open.size()) + 1;
      if (level > deepest_) deepest_ = level;
      i = SkipWhiteSpace(i + 1);
      const size_t nameEnd = ReadName(i);
      if (nameEnd == kError || !At(nameEnd)) return kError;
      const std::string endTag = "</" + s_.substr(i, nameEnd - i);
      i = nameEnd;
      bool content = false;
      while (At(i)) {
        i = SkipWhiteSpace(i);
        if (!At(i)) return kError;
        if (At(i) == '/') {
          if (At(i + 1) != '>') return kError;
          i += 2;
          break;
        }
        if (At(i) == '>') {
          ++i;
          content = true;
          break;
        }
        i = ParseAttribute(i);
        if (i == kError || !At(i)) return kError;
      }
      if (content) open.push_back(Open{endTag});

      // Content of the innermost open element: text and nodes until its end tag.
      bool descend = false;
      while (!open.empty() && !descend) {
        i = SkipWhiteSpace(i);
        while (At(i)) {
          if (At(i) != '<') {
            // Text up to the next '<' (which the text leaves in place).
            i = ReadTextTo(i, "<");
            if (i == kError) return kError;
            i = SkipWhiteSpace(i - 1);
            continue;
          }
          if (Equal(i, "</", false)) break;
          const Kind kind = Identify(i);
          if (kind == Kind::kNone) return kError;
          if (kind == Kind::kElement) {
            descend = true;
            break;
          }
          i = ParseNode(kind, i);
          if (i == kError) return kError;
          i = SkipWhiteSpace(i);
        }
        if (descend) break;
        if (!At(i) || !Equal(i, open.back().endTag.c_str(), false)) return kError;
        i = SkipWhiteSpace(i + open.back().endTag.size());
        if (At(i) != '>') return kError;
        ++i;
        open.pop_back();
      }
      if (!descend) return i;
    }
  }

  const std::string& s_;
  int deepest_ = 0;
};

}  // namespace

int XmlNestingDepth(const std::string& text) { return NestingScanner(text).Run(); }
