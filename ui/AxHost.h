// ActiveX controls hosted in a child window without a class library: the system's control host
// window class ("AtlAxWin" of atl.dll, loaded when first needed) creates the control named by a
// class id or program id and keeps it in place.
#pragma once

#include <string>

#include "ui/Window.h"

struct IUnknown;

namespace ui {

class AxHost : public Window {
 public:
  AxHost() = default;
  ~AxHost() override;

  // Creates the host window as a child of `parent` at `rect` with `id` and the control `control`
  // (for example a class id in braces). False when the host library, its window class or the
  // control is not available; then no window remains.
  bool Create(HWND parent, const RECT& rect, int id, const std::wstring& control, DWORD style);
  // The control's IUnknown (owned by the host window; AddRef'd for the caller), or null.
  IUnknown* Control() const;
  // Sets a property of the control host (for example "DocHostFlags") through its dispatch
  // interface; false when the host does not offer it.
  bool SetHostProperty(const wchar_t* name, long value) const;
};

}  // namespace ui
