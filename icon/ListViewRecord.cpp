#include "icon/ListViewRecord.h"

namespace icon {

namespace {

void Put32(std::vector<uint8_t>* record, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*record)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put64(std::vector<uint8_t>* record, size_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) (*record)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr uint32_t kListViewItemText = 1;  // LVIF_TEXT

}  // namespace

std::vector<uint8_t> ItemTextRecord(PeerWidth width, uint64_t textAddress) {
  // mask, iItem, iSubItem, state, stateMask, pszText, cchTextMax, iImage, lParam, iIndent.
  if (width == PeerWidth::k32) {
    std::vector<uint8_t> record(40, 0);
    Put32(&record, 0, kListViewItemText);
    Put32(&record, 20, static_cast<uint32_t>(textAddress));
    Put32(&record, 24, kLabelCharacters);
    return record;
  }
  // 64-bit: pszText is aligned to 8 (after 4 bytes of padding), lParam too; the whole record to 8.
  std::vector<uint8_t> record(56, 0);
  Put32(&record, 0, kListViewItemText);
  Put64(&record, 24, textAddress);
  Put32(&record, 32, kLabelCharacters);
  return record;
}

std::u16string LabelFromBuffer(const char16_t* buffer, uint32_t characters) {
  uint32_t n = 0;
  while (n < characters && buffer[n] != u'\0') ++n;
  return std::u16string(buffer, n);
}

}  // namespace icon
