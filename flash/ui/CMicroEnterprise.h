// An intro page: a layered pop-up window that plays one movie from the program's resources
// (type "SWF") through the Flash control, with the movie's background colour (#C8C8C8) made
// transparent. Where the Flash control is missing (most machines, and Wine) the page shows a
// still picture instead: the PNG resource with the movie's number, drawn at the page's top-left
// corner (the same colour is transparent there too). Without either the page stays empty; no
// message is shown in any case.
//
// Embedding it (the launcher's intro, the desktop icon's overlay):
//     flash::CMicroEnterprise page(172);            // SWF resource 172, still picture PNG 172
//     page.Create(owner, x, y, width, height);      // visible at once; owner may be null
//     page.SetForwardWindow(dragTarget);            // clicks on the movie reach this window
//     ...  page.Hide();                             // hides page and movie
// The program's resource script holds `172 SWF "intro1.swf"` and `172 PNG "intro1.png"`.
// COM must be initialised on the thread; the page is used on the thread that created it.
#pragma once

#include <string>

#include "flash/ui/CShockwaveFlash.h"
#include "flash/ui/StillPicture.h"
#include "ui/Window.h"

namespace flash {

class CMicroEnterprise : public ui::Window {
 public:
  // The movie's background colour, transparent on the page.
  static constexpr COLORREF kMovieBackground = RGB(0xC8, 0xC8, 0xC8);
  static constexpr int kFlashControlId = 500;

  // The movie's resource number (type "SWF"; the still picture: type "PNG", same number).
  explicit CMicroEnterprise(int movieResource) : movie_(movieResource) {}
  // Destroys the page and removes the movie's temporary file.
  ~CMicroEnterprise() override;

  // Registers the page class once and creates the page (WS_EX_LAYERED, WS_POPUP | WS_VISIBLE |
  // WS_CLIPSIBLINGS) at x, y with the size, owned by `owner`.
  bool Create(HWND owner, int x, int y, int width, int height);
  // The window that mouse input on the movie is forwarded to (the launcher's host).
  void SetForwardWindow(HWND window);
  HWND forwardWindow() const { return flash_.forwardWindow(); }
  // Hides the page (and its movie) once it was created.
  void Hide();

  int movie() const { return movie_; }
  bool created() const { return created_; }
  // Whether the Flash control plays the movie, or the still picture stands in for it.
  bool playsMovie() const { return flash_.IsWindow(); }
  bool showsStill() const { return !playsMovie() && still_.loaded(); }
  const StillPicture& still() const { return still_; }
  // The temporary copy of the movie handed to the control (empty without a control or movie).
  const std::wstring& movieFile() const { return movieFile_; }

 protected:
  int OnCreate(CREATESTRUCTW* create) override;
  void OnLButtonDown(UINT flags, POINT point) override;
  BOOL OnEraseBkgnd(HDC dc) override;
  void OnPaint() override;

 private:
  // Copies the SWF resource to a new temporary file; false when it is missing or empty.
  bool WriteMovieFile();

  int movie_;
  bool created_ = false;
  CShockwaveFlash flash_;
  StillPicture still_;
  std::wstring movieFile_;
};

}  // namespace flash
