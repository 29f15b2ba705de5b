#include "ui/Dialog.h"

#include "ui/Application.h"

namespace ui {

namespace {

// The system sends a dialog its initialisation messages only when the dialog has a dialog
// procedure; the framework's window procedure has handled each message before this one is
// asked, so it leaves everything to the system.
INT_PTR CALLBACK SystemDefaultsDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

}  // namespace

bool Dialog::Create(HWND parent) {
  Application::AnnounceCreation(this);
  HWND window = CreateDialogParamW(Application::Instance(), MAKEINTRESOURCEW(templateId_), parent,
                                   &SystemDefaultsDialogProc, 0);
  Application::AnnounceCreation(nullptr);
  if (window == nullptr) {
    // A window that failed in WM_CREATE was bound and is gone again.
    hwnd_ = nullptr;
    return false;
  }
  return true;
}

intptr_t Dialog::DoModal(HWND parent) {
  if (!IsWindow() && !Create(parent)) return -1;
  const bool ownerWasEnabled = parent != nullptr && IsWindowEnabled(parent);
  if (ownerWasEnabled) EnableWindow(parent, FALSE);
  Show(SW_SHOW);
  const intptr_t result = Application::RunModalLoop(this);
  if (ownerWasEnabled) EnableWindow(parent, TRUE);
  if (parent != nullptr) SetActiveWindow(parent);
  DestroyWindow();
  return result;
}

void Dialog::EndDialog(intptr_t result) {
  Application::EndModalLoop(this, result);
  if (IsWindow()) Show(SW_HIDE);
}

LRESULT Dialog::DefaultProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (previous_ != nullptr) return CallWindowProcW(previous_, hwnd_, message, wparam, lparam);
  return DefDlgProcW(hwnd_, message, wparam, lparam);
}

bool Dialog::OnCommand(UINT id, UINT code, HWND control) {
  if (id == IDOK && code == BN_CLICKED) {
    OnOK();
    return true;
  }
  if (id == IDCANCEL && code == BN_CLICKED) {
    OnCancel();
    return true;
  }
  return false;
}

}  // namespace ui
