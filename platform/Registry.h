// Text values of the machine-wide registry (HKEY_LOCAL_MACHINE): the launcher's log-on entry.
// Key paths use backslashes and are relative to the machine key; texts are UTF-8. Other targets
// have no registry: every key there fails to open and every write fails.
#pragma once

#include <string>

namespace platform {

enum class RegistryRead {
  kKeyNotOpened,  // the key is missing, or reading it is denied
  kNoText,        // the key opened; the value is missing or holds no text (not REG_SZ/REG_EXPAND_SZ)
  kText,          // *text holds the value, whatever its length, without its terminating zeros
};

// Opens the key for reading and reads one text value of it.
RegistryRead ReadMachineRegistryText(const std::string& key, const std::string& name, std::string* text);

// Writes `text` as a REG_SZ value with its terminating zero. When the key cannot be opened for
// reading it is created first (non-volatile); it is then opened for writing. False on any
// failure (a denied write among them), which changes nothing.
bool WriteMachineRegistryText(const std::string& key, const std::string& name, const std::string& text);

}  // namespace platform
