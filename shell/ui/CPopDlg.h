// The advertisement pop-up: a small topmost window without a task-bar button that fades in at
// the bottom-right corner of the work area (above the task bar). Kinds 1 to 4 show two pictures
// of their kind and an enter-game button; kind 5 shows a web page in an embedded browser and
// stays hidden until the page has been downloaded.
//
// Threads: the window belongs to the pop-up's own user-interface thread (CPopupThread), which
// creates, shows and destroys it. closing() may be read from any thread (the watchdog); the
// other members are used on the pop-up's thread only.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "shell/ui/CPicButtion.h"
#include "shell/ui/CWebView.h"
#include "ui/Dialog.h"

namespace shell {

class CPopDlg : public ui::Dialog {
 public:
  static constexpr int kTemplate = 179;
  static constexpr int kBackground = 181;
  static constexpr int kWidth = 340;
  static constexpr int kHeight = 188;
  static constexpr UINT kFadeMs = 300;
  enum : int { kIdClose = 1049, kIdEnter = 1050, kIdPicture = 0, kIdBrowser = -1 };
  enum : int { kFirstPictureKind = 1, kLastPictureKind = 4, kWebKind = 5 };

  // `kind` 1 to 5; `mainWindow`: where the enter button reports (may be null).
  CPopDlg(int kind, HWND mainWindow);
  ~CPopDlg() override;

  // The page a kind-5 pop-up shows; before the window is created.
  void SetAddress(const std::wstring& address) { address_ = address; }
  // Called (on the pop-up's thread) once the pop-up starts closing: the thread's watchdog hears
  // of it at once.
  void SetClosingObserver(std::function<void()> observer) { onClosing_ = std::move(observer); }

  // Creates the window from its template with the desktop as parent, places it topmost at the
  // corner without activating it and fades it in. False when the window could not be created.
  bool ShowPopup();
  // Closes the pop-up as its close button does (on the pop-up's thread): closing flag set, the
  // thread's message loop asked to end (WM_QUIT), the window destroyed. Nothing when it is
  // closing already.
  void ClosePopup();

  int kind() const { return kind_; }
  HWND mainWindow() const { return main_; }
  bool closing() const { return closing_.load(); }
  const std::wstring& address() const { return address_; }
  CPicButtion& closeButton() { return close_; }
  CPicButtion& picture1() { return picture1_; }
  CPicButtion& picture2() { return picture2_; }
  CPicButtion& enterButton() { return enter_; }
  CWebView& browser() { return browser_; }
  // Where the pop-up goes on this screen (screen coordinates).
  static RECT PlacementRect();

 protected:
  BOOL OnInitDialog() override;
  BOOL OnEraseBkgnd(HDC dc) override;
  bool OnCommand(UINT id, UINT code, HWND control) override;
  // Neither Escape nor Enter closes the pop-up: only its buttons and its watchdog do.
  void OnOK() override {}
  void OnCancel() override {}

 private:
  CPicButtion close_, picture1_, picture2_, enter_;
  std::atomic<bool> closing_{false};
  int kind_;
  HWND main_;
  CWebView browser_;
  std::wstring address_;
  HBITMAP background_ = nullptr;
  std::function<void()> onClosing_;
};

}  // namespace shell
