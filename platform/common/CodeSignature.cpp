/*
 * Checks that a program image ends with its signature, and starts a program once its signer has
 * been accepted. SignatureIsLastInImage walks from the DOS header through the PE headers to the
 * certificate table and into its DER encoding, each step relying on offsets that the step before
 * has checked. StartVerifiedProgram has one SignedProgram object both verify and start the
 * program, and in between compares the signer with the process's own thumbprint and a list of
 * extra ones. ParseThumbprintList turns text into such a list.
 */
#include "platform/CodeSignature.h"

#include <algorithm>

#include "platform/Text.h"

namespace platform {

namespace {

constexpr size_t kThumbprintDigits = 64;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Little-endian fields of the image headers.
uint32_t Le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

// A short read counts as a failure, so callers do not go on to use bytes that were not filled.
bool ReadExactly(File* file, uint64_t offset, void* buffer, size_t n) {
  size_t got = 0;
  return file->ReadAt(offset, buffer, n, &got) && got == n;
}

// Returns false so that a check can refuse in one return statement; why may be null.
bool Refuse(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Layout of the headers (offsets from the start of the optional header).
constexpr uint32_t kPe32Magic = 0x10B;
constexpr uint32_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kSecurityDirectory = 4;
constexpr uint32_t kWinCertRevision2 = 0x0200;
constexpr uint32_t kWinCertTypePkcsSignedData = 0x0002;
constexpr uint32_t kWinCertHeaderSize = 8;

}  // namespace

// Splits at semicolons and keeps the items that come to exactly 64 hex digits once blanks, tabs
// and colons are skipped; other items are dropped without an error. Digits are lower-cased before
// the duplicate test, so two spellings of one thumbprint give one entry.
std::vector<std::string> ParseThumbprintList(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  // The <= lets an empty last item through once; start then becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string digits;
    bool valid = true;
    for (size_t i = start; i < end && valid; ++i) {
      const char c = text[i];
      if (c == ' ' || c == '\t' || c == ':') continue;
      if (!IsHexDigit(c)) valid = false;
      digits += c;
    }
    if (valid && digits.size() == kThumbprintDigits) {
      digits = AsciiLower(digits);
      if (std::find(result.begin(), result.end(), digits) == result.end()) result.push_back(digits);
    }
    start = end + 1;
  }
  return result;
}

bool SignatureIsLastInImage(File* file, std::string* why) {
  uint64_t fileSize = 0;
  if (!file->Size(&fileSize)) return Refuse(why, "the file size cannot be read");

  uint8_t dos[64];
  if (fileSize < sizeof dos || !ReadExactly(file, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
    return Refuse(why, "not a program image");
  }
  // Held in 64 bits, so adding header sizes to this 32-bit value from the file cannot wrap and
  // slip past the size checks.
  const uint64_t peOffset = Le32(dos + 0x3C);
  // Signature (4), file header (20), then the optional header's magic.
  uint8_t pe[24];
  if (peOffset + sizeof pe > fileSize || !ReadExactly(file, peOffset, pe, sizeof pe) ||
      pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) {
    return Refuse(why, "not a program image");
  }
  const uint32_t optionalSize = Le16(pe + 4 + 16);
  const uint64_t optionalOffset = peOffset + sizeof pe;
  uint8_t magicBytes[2];
  if (optionalSize < 2 || optionalOffset + 2 > fileSize || !ReadExactly(file, optionalOffset, magicBytes, 2)) {
    return Refuse(why, "not a program image");
  }
  const uint32_t magic = Le16(magicBytes);
  uint32_t countOffset;
  if (magic == kPe32Magic) {
    countOffset = 92;
  } else if (magic == kPe32PlusMagic) {
    countOffset = 108;
  } else {
    return Refuse(why, "unknown program image format");
  }
  // Directory entries take 8 bytes each and follow the 4-byte count: 92 + 4 + 32 = 128 for PE32,
  // 108 + 4 + 32 = 144 for PE32+.
  const uint32_t entryOffset = countOffset + 4 + kSecurityDirectory * 8;
  if (optionalSize < entryOffset + 8 || optionalOffset + entryOffset + 8 > fileSize) {
    return Refuse(why, "the program carries no signature");
  }
  uint8_t count[4], entry[8];
  if (!ReadExactly(file, optionalOffset + countOffset, count, 4) ||
      !ReadExactly(file, optionalOffset + entryOffset, entry, 8)) {
    return Refuse(why, "the program image cannot be read");
  }
  // The entry exists only when the image declares at least five directories, even if the header
  // has room for it.
  if (Le32(count) <= kSecurityDirectory) return Refuse(why, "the program carries no signature");
  const uint64_t tableOffset = Le32(entry);
  const uint64_t tableSize = Le32(entry + 4);
  if (tableOffset == 0 || tableSize == 0) return Refuse(why, "the program carries no signature");
  // The security directory holds a file offset, not a memory address as other directories do, so
  // its end compares directly with the file size.
  if (tableOffset + tableSize != fileSize) {
    return Refuse(why, tableOffset + tableSize < fileSize ? "data follows the program's signature"
                                                          : "the program's signature is cut short");
  }
  if (tableOffset % 8 != 0 || tableOffset < optionalOffset + optionalSize) {
    return Refuse(why, "the program's signature is misplaced");
  }

  // The one entry of the table: WIN_CERTIFICATE {length, revision, type} and its PKCS#7 encoding.
  uint8_t header[kWinCertHeaderSize + 6];
  // These 14 bytes are the entry's 8-byte header and the longest DER prefix accepted below: tag,
  // length byte and four more length bytes.
  if (tableSize < sizeof header || !ReadExactly(file, tableOffset, header, sizeof header)) {
    return Refuse(why, "the program's signature is cut short");
  }
  const uint64_t entryLength = Le32(header);
  if (entryLength < sizeof header || entryLength > tableSize) {
    return Refuse(why, "the program's signature is damaged");
  }
  // The table may be padded to a multiple of 8, so up to 7 bytes can remain after the entry.
  if (tableSize - entryLength >= 8) {
    return Refuse(why, "the program's signature table holds more than the signature");
  }
  if (Le16(header + 4) != kWinCertRevision2 || Le16(header + 6) != kWinCertTypePkcsSignedData) {
    return Refuse(why, "the program's signature is of an unknown kind");
  }
  // DER SEQUENCE with a definite length.
  const uint8_t* der = header + kWinCertHeaderSize;
  if (der[0] != 0x30) return Refuse(why, "the program's signature is damaged");
  uint64_t derLength;
  uint64_t derHeader;
  if (der[1] < 0x80) {
    derLength = der[1];
    derHeader = 2;
  } else {
    // Long form: the low seven bits say how many length bytes follow, highest first. 30 82 01 00
    // has two, giving length 256 and a 4-byte DER header. Zero would mean an indefinite length.
    const uint32_t lengthBytes = der[1] & 0x7F;
    if (lengthBytes == 0 || lengthBytes > 4) return Refuse(why, "the program's signature is damaged");
    derLength = 0;
    for (uint32_t i = 0; i < lengthBytes; ++i) derLength = derLength << 8 | der[2 + i];
    derHeader = 2 + lengthBytes;
  }
  // In that example derEnd is 8 + 4 + 256 = 268, so a 272-byte table leaves 4 bytes of padding.
  const uint64_t derEnd = kWinCertHeaderSize + derHeader + derLength;  // from the table's start
  if (derEnd > entryLength) return Refuse(why, "the program's signature is damaged");
  if (tableSize - derEnd >= 8) return Refuse(why, "data is hidden after the program's signature");
  // Only zero bytes of alignment may follow the encoding.
  uint8_t padding[8];
  // Between 0 and 7: derEnd <= entryLength <= tableSize rules out an underflow, and the check
  // above keeps it within the buffer.
  const size_t paddingSize = static_cast<size_t>(tableSize - derEnd);
  if (paddingSize != 0) {
    if (!ReadExactly(file, tableOffset + derEnd, padding, paddingSize)) {
      return Refuse(why, "the program image cannot be read");
    }
    for (size_t i = 0; i < paddingSize; ++i) {
      if (padding[i] != 0) return Refuse(why, "data is hidden after the program's signature");
    }
  }
  return true;
}

bool StartVerifiedProgram(const std::string& program, const std::string& commandLine,
                          const std::string& workingDirectory, const std::vector<std::string>& extraSigners,
                          uint32_t* pid, std::string* why) {
  std::string reason;
  std::unique_ptr<SignedProgram> held = OpenSignedProgram(program, &reason);
  std::string signer;
  if (held && held->Verify(&signer, &reason)) {
    const std::string own = OwnSignerThumbprint();
    // An empty own thumbprint must match nothing, or an empty signer would pass; extraSigners then
    // decides alone. The comparison is exact, case included.
    const bool trusted = (!own.empty() && signer == own) ||
                         std::find(extraSigners.begin(), extraSigners.end(), signer) != extraSigners.end();
    if (!trusted) {
      reason = "signed with a certificate that is not trusted (SHA-256 " + signer + ")";
    } else if (held->Start(commandLine, workingDirectory, pid, &reason)) {
      return true;
    }
  }
  if (why) *why = program + ": " + reason;
  return false;
}

}  // namespace platform
