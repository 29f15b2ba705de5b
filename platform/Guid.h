// Globally unique identifiers from the platform's generator, for the installation identifier.
#pragma once

#include <cstdint>

namespace platform {

// The layout of the system's GUID: three fields in the machine's byte order, then eight bytes.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

// A new identifier: CoCreateGuid on Windows (COM initialised around the call), a random version-4
// identifier from the system's random source elsewhere. False, *guid unchanged, when the
// generator fails. Thread-safe.
bool CreateGuid(Guid* guid);

}  // namespace platform
