/*
 * Checks, byte by byte, the list-view item record built for another process of either pointer
 * width, and how a label is read back from a character buffer. Offsets are written out as numbers,
 * so the tests do not depend on the width they are built for.
 */
#include "icon/ListViewRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using icon::ItemTextRecord;
using icon::PeerWidth;

uint64_t Field(const std::vector<uint8_t>& record, size_t offset, size_t size) {
  uint64_t value = 0;
  // Lowest byte first: 04 01 00 00 reads as 260. Reading past the record throws, through at().
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(record.at(offset + i)) << (8 * i);
  return value;
}

TEST(ListViewRecordTest, ThirtyTwoBitPeerGetsTheFortyByteRecord) {
  const std::vector<uint8_t> record = ItemTextRecord(PeerWidth::k32, 0x7FFE1230u);
  ASSERT_EQ(record.size(), 40u);
  EXPECT_EQ(Field(record, 0, 4), 1u);            // mask: LVIF_TEXT
  EXPECT_EQ(Field(record, 8, 4), 0u);            // iSubItem
  EXPECT_EQ(Field(record, 20, 4), 0x7FFE1230u);  // pszText
  EXPECT_EQ(Field(record, 24, 4), 260u);         // cchTextMax
  // These are the remaining six of the ten 4-byte fields, and they must be zero.
  for (size_t offset : {4u, 12u, 16u, 28u, 32u, 36u}) EXPECT_EQ(Field(record, offset, 4), 0u) << offset;
}

TEST(ListViewRecordTest, SixtyFourBitPeerGetsAlignedPointerFields) {
  // The address needs more than 32 bits, so a pointer cut to its low half would be noticed.
  const std::vector<uint8_t> record = ItemTextRecord(PeerWidth::k64, 0x000001F2A0B0C000ull);
  ASSERT_EQ(record.size(), 56u);
  EXPECT_EQ(Field(record, 0, 4), 1u);
  EXPECT_EQ(Field(record, 8, 4), 0u);
  EXPECT_EQ(Field(record, 24, 8), 0x000001F2A0B0C000ull);  // pszText after 4 bytes of padding
  EXPECT_EQ(Field(record, 32, 4), 260u);
  EXPECT_EQ(Field(record, 20, 4), 0u);
  EXPECT_EQ(Field(record, 40, 8), 0u);  // lParam
}

TEST(ListViewRecordTest, LabelEndsAtTheFirstNulOrTheBuffer) {
  char16_t buffer[icon::kLabelCharacters];
  std::fill(buffer, buffer + icon::kLabelCharacters, u'x');
  const char16_t text[] = u"Velgrast\0junk";
  // Copies the inner NUL and "junk" as well, so text after the first NUL must be ignored.
  std::memcpy(buffer, text, sizeof text);
  EXPECT_EQ(icon::LabelFromBuffer(buffer, icon::kLabelCharacters), u"Velgrast");
  buffer[0] = u'\0';
  EXPECT_EQ(icon::LabelFromBuffer(buffer, icon::kLabelCharacters), u"");
  // A label that fills the buffer without a NUL is taken whole, never read past.
  std::fill(buffer, buffer + icon::kLabelCharacters, u'v');
  EXPECT_EQ(icon::LabelFromBuffer(buffer, icon::kLabelCharacters).size(), icon::kLabelCharacters);
}

}  // namespace
