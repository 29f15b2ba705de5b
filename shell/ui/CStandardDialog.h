// The dialog side of the launcher's two-window skin: a colour-keyed layered dialog whose surface
// is painted in the key colour and so is fully transparent; only its controls are seen, and
// clicks on the surface fall through to the host window under it.
#pragma once

#include <cstdint>

#include "ui/Dialog.h"

namespace shell {

class CStandardDialog : public ui::Dialog {
 public:
  static constexpr COLORREF kKeyColour = RGB(0, 255, 0);

  CStandardDialog(int templateId) : ui::Dialog(templateId) {}
  ~CStandardDialog() override;

  // The start parameters (hidden start, update delay); nothing here.
  virtual void SetStartMode(bool hidden, uint32_t delayMs) {}
  // Called by the host after each move of the host.
  virtual void OnHostMoved() = 0;

 protected:
  BOOL OnInitDialog() override;
  HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind) override;
  // Closing the dialog closes the host too.
  void OnOK() override;
  void OnCancel() override;

  HBRUSH keyBrush_ = nullptr;
};

// SetLayeredWindowAttributes, looked up by name in User32 (null where the system has none).
using SetLayeredWindowAttributesFn = BOOL(WINAPI*)(HWND, COLORREF, BYTE, DWORD);
SetLayeredWindowAttributesFn LayeredAttributesFunction();

}  // namespace shell
