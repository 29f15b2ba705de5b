// An intro page: a layered pop-up window beside the launcher that plays one movie from the
// program's resources. Until the movie player arrives the page is shown as an empty frame.
#pragma once

#include "ui/Window.h"

namespace flash {

class CMicroEnterprise : public ui::Window {
 public:
  // The movie's resource number (type "SWF").
  explicit CMicroEnterprise(int movieResource) : movie_(movieResource) {}
  ~CMicroEnterprise() override;

  // Registers the page class once and creates the page (WS_EX_LAYERED, WS_POPUP | WS_VISIBLE |
  // WS_CLIPSIBLINGS) at x, y with the size, owned by `owner`.
  bool Create(HWND owner, int x, int y, int width, int height);
  // The window that mouse input on the movie is forwarded to (the launcher's host).
  void SetForwardWindow(HWND window) { forward_ = window; }
  HWND forwardWindow() const { return forward_; }
  // Hides the page (and its movie) once it was created.
  void Hide();
  int movie() const { return movie_; }
  bool created() const { return created_; }

 protected:
  int OnCreate(CREATESTRUCTW* create) override;
  void OnLButtonDown(UINT flags, POINT point) override;
  void OnPaint() override;

 private:
  int movie_;
  HWND forward_ = nullptr;
  bool created_ = false;
};

}  // namespace flash
