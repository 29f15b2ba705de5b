// The game's single-byte package paths are in the active code page of the machine.
#include <windows.h>

#include <string>

#include "platform/Text.h"

namespace platform {

std::string AnsiToUtf8(const std::string& ansi) {
  if (ansi.empty()) return std::string();
  const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  if (n <= 0) return std::string();
  std::u16string wide(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()),
                      reinterpret_cast<wchar_t*>(&wide[0]), n);
  return Utf16ToUtf8(wide);
}

std::string Utf8ToAnsi(const std::string& utf8) {
  if (utf8.empty()) return std::string();
  const std::u16string wide = Utf8ToUtf16(utf8);
  const wchar_t* w = reinterpret_cast<const wchar_t*>(wide.data());
  // Characters the code page lacks become its default character, as the system's ANSI calls do.
  const int n = WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string ansi(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(wide.size()), &ansi[0], n, nullptr, nullptr);
  return ansi;
}

}  // namespace platform
