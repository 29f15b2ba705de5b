#include "platform/RootCase.h"

namespace platform {

// File names keep their case here: a lower-cased root would name another folder.
std::string NormalizeRootCase(const std::string& path) { return path; }

}  // namespace platform
