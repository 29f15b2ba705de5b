// Text conversions at the boundaries: UTF-8 is the core's text; UTF-16 is what Windows and the
// settings file may hold; "ANSI" is the single-byte code page the game's package paths use.
#pragma once

#include <cstddef>
#include <string>

// printf-style functions carry this, so the compiler checks every argument against its format
// (the build makes a mismatch an error). a = 0 for the va_list variants.
#if defined(__MINGW32__)
#define LAUNCHER_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define LAUNCHER_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define LAUNCHER_PRINTF(f, a)
#endif

namespace platform {

// True when the bytes are complete, well-formed UTF-8 (no overlongs, no surrogates, nothing past
// U+10FFFF, no sequence cut at the end).
bool IsValidUtf8(const char* data, size_t size);
inline bool IsValidUtf8(const std::string& s) { return IsValidUtf8(s.data(), s.size()); }

// Ill-formed input is replaced by U+FFFD per maximal subpart; the conversions never fail.
std::u16string Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const std::u16string& utf16);

// The game's single-byte paths. Windows uses the active code page; elsewhere bytes that are
// already valid UTF-8 pass through and other bytes are taken as Latin-1.
std::string AnsiToUtf8(const std::string& ansi);
std::string Utf8ToAnsi(const std::string& utf8);

// The text cut to at most `units` UTF-16 code units, never splitting a surrogate pair (for the
// fixed wide-character buffers of the Windows interfaces).
std::string CutToUtf16Units(const std::string& utf8, size_t units);

// ASCII-only case folding (A-Z), as the package keys and profile names need.
std::string AsciiLower(std::string s);

// text as a JSON string literal, quotes included (control characters, quotes and backslashes
// escaped; other bytes kept as they are).
std::string JsonString(const std::string& text);
bool AsciiEqualNoCase(const std::string& a, const std::string& b);

// printf into a std::string (UTF-8).
std::string StringPrintf(const char* format, ...) LAUNCHER_PRINTF(1, 2);

}  // namespace platform
