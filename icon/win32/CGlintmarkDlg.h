// icon.exe's windows: the dialog that is never shown but owns the highlight, the overlays that
// play the highlight's movies over the desktop, and the function that creates them.
//
// Threads: everything here runs on the user-interface thread.
#pragma once

#include <memory>

#include "flash/ui/CMicroEnterprise.h"
#include "ui/Dialog.h"

namespace icon {

// Creates the overlay's window: a borderless, topmost tool window with the cross cursor (style
// WS_POPUP | WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, extended style WS_EX_TOPMOST |
// WS_EX_TOOLWINDOW | WS_EX_LAYERED) at x, y with the size, owned by `owner` (null: none). The
// page's own creation loads its movie. False when the window could not be created.
bool CreateOverlay(HWND owner, flash::CMicroEnterprise* overlay, int x, int y, int width, int height);

class CGlintmarkDlg : public ui::Dialog {
 public:
  CGlintmarkDlg();
  ~CGlintmarkDlg() override;

  // Finds the product's shortcut on the desktop and shows the big and then the small overlay
  // beside it. Nothing is shown when the shortcut is not found or the search fails; every
  // failure ends here. Overlays of an earlier call are replaced.
  void ShowHighlight();

  flash::CMicroEnterprise* bigOverlay() const { return big_.get(); }
  flash::CMicroEnterprise* smallOverlay() const { return small_.get(); }

 protected:
  BOOL OnInitDialog() override;
  void OnPaint() override;
  HCURSOR OnQueryDragIcon() override;
  bool OnCommand(UINT id, UINT code, HWND control) override;
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  HICON icon_;
  std::unique_ptr<flash::CMicroEnterprise> big_;
  std::unique_ptr<flash::CMicroEnterprise> small_;
};

}  // namespace icon
