// The texts the launcher window shows for the engine's notifications, and the rule for the
// addresses it hands to the shell. Portable, so that the rules are tested on every target.
#pragma once

#include <cstdint>
#include <string>

namespace shell {

// The speed line: the table text `format` ("DownloadProgress") filled with two numbers,
// bytesPerSecond / 1024 and remainingKiB / 1024. The table is a file of the installation, so
// the text is used as a format only when it has exactly two floating-point conversions (f, e or
// g with optional flags, width and precision) besides "%%"; any other text is shown with the two
// numbers after it.
std::string SpeedText(const std::string& format, uint32_t bytesPerSecond, int32_t remainingKiB);

// Whether the shell may open `address`: an absolute http or https URL (scheme in any case) with
// a host, and no blank or control character anywhere. Anything else (a path, a program, another
// scheme) is refused.
bool IsWebAddress(const std::string& address);

}  // namespace shell
