// The launcher's skin window: the layered host of the main dialog.
#pragma once

#include <memory>

#include "engine/Process.h"
#include "shell/ui/CLauncherDlg.h"
#include "shell/ui/CTranslucentDialog.h"

namespace shell {

class CLauncherStdDlg : public CTranslucentDialog {
 public:
  // `engine`: handed to the main dialog (null: the running program's installation).
  explicit CLauncherStdDlg(std::unique_ptr<engine::Process> engine = nullptr) : engine_(std::move(engine)) {}
  CLauncherDlg* launcherDialog() { return static_cast<CLauncherDlg*>(StandardDialog()); }

 protected:
  CStandardDialog* CreateStandardDialog() override { return new CLauncherDlg(TakeEngine()); }
  std::unique_ptr<engine::Process> TakeEngine() { return std::move(engine_); }
  void InitChildren() override {}
  BOOL OnInitDialog() override;
  // Closing the host closes the launcher the one way there is.
  void OnClose() override;

 private:
  std::unique_ptr<engine::Process> engine_;
};

}  // namespace shell
