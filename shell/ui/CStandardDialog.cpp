/*
 * Makes a dialog whose surface cannot be seen: the surface is filled with a key colour, and the
 * layered window leaves that colour out. Closing the dialog closes its parent window first.
 */
#include "shell/ui/CStandardDialog.h"

namespace shell {

SetLayeredWindowAttributesFn LayeredAttributesFunction() {
  static const SetLayeredWindowAttributesFn function = reinterpret_cast<SetLayeredWindowAttributesFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"User32.DLL"), "SetLayeredWindowAttributes")));
  return function;
}

CStandardDialog::~CStandardDialog() {
  if (keyBrush_ != nullptr) DeleteObject(keyBrush_);
}

BOOL CStandardDialog::OnInitDialog() {
  const BOOL result = ui::Dialog::OnInitDialog();
  if (keyBrush_ == nullptr) keyBrush_ = CreateSolidBrush(kKeyColour);
  SetWindowLongW(hwnd_, GWL_EXSTYLE, GetWindowLongW(hwnd_, GWL_EXSTYLE) | WS_EX_LAYERED);
  if (SetLayeredWindowAttributesFn set = LayeredAttributesFunction()) set(hwnd_, kKeyColour, 0, LWA_COLORKEY);
  return result;
}

// Only the surface gets the key brush; controls keep the base class's brushes. The brush stays
// owned by this object, which deletes it in the destructor.
HBRUSH CStandardDialog::OnCtlColor(HDC dc, HWND control, UINT kind) {
  if (kind == CTLCOLOR_DLG) return keyBrush_;
  return ui::Dialog::OnCtlColor(dc, control, kind);
}

void CStandardDialog::OnOK() {
  if (HWND parent = GetParent(hwnd_)) SendMessageW(parent, WM_CLOSE, 0, 0);
  ui::Dialog::OnOK();
}

void CStandardDialog::OnCancel() {
  if (HWND parent = GetParent(hwnd_)) SendMessageW(parent, WM_CLOSE, 0, 0);
  ui::Dialog::OnCancel();
}

}  // namespace shell
