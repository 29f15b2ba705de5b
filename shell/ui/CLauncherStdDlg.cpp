#include "shell/ui/CLauncherStdDlg.h"

#include "platform/Text.h"
#include "text/var_container.h"
#include "ui/Application.h"

namespace shell {

BOOL CLauncherStdDlg::OnInitDialog() {
  const BOOL result = CTranslucentDialog::OnInitDialog();
  const std::u16string title = platform::Utf8ToUtf16(TableText("AppName"));
  SetWindowTextW(hwnd_, reinterpret_cast<const wchar_t*>(title.c_str()));
  return result;
}

void CLauncherStdDlg::OnClose() {
  CLauncherDlg* dialog = launcherDialog();
  if (dialog != nullptr && dialog->IsWindow() && !dialog->closed()) {
    // The main dialog stops the engine first; it closes this window again when it is done.
    dialog->CloseLauncher();
    return;
  }
  ui::Application::EndModalLoop(this, 0);
}

}  // namespace shell
