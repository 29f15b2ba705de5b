/*
 * Reads and writes single text values under HKEY_LOCAL_MACHINE, converting between UTF-8 outside
 * and UTF-16 in the registry. Both functions open the key, do their work and close it before
 * returning, so nothing is kept between calls. Reading tells a key that could not be opened from a
 * value that is absent or not text; writing creates the key when needed and reports only success
 * or failure.
 */
#include "platform/Registry.h"

#include "platform/Text.h"
#include "platform/win32/Win32.h"

namespace platform {

namespace {

std::wstring Wide(const std::string& utf8) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

}  // namespace

RegistryRead ReadMachineRegistryText(const std::string& key, const std::string& name, std::string* text) {
  // Cleared first, so every result other than kText leaves the output empty.
  text->clear();
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(key).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
    return RegistryRead::kKeyNotOpened;
  }
  const std::wstring value = Wide(name);
  RegistryRead result = RegistryRead::kNoText;
  // The value may change between asking for its size and reading it: ask again when it grew.
  std::wstring buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD bytes = 0;
    LONG status = RegQueryValueExW(handle, value.c_str(), nullptr, &type, nullptr, &bytes);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) break;
    // One unit more than reported keeps &buffer[0] valid even for a value of zero bytes: 10 bytes
    // give 6 units, so the second query may fill 12 bytes.
    buffer.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = RegQueryValueExW(handle, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&buffer[0]), &got);
    // After four rounds that all find a grown value, the loop ends and the result stays kNoText.
    if (status == ERROR_MORE_DATA) continue;
    // The type is checked again because the value may have been replaced between the two queries.
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) break;
    buffer.resize(got / sizeof(wchar_t));
    // Stored texts may lack their terminating zero or carry several.
    const size_t end = buffer.find(L'\0');
    if (end != std::wstring::npos) buffer.resize(end);
    *text = Utf16ToUtf8(std::u16string(buffer.begin(), buffer.end()));
    result = RegistryRead::kText;
    break;
  }
  RegCloseKey(handle);
  return result;
}

bool WriteMachineRegistryText(const std::string& key, const std::string& name, const std::string& text) {
  const std::wstring path = Wide(key);
  HKEY handle = nullptr;
  // Opening for reading only tests whether the key is there; both branches close their handle, and
  // the write below opens its own.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &handle) == ERROR_SUCCESS) {
    RegCloseKey(handle);
  } else {
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &handle, &disposition) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(handle);
  }
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE, &handle) != ERROR_SUCCESS) return false;
  const std::wstring value = Wide(text);
  // The size is in bytes and includes the terminating zero: "abc" gives (3 + 1) * 2 = 8.
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const bool written = RegSetValueExW(handle, Wide(name).c_str(), 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(value.c_str()), bytes) == ERROR_SUCCESS;
  RegCloseKey(handle);
  return written;
}

}  // namespace platform
