/*
 * Builds small signed PE images in memory and asks platform::SignatureIsLastInImage whether the
 * certificate table ends the file with nothing beside the signature. MakeImage lays out the
 * headers, the code and one PKCS#7 entry; the refusal test then damages a fresh image in one way
 * per row and expects a refusal with a reason. The offset constants and SecurityEntry are shared
 * by the builder and the damage, so a change to the layout moves both. A separate test covers the
 * parsing of thumbprint lists.
 */
#include "platform/CodeSignature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/MemoryFile.h"

namespace {

using testing_support::MemoryFile;

// Little-endian, as PE fields are. Bits above the low 16 are ignored, and the string must already
// reach past at + 1.
void Put16(std::string* s, size_t at, uint32_t v) {
  (*s)[at] = static_cast<char>(v & 0xFF);
  (*s)[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}
// Low half first: 0x12345678 is stored as 78 56 34 12.
void Put32(std::string* s, size_t at, uint32_t v) {
  Put16(s, at, v & 0xFFFF);
  Put16(s, at + 2, v >> 16);
}
// Reads from the highest byte down. The cast to uint8_t keeps bytes from 0x80 up from being
// sign-extended into the rest of the value.
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

constexpr size_t kPeOffset = 0x80;
// The PE signature takes 4 bytes and the file header 20, which puts the optional header at 0x98.
constexpr size_t kOptionalOffset = kPeOffset + 24;

// The data directories start 96 bytes into a PE32 optional header and 112 into a PE32+ one. The
// security directory is number 4 and each takes 8 bytes: 0x98 + 96 + 32 = 0x118 for PE32, 0x128
// for PE32+.
size_t SecurityEntry(bool plus) { return kOptionalOffset + (plus ? 112 : 96) + 4 * 8; }

// The tests fill this by position, so the order of the fields matters.
struct ImageOptions {
  bool plus = false;            // PE32+ instead of PE32
  size_t signatureBytes = 701;  // content of the PKCS#7 SEQUENCE (701: 7 bytes of alignment)
  bool padEntryLength = true;   // the entry's length counts the alignment (as osslsigncode writes)
};

// A minimal image: headers, 0x400 bytes of "code", then the certificate table with one PKCS#7
// entry, aligned to 8 bytes, ending the file.
std::string MakeImage(const ImageOptions& o = ImageOptions()) {
  std::string image(0x800, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  Put32(&image, 0x3C, kPeOffset);
  std::memcpy(&image[kPeOffset], "PE\0\0", 4);
  Put16(&image, kPeOffset + 4, o.plus ? 0x8664 : 0x14C);
  // Size of the optional header with all 16 directories: 96 + 128 = 0xE0, or 112 + 128 = 0xF0.
  Put16(&image, kPeOffset + 4 + 16, o.plus ? 0xF0 : 0xE0);
  Put16(&image, kOptionalOffset, o.plus ? 0x20B : 0x10B);
  Put32(&image, kOptionalOffset + (o.plus ? 108 : 92), 16);
  for (size_t i = 0x400; i < 0x800; ++i) image[i] = static_cast<char>(i * 7);

  std::string der;
  der += '\x30';
  // DER writes a length below 0x80 in one byte. Longer ones get 0x82 and two bytes, high byte
  // first: 701 becomes 82 02 BD. Sizes above 65535 would not fit.
  if (o.signatureBytes < 0x80) {
    der += static_cast<char>(o.signatureBytes);
  } else {
    der += '\x82';
    der += static_cast<char>(o.signatureBytes >> 8);
    der += static_cast<char>(o.signatureBytes & 0xFF);
  }
  for (size_t i = 0; i < o.signatureBytes; ++i) der += static_cast<char>(0x41 + i % 26);
  const size_t unpadded = 8 + der.size();
  // Rounds up to a multiple of 8. For 701 bytes of content the entry has 8 + 4 + 701 = 713 bytes
  // and is padded to 720.
  const size_t padded = (unpadded + 7) / 8 * 8;
  std::string entry(8, '\0');
  Put32(&entry, 0, static_cast<uint32_t>(o.padEntryLength ? padded : unpadded));
  Put16(&entry, 4, 0x0200);
  Put16(&entry, 6, 0x0002);
  entry += der;
  entry.resize(padded, '\0');
  // Unlike the other directories, this one holds a file offset and not a virtual address. It is
  // taken before the entry is appended, so it is 0x800; the size beside it counts the padding.
  Put32(&image, SecurityEntry(o.plus), static_cast<uint32_t>(image.size()));
  Put32(&image, SecurityEntry(o.plus) + 4, static_cast<uint32_t>(entry.size()));
  return image + entry;
}

bool Check(const std::string& image, std::string* why) {
  MemoryFile file(image);
  return platform::SignatureIsLastInImage(&file, why);
}

TEST(CodeSignatureTest, AcceptsAnImageWhoseSignatureIsLast) {
  const struct { const char* name; ImageOptions options; } cases[] = {
      {"PE32, padded entry", {false, 700, true}},
      {"PE32, unpadded entry", {false, 701, false}},
      {"PE32+", {true, 1000, true}},
      {"short DER length", {false, 100, true}},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_TRUE(Check(MakeImage(c.options), &why)) << c.name << ": " << why;
  }
}

TEST(CodeSignatureTest, RefusesDataBesideTheSignatureAndBrokenHeaders) {
  const size_t table = 0x800;
  const size_t entry = SecurityEntry(false);
  // Several rows rely on the default image: its 7 padding bytes make the last byte an alignment
  // byte, and its two-byte DER length lets 0x7F at table + 10 turn 701 into 32701. A directory
  // count of 4 leaves numbers 0 to 3, so the security directory is gone.
  const struct {
    const char* name;
    std::function<void(std::string*)> damage;
  } cases[] = {
      {"one byte appended", [](std::string* s) { *s += 'x'; }},
      {"a block appended", [](std::string* s) { *s += std::string(4096, 'x'); }},
      {"data inside the table",
       [&](std::string* s) {
         *s += std::string(64, 'H');
         // The directory size and the entry length both grow by the 64 added bytes, so they still
         // agree with the file's end. What gives the data away is that the DER content stops long
         // before the entry does.
         Put32(s, entry + 4, Get32(*s, entry + 4) + 64);
         Put32(s, table, Get32(*s, table) + 64);
       }},
      {"zeros inside the table",
       [&](std::string* s) {
         *s += std::string(64, '\0');
         Put32(s, entry + 4, Get32(*s, entry + 4) + 64);
         Put32(s, table, Get32(*s, table) + 64);
       }},
      {"a second entry in the table",
       [&](std::string* s) {
         std::string second = s->substr(table);
         *s += second;
         // Doubling the size makes the table cover both entries exactly, each with its own correct
         // length.
         Put32(s, entry + 4, Get32(*s, entry + 4) * 2);
       }},
      {"non-zero alignment bytes", [](std::string* s) { s->back() = '\x01'; }},
      {"unsigned", [&](std::string* s) { Put32(s, entry, 0), Put32(s, entry + 4, 0); }},
      {"no security directory", [](std::string* s) { Put32(s, kOptionalOffset + 92, 4); }},
      {"table beyond the end", [&](std::string* s) { Put32(s, entry + 4, Get32(*s, entry + 4) + 8); }},
      {"table offset near 4 GiB", [&](std::string* s) { Put32(s, entry, 0xFFFFFFF8u); }},
      {"table inside the headers",
       [&](std::string* s) {
         // The size is chosen so the table still ends at the end of the file; only its start is
         // wrong.
         Put32(s, entry, 0x100);
         Put32(s, entry + 4, static_cast<uint32_t>(s->size() - 0x100));
       }},
      {"unaligned table",
       [&](std::string* s) {
         // The added byte moves the intact entry to 0x801, and the table still ends the file.
         s->insert(table, 1, '\0');
         Put32(s, entry, table + 1);
       }},
      {"entry longer than the table", [&](std::string* s) { Put32(s, table, Get32(*s, table) + 16); }},
      {"entry shorter than its header", [&](std::string* s) { Put32(s, table, 4); }},
      {"X.509 entry instead of PKCS#7", [&](std::string* s) { Put16(s, table + 6, 0x0001); }},
      {"old revision", [&](std::string* s) { Put16(s, table + 4, 0x0100); }},
      {"not a SEQUENCE", [&](std::string* s) { (*s)[table + 8] = '\x31'; }},
      {"DER longer than the entry", [&](std::string* s) { (*s)[table + 10] = '\x7F'; }},
      {"DER indefinite length", [&](std::string* s) { (*s)[table + 9] = '\x80'; }},
      {"DER length of 5 bytes", [&](std::string* s) { (*s)[table + 9] = '\x85'; }},
      {"not MZ", [](std::string* s) { (*s)[0] = 'Z'; }},
      {"PE header beyond the end", [](std::string* s) { Put32(s, 0x3C, 0xFFFFFFF0u); }},
      {"no PE signature", [](std::string* s) { (*s)[kPeOffset] = 'N'; }},
      {"unknown optional header", [](std::string* s) { Put16(s, kOptionalOffset, 0x107); }},
      {"optional header too small", [](std::string* s) { Put16(s, kPeOffset + 20, 0x60); }},
      {"cut in the headers", [](std::string* s) { s->resize(0x90); }},
      {"cut in the DOS header", [](std::string* s) { s->resize(10); }},
      {"empty", [](std::string* s) { s->clear(); }},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so the damage does not add up.
    std::string image = MakeImage();
    c.damage(&image);
    std::string why;
    EXPECT_FALSE(Check(image, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST(CodeSignatureTest, ThumbprintListKeepsOnlyWholeThumbprints) {
  const std::string a = "943e8969531a6a6af9aaebf1a9f0457530316e571ce39306470ae96042781465";
  const std::string b = "f43a16d30e5d86ce92d8a7701cbfda68c6e8903bd56e409344e00921c7e5859e";
  std::string upperWithColons;
  // Writes b as F4:3A:16 and so on, with a colon before each pair except the first.
  for (size_t i = 0; i < b.size(); i += 2) {
    if (i) upperWithColons += ':';
    upperWithColons += static_cast<char>(std::toupper(b[i]));
    upperWithColons += static_cast<char>(std::toupper(b[i + 1]));
  }
  // An entry that is not exactly 64 hexadecimal digits is dropped without losing the others, and a
  // repeated one is kept once. Colons between pairs and blanks inside an entry are accepted; a
  // hyphen or a prefix is not.
  const struct {
    std::string text;
    std::vector<std::string> list;
  } cases[] = {
      {"", {}},
      {";;", {}},
      {a, {a}},
      {" " + a + " ;; " + upperWithColons + ";", {a, b}},
      {a + ";" + a, {a}},
      {a.substr(1), {}},                 // 63 digits
      {a + "0", {}},                     // 65 digits
      {"g" + a.substr(1), {}},           // not hexadecimal
      {a.substr(0, 32) + "-" + a.substr(32), {}},
      {"sha256:" + a, {}},
      {a.substr(0, 40) + " " + a.substr(40) + ";junk", {a}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ParseThumbprintList(c.text), c.list) << c.text;
}

}  // namespace
