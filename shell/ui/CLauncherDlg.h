// The launcher's main dialog: laid over the skin window, transparent but for its controls. It
// owns the update engine and turns the engine's messages into what the player sees (status and
// version labels, two progress bars, the buttons), keeps the tray icon, the update log, the news
// browser, the intro pages and the background music, and is the only place where the launcher
// closes or starts the game.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/Process.h"
#include "flash/ui/CMicroEnterprise.h"
#include "platform/win32/WindowNotifier.h"
#include "shell/ui/CConfig.h"
#include "shell/ui/CPicButtion.h"
#include "shell/ui/CPicProgress.h"
#include "shell/ui/CPopupThread.h"
#include "shell/ui/CStandardDialog.h"
#include "shell/ui/CWebView.h"
#include "shell/ui/MusicPlayer.h"
#include "ui/Dialog.h"

namespace shell {

// The update log window: one read-only edit control that the download log is appended to.
class DownloadInfo : public ui::Dialog {
 public:
  DownloadInfo() : ui::Dialog(103) {}
  void Append(const std::wstring& text);
  std::wstring LogText() const;

 protected:
  BOOL OnInitDialog() override;
};

class CLauncherDlg : public CStandardDialog {
 public:
  static constexpr int kTemplate = 102;
  // Command identifiers.
  enum : int {
    kIdLabel = 1,
    kIdManualUpdate = 1001,
    kIdStartGame = 1002,
    kIdGameSetup = 1003,
    kIdUpdateLog = 1004,
    kIdQuit = 1005,
    kIdMinimize = 1042,
    kIdMusic = 1043,
    kIdIntro = 1047,
    kIdNextPage = 1048,
    kIdBrowser = 0xFFFF,
  };
  static constexpr UINT kTrayCallback = 0x482;
  static constexpr UINT kTrayIconId = 1;
  static constexpr UINT_PTR kMusicTimer = 10011;
  static constexpr UINT_PTR kIntroTimer = 10012;

  // The controls, in the order of the control table.
  enum Label { kStatus1, kStatus2, kLocalGame, kLatestGame, kLocalLauncher, kLatestLauncher, kLabelCount };
  enum Button {
    kManualUpdate, kStartGame, kGameSetup, kQuit, kMinimize, kIntro, kNextPage, kMusicOn, kMusicOff,
    kDecoration1, kDecoration2, kDecoration3, kDecoration4, kButtonCount
  };
  enum Bar { kFileBar, kStageBar, kBarCount };

  // `engine`: the update engine to own; null makes one for the running program's installation.
  explicit CLauncherDlg(std::unique_ptr<engine::Process> engine = nullptr);
  ~CLauncherDlg() override;

  void SetStartMode(bool hidden, uint32_t delayMs) override;
  void OnHostMoved() override;

  // Stops the engine, waits for its update thread while handling the messages it sends to this
  // window, saves the streaming state and closes the windows.
  void CloseLauncher();
  void LaunchGame();
  void ToggleVisibility();
  void ShowIntroPage();
  void NextIntroPage();
  // Shows a picture pop-up of `kind` (1 to 4) on a thread of its own; its enter button starts the
  // game through this window. Any thread.
  bool StartPicturePopup(int kind);
  // Whether a picture pop-up of `kind` is still up (its thread has not ended). Any thread.
  bool PicturePopupShown(int kind);
  // Sends nothing: overridden to close the host, end the dialog and remove the tray icon.
  bool DestroyWindow() override;

  // --- state, for the host and tests ---------------------------------------------------------
  CPicButtion& label(Label which) { return labels_[which]; }
  CPicButtion& button(Button which) { return buttons_[which]; }
  CPicProgress& bar(Bar which) { return bars_[which]; }
  CWebView& browser() { return browser_; }
  DownloadInfo& updateLog() { return log_; }
  CConfig& gameSetup() { return config_; }
  engine::Process* engine() { return engine_.get(); }
  bool visibleFlag() const { return visible_; }
  bool musicPlaying() const { return musicPlaying_ != 0; }
  bool musicReady() const { return music_.ready(); }
  int introPage() const { return page_; }
  uint32_t introDuration() const { return pageDuration_; }
  flash::CMicroEnterprise* introPageWindow(int page) const;
  // The pop-ups (advertisements and pictures); closed and their threads ended with the launcher.
  PopupThreads& popups() { return popups_; }
  bool trayIconAdded() const { return trayAdded_; }
  const NOTIFYICONDATAW& trayRecord() const { return tray_; }
  bool closed() const { return closed_; }

 protected:
  BOOL OnInitDialog() override;
  bool OnCommand(UINT id, UINT code, HWND control) override;
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
  void OnClose() override;
  bool PreTranslateMessage(MSG* message) override;
  void OnLButtonDown(UINT flags, POINT point) override;
  void OnMouseMove(UINT flags, POINT point) override;
  void OnLButtonUp(UINT flags, POINT point) override;
  BOOL OnEraseBkgnd(HDC dc) override;
  void OnPaint() override;
  HCURSOR OnQueryDragIcon() override;
  void OnTimer(UINT_PTR id) override;
  // The engine's sink: window messages to this dialog.
  virtual std::unique_ptr<platform::Notifier> CreateNotifier();

 private:
  // One engine message; the text of a posted text notification is freed by the caller.
  void OnEngineMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void SetLabel(Label which, const std::wstring& text);
  void CreateControls();
  void ToggleMusic();
  void CreateIntroPage(int page);
  // Frees the texts of posted notifications still queued for this window (it is going away).
  void DropQueuedNotifications();
  std::string SettingsPath() const;

  HICON icon_ = nullptr;
  CWebView browser_;
  std::array<CPicButtion, kLabelCount> labels_;
  std::array<CPicProgress, kBarCount> bars_;
  std::array<CPicButtion, kButtonCount> buttons_;
  int32_t musicPlaying_ = 0;
  DownloadInfo log_;
  CConfig config_;
  std::unique_ptr<engine::Process> engine_;
  std::unique_ptr<platform::Notifier> notifier_;
  NOTIFYICONDATAW tray_{};
  bool trayAdded_ = false;
  MusicPlayer music_;
  bool comInitialised_ = false;
  bool visible_ = true;
  std::array<std::unique_ptr<flash::CMicroEnterprise>, 4> pages_;
  int page_ = 0;
  uint64_t pageStart_ = 0;
  uint32_t pageDuration_ = 0;
  POINT dragPoint_{};
  bool dragging_ = false;
  bool closing_ = false;
  bool painted_ = false;
  bool closed_ = false;
  PopupThreads popups_;
};

}  // namespace shell
