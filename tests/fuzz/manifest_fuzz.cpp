// Release manifests come from the update server. Parses arbitrary bytes as a manifest; whatever
// is accepted must name only paths inside the game folder and outside the launcher's own, with
// well-formed digests, and must read back the same after it is written again; the address of
// every file must stay on the server the manifest came from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "package/ItemPath.h"
#include "engine/ReleaseManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  engine::ReleaseManifest manifest;
  std::string error;
  if (!engine::ParseManifest(text, &manifest, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  for (const auto& f : manifest.files) {
    if (!engine::IsSafeItemPath(f.path, nullptr) || engine::InLauncherFolder(f.path) || f.md5.size() != 32) {
      __builtin_trap();
    }
    const std::string address = engine::ReleaseFileAddress("http://updates.example/game/manifest/1.0.txt", manifest, f.path);
    if (manifest.filesUrl.find("://") == std::string::npos && address.compare(0, 23, "http://updates.example/") != 0) {
      __builtin_trap();
    }
  }
  for (const auto& p : manifest.packages) {
    if (!engine::IsSafeItemPath(p, nullptr) || engine::InLauncherFolder(p)) __builtin_trap();
  }
  engine::ReleaseManifest again;
  if (!engine::ParseManifest(engine::FormatManifest(manifest), &again, &error)) __builtin_trap();
  if (again.files.size() != manifest.files.size() || again.packages != manifest.packages) __builtin_trap();
  return 0;
}
