// The embedded browser: the system's web browser control hosted in a child window, used as the
// news area of the main dialog. Where the control cannot be created (no browser engine), nothing
// is shown there and everything else works on.
#pragma once

#include <string>

#include "ui/AxHost.h"

namespace shell {

class CWebView : public ui::AxHost {
 public:
  CWebView() = default;
  // Shown when a page download completes (pop-ups); null for the main dialog.
  void SetOwnerWindow(HWND owner) { owner_ = owner; }
  HWND ownerWindow() const { return owner_; }

  // Creates the control as a visible child without 3-D border and scroll bars. False (no window
  // left, no message) when the control is not available.
  bool Create(HWND parent, const RECT& rect, int id);
  // Navigates to `address`; false without a control.
  bool Navigate(const std::string& address);

 private:
  HWND owner_ = nullptr;
};

}  // namespace shell
