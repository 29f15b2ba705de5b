/*
 * Lists the default adapter's display modes through a Direct3D 9 object from a library loaded at
 * run time. Create must have succeeded before Enumerate finds anything; it can be repeated, which
 * renews the object but keeps the library.
 */
#include "shell/ui/Direct3DModes.h"

#include <d3d9.h>

namespace shell {

namespace {
constexpr UINT kSdkVersion = 32;
using CreateFunction = IDirect3D9*(WINAPI*)(UINT);
}  // namespace

Direct3DModes::~Direct3DModes() {
  // The object's code lies in the library, so it must go before the library is unloaded.
  Release();
  if (library_ != nullptr) FreeLibrary(library_);
}

void Direct3DModes::Release() {
  if (d3d_ != nullptr) {
    d3d_->Release();
    d3d_ = nullptr;
  }
}

bool Direct3DModes::Create() {
  Release();
  if (library_ == nullptr) library_ = LoadLibraryW(L"d3d9.dll");
  if (library_ == nullptr) return false;
  const auto create = reinterpret_cast<CreateFunction>(
      reinterpret_cast<void*>(GetProcAddress(library_, "Direct3DCreate9")));
  if (create == nullptr) return false;
  d3d_ = create(kSdkVersion);
  return d3d_ != nullptr;
}

std::vector<AdapterMode> Direct3DModes::Enumerate(const uint32_t* formats, size_t count) const {
  std::vector<AdapterMode> modes;
  if (d3d_ == nullptr) return modes;
  for (size_t f = 0; f < count; ++f) {
    const D3DFORMAT format = static_cast<D3DFORMAT>(formats[f]);
    const UINT n = d3d_->GetAdapterModeCount(D3DADAPTER_DEFAULT, format);
    for (UINT i = 0; i < n; ++i) {
      D3DDISPLAYMODE mode{};
      // A mode that cannot be read is left out, so a format may yield fewer modes than its count.
      if (d3d_->EnumAdapterModes(D3DADAPTER_DEFAULT, format, i, &mode) != D3D_OK) continue;
      modes.push_back({mode.Width, mode.Height, mode.RefreshRate, static_cast<uint32_t>(mode.Format)});
    }
  }
  return modes;
}

}  // namespace shell
