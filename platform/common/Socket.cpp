/*
 * Holds the replaceable process-wide network and converts IPv4 addresses between dotted text and a
 * uint32_t. The integer keeps the four bytes in memory in written order, which is network byte
 * order on any host, so its numeric value differs with endianness.
 */
#include "platform/Socket.h"

#include <atomic>
#include <cstring>

#include "platform/Text.h"

namespace platform {

Network* DefaultNetwork();  // defined by the target's implementation

namespace {
std::atomic<Network*> g_network{nullptr};
}

Network* GetNetwork() {
  Network* n = g_network.load();
  return n ? n : DefaultNetwork();
}

Network* SetNetworkForTesting(Network* network) {
  Network* previous = g_network.exchange(network);
  return previous ? previous : DefaultNetwork();
}

uint32_t MakeIpv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t address;
  std::memcpy(&address, bytes, 4);
  return address;
}

bool ParseIpv4(const std::string& text, uint32_t* address) {
  uint8_t bytes[4];
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const size_t start = pos;
    unsigned value = 0;
    // Stops after three digits, so value stays at 999 or below; a fourth digit then fails the dot
    // or end check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    // "0" passes, while an empty part, "256" and "01" are refused.
    if (pos == start || value > 255 || (pos - start > 1 && text[start] == '0')) return false;
    bytes[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return false;
  std::memcpy(address, bytes, 4);
  return true;
}

std::string FormatIpv4(uint32_t address) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  return StringPrintf("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace platform
