// Dialogs from resource templates, modeless (Create) or modal (DoModal). Templates name the
// framework's dialog class (ui::kDialogClass), so the dialog object sees WM_CREATE and every
// later message; what it leaves to the system goes to the system's dialog procedure.
#pragma once

#include <cstdint>

#include "ui/Window.h"

namespace ui {

class Dialog : public Window {
 public:
  explicit Dialog(int templateId) : templateId_(templateId) {}

  int templateId() const { return templateId_; }
  // Creates the dialog window from its template, owned by `parent` (may be null); not shown
  // unless the template says WS_VISIBLE. False when the window could not be created.
  bool Create(HWND parent);
  // Creates the dialog, disables the owner and runs a message loop until EndDialog.
  intptr_t DoModal(HWND parent);
  // Ends a modal loop running on this dialog and hides it (a modeless dialog is only hidden).
  void EndDialog(intptr_t result);

 protected:
  LRESULT DefaultProc(UINT message, WPARAM wparam, LPARAM lparam) override;
  bool OnCommand(UINT id, UINT code, HWND control) override;
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }

 private:
  friend class Application;
  int templateId_;
  bool modalRunning_ = false;
  intptr_t modalResult_ = 0;
};

}  // namespace ui
