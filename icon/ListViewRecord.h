// The item record that the desktop search places in the shell's process for LVM_GETITEMTEXTW.
// The list view reads it with the layout of its own process: the 40-byte record of a 32-bit
// process, or the wider one of a 64-bit process (8-byte pointer and lParam, aligned).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace icon {

enum class PeerWidth { k32, k64 };

// The text buffer's size in UTF-16 characters.
constexpr uint32_t kLabelCharacters = 260;

// The record's bytes: mask = LVIF_TEXT, iSubItem = 0, pszText = textAddress (an address in the
// peer's memory), cchTextMax = kLabelCharacters; every other field 0. For a 32-bit peer the
// address must fit 32 bits (the caller checks).
std::vector<uint8_t> ItemTextRecord(PeerWidth width, uint64_t textAddress);

// The label held in a text buffer read back from the peer: the characters before the first NUL,
// all of them when there is none.
std::u16string LabelFromBuffer(const char16_t* buffer, uint32_t characters);

}  // namespace icon
