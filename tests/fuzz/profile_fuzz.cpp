// Profile files come from installers and from the update server. Parses arbitrary bytes as a
// profile document, reads and lists it, writes a key into it and checks that the key reads back
// and that no other section's list of keys changed.
// Input: one byte choosing the read buffer, then the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Profile.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t buffer = data[0] % 40;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  platform::Profile profile(bytes);
  const std::vector<std::string> sections = profile.SectionNames();
  for (size_t i = 0; i < sections.size() && i < 4; ++i) {
    for (const std::string& key : profile.KeyNames(sections[i])) {
      const std::string value = profile.GetString(sections[i], key, buffer);
      if (!platform::IsValidUtf8(value)) __builtin_trap();
      if (platform::Utf8ToUtf16(value).size() + 1 > (buffer ? buffer : 1)) __builtin_trap();
    }
  }
  const std::string section = sections.empty() ? std::string("Launcher") : sections[0];
  const std::vector<std::string> otherKeys = profile.KeyNames("Other Section");
  if (profile.SetString(section, "LocalGame", "1.0.7")) {
    if (profile.GetString(section, "LocalGame") != "1.0.7") __builtin_trap();
    if (platform::Profile(profile.bytes()).GetString(section, "LocalGame") != "1.0.7") __builtin_trap();
    const bool same = platform::AsciiLower(section).find("other") != std::string::npos;
    if (!same && profile.KeyNames("Other Section") != otherKeys) __builtin_trap();
  }
  return 0;
}
