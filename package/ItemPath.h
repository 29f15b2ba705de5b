// Paths that come from a patch package or a download are outside input: they name files and
// packages under the game root, and a hostile server must not be able to name anything else, nor
// one of the launcher's own state files. These checks run over every item of a package before
// anything of it is written, and over every name a download is saved under.
//
// Windows compares names without regard to letter case, ignores dots and spaces at the end of a
// name, and may give a long name a second, short name ("LAUNCH~1.INI"). A name that one of those
// rules would turn into another name is refused, so that what the checks see is what the file
// system opens.
#pragma once

#include <string>

namespace engine {

// True when `name` (one component: no separators) is a name that means exactly itself on both
// targets. Refused: empty, made of dots and blanks only ("." and ".." and the forms Windows trims
// to them), ending in a dot or a blank (Windows drops them: "a.cpk." is "a.cpk"), the short-name
// form (a base of at most eight characters ending in "~" and digits, with an extension of at
// most three: "MODEL~1.CPK"), device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$,
// with or without an extension), any colon (drive letters, alternate data streams), control
// characters and the characters Windows forbids in names (< > " | ? * / \). On refusal *reason
// (when given) says why, in English.
bool IsSafeFileName(const std::string& name, std::string* reason);

// True when `path` (an item path of a patch package: components separated by backslashes or
// slashes, relative to the game root) stays inside the root on both targets: not empty, no leading
// separator (absolute or UNC paths), no empty component, and every component passes
// IsSafeFileName. On refusal *reason (when given) says why, in English.
bool IsSafeItemPath(const std::string& path, std::string* reason);

// True when `path` (relative to the game root, already passing IsSafeItemPath) names one of the
// files that hold the launcher's own state: the settings file "launcher\launcher.ini" and the
// package journal "launcher\patch.journal" with the files written beside it. Compared as Windows
// compares names (letter case, either separator).
bool NamesLauncherStateFile(const std::string& path);

}  // namespace engine
