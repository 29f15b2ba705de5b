/*
 * Turns a UTF-16LE CSV item into rows of UTF-8 cells and picks a base package by the head of an
 * item path. Open fetches the item's bytes and hands them to SetBytes, which decodes them into one
 * zero-ended text and rewinds the position. NextRow then walks that text from the shared position,
 * writing zero characters over the line ends it passes, so a list is read once from front to back.
 * Going back to the first row takes another Open or SetBytes.
 */
#include "streaming/ResourceList.h"

#include <cstring>

#include "platform/Env.h"
#include "platform/Text.h"
#include "text/ErrorPrompt.h"
#include "streaming/VDPK.h"

namespace streaming {

namespace {

void Refuse(const std::string& path) {
  platform::SetLastError(0);
  ShowErrorPrompt("CSV file open failed,%s\r\n", path.c_str());
}

bool IsSeparator(char16_t c, const char16_t* separators) {
  for (const char16_t* s = separators; *s; ++s) {
    if (*s == c) return true;
  }
  return false;
}

// The reentrant tokenizer: separators before the token are skipped; the token ends at the next
// separator, which becomes a zero character; a zero character ends the text. Returns the token's
// start and length, or false when there is none; *next is where the following call begins.
bool NextToken(std::u16string* text, size_t from, const char16_t* separators, size_t* start, size_t* length,
               size_t* next) {
  size_t i = from;
  while (i < text->size() && (*text)[i] != 0 && IsSeparator((*text)[i], separators)) ++i;
  if (i >= text->size() || (*text)[i] == 0) return false;
  *start = i;
  while (i < text->size() && (*text)[i] != 0 && !IsSeparator((*text)[i], separators)) ++i;
  *length = i - *start;
  // A separator is overwritten and stepped over, but a zero character or the text's end is not:
  // the following call then starts on it and reports that no token is left.
  if (i < text->size() && (*text)[i] != 0) {
    (*text)[i] = 0;
    *next = i + 1;
  } else {
    *next = i;
  }
  return true;
}

}  // namespace

bool ResourceList::Open(VDPK* package, const std::string& path) {
  if (package == nullptr || path.empty()) return false;
  const int64_t size = package->GetItemSize(path);
  // Two bytes are the byte-order mark alone. The test also keeps size - 2 below from going
  // negative.
  if (size <= 2) {
    Refuse(path);
    return false;
  }
  VDPKItem* item = package->OpenItem(path);
  if (item == nullptr || item == VDPK::NotFound()) {
    Refuse(path);
    return false;
  }
  // The first two bytes stay zero because SetBytes skips them. For a 10-byte item the read starts
  // at offset 2 and fills bytes[2] to bytes[9].
  std::string bytes(static_cast<size_t>(size), '\0');
  package->SeekItem(item, 2, 0);
  const uint32_t got = package->ReadItem(&bytes[2], static_cast<uint32_t>(size - 2), item);
  package->CloseItem(item);
  // A short read shortens the list instead of leaving zero characters at its tail.
  bytes.resize(2 + got);
  SetBytes(bytes);
  return true;
}

void ResourceList::SetBytes(const std::string& bytes) {
  text_.clear();
  // An odd last byte is dropped. The casts to uint8_t stop bytes from 0x80 up from being
  // sign-extended into the other half of the character.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text_ += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
  }
  text_ += char16_t(0);
  // Counts the characters without the added zero: 6 bytes give 6 / 2 - 1 = 2. Under two bytes the
  // subtraction would wrap, hence the separate case.
  length_ = bytes.size() < 2 ? 0 : bytes.size() / 2 - 1;
  position_ = 0;
}

std::vector<std::string> ResourceList::NextRow() {
  std::vector<std::string> cells;
  if (position_ >= length_ || position_ >= text_.size()) return cells;
  size_t start = 0, length = 0, next = 0;
  if (!NextToken(&text_, position_, u"\r\n", &start, &length, &next)) return cells;
  position_ += length + 1;
  // In "a,b\r\nc\r\n" the first row moves the position to 4, the LF, and this step to 5. Without
  // it the next row would move from 4 to 6, onto the zero just written over its CR, and any rows
  // after it would be lost.
  if (position_ < length_ && position_ < text_.size() && text_[position_] == u'\n') position_ += 1;
  std::u16string line = text_.substr(start, length);
  line += char16_t(0);
  size_t from = 0;
  while (NextToken(&line, from, u",", &start, &length, &next)) {
    cells.push_back(platform::Utf16ToUtf8(line.substr(start, length)));
    from = next;
  }
  return cells;
}

VDPK* ResourcePackageFor(const std::string& path, VDPK* animation, VDPK* model, VDPK* system) {
  static const struct {
    const char* prefix;
    int package;  // 0 animation, 1 model, 2 system
  } kTable[] = {
      {"data\\animation", 0}, {"data\\model", 1}, {"data\\system", 2}, {"data\\local", 2},
      {"data\\music", 2},     {"data\\reslist", 2}, {"data\\sound", 2}, {"data\\ui", 2},
  };
  for (const auto& row : kTable) {
    const size_t n = std::strlen(row.prefix);
    if (path.size() >= n && platform::AsciiEqualNoCase(path.substr(0, n), row.prefix)) {
      return row.package == 0 ? animation : row.package == 1 ? model : system;
    }
  }
  return nullptr;
}

}  // namespace streaming
