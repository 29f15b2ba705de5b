// The case of the game root's path. The launcher names its root by its own folder in lower case;
// on Windows that is the same folder (its file systems ignore case), elsewhere it would name
// another one, so each target says what lower-casing the root means there.
#pragma once

#include <string>

namespace platform {

// The root path as the launcher uses it: lower-cased on Windows (every character the system
// lower-cases, as CharLowerBuffW does), unchanged on systems whose file names keep their case.
std::string NormalizeRootCase(const std::string& path);

}  // namespace platform
