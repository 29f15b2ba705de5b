// Paths that come from a patch package are outside input: they name files and packages under the
// game root, and a hostile package must not be able to name anything else. This check runs over
// every item of a package before anything of it is written.
#pragma once

#include <string>

namespace engine {

// True when `path` (an item path of a patch package: components separated by backslashes or
// slashes, relative to the game root) stays inside the root on both targets. Refused:
// empty paths and empty components, a leading separator (absolute or UNC paths), any colon
// (drive letters, alternate data streams), components made of dots and blanks only (".." and the
// forms Windows trims to it), device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$,
// with or without an extension), control characters and the characters Windows forbids in names
// (< > " | ? *). On refusal *reason (when given) says why, in English.
bool IsSafeItemPath(const std::string& path, std::string* reason);

}  // namespace engine
