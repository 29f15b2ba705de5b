// The native build runs the console launcher, which never replaces a launcher program: it has no
// signature verifier, so every downloaded program is refused.
#include "platform/CodeSignature.h"

namespace platform {

std::unique_ptr<SignedProgram> OpenSignedProgram(const std::string& path, std::string* why) {
  if (why) *why = "this build does not start downloaded programs";
  return nullptr;
}

std::string OwnSignerThumbprint() { return std::string(); }

}  // namespace platform
