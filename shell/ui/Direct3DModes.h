// The display modes of the default adapter as Direct3D 9 lists them, for the resolution list of
// the game setup dialog. The system's d3d9.dll is loaded when first needed, so that the launcher
// starts on a machine without it (the list then stays empty).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32/Win32.h"
#include "shell/GameSetup.h"

struct IDirect3D9;

namespace shell {

class Direct3DModes {
 public:
  Direct3DModes() = default;
  ~Direct3DModes();
  Direct3DModes(const Direct3DModes&) = delete;
  Direct3DModes& operator=(const Direct3DModes&) = delete;

  // Releases the object made by an earlier call and makes a new one (SDK version 32). False when
  // the library or the object is not there.
  bool Create();
  void Release();
  bool created() const { return d3d_ != nullptr; }

  // Every mode of the default adapter for each format, the formats one after the other in the
  // order given, each format's modes in the adapter's order. Empty without an object.
  std::vector<AdapterMode> Enumerate(const uint32_t* formats, size_t count) const;

 private:
  HMODULE library_ = nullptr;  // kept loaded while the object lives
  IDirect3D9* d3d_ = nullptr;
};

}  // namespace shell
