// No registry outside Windows.
#include "platform/Registry.h"

#include <cerrno>

#include "platform/Env.h"

namespace platform {

RegistryRead ReadMachineRegistryText(const std::string&, const std::string&, std::string* text) {
  // Emptied although the read fails, so that text left from an earlier call is not taken for a
  // value.
  text->clear();
  SetLastError(ENOENT);
  return RegistryRead::kKeyNotOpened;
}

bool WriteMachineRegistryText(const std::string&, const std::string&, const std::string&) {
  SetLastError(ENOTSUP);
  return false;
}

}  // namespace platform
