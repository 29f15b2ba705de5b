// The embedded browser: the system's web browser control hosted in a child window, used as the
// news area of the main dialog. Where the control cannot be created (no browser engine), nothing
// is shown there and everything else works on.
#pragma once

#include <atomic>
#include <string>

#include "ui/AxHost.h"

namespace shell {

class CWebView : public ui::AxHost {
 public:
  CWebView() = default;
  ~CWebView() override;
  // Shown (SW_SHOW) when a page download completes (pop-ups); null for the main dialog. Set and
  // read on the thread of the browser's window.
  void SetOwnerWindow(HWND owner) { owner_ = owner; }
  HWND ownerWindow() const { return owner_; }

  // Creates the control as a visible child without 3-D border and scroll bars. False (no window
  // left, no message) when the control is not available.
  bool Create(HWND parent, const RECT& rect, int id);
  // Navigates to `address`; false without a control.
  bool Navigate(const std::string& address);
  // What the control reports when a download completes (also called by tests).
  void OnDownloadComplete();
  // How many downloads completed (any thread may read it).
  int downloadsCompleted() const { return downloads_.load(); }

 private:
  class Events;
  void Disconnect();

  HWND owner_ = nullptr;
  Events* events_ = nullptr;  // the control's event sink (one reference held here)
  DWORD cookie_ = 0;          // its connection
  std::atomic<int> downloads_{0};
};

}  // namespace shell
