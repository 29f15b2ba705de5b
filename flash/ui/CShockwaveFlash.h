// The Flash Player control hosted as an ActiveX control in a child window (the system's control
// host window class, loaded at run time; no class library). Mouse input on the movie is handed to
// a forward window: a press is posted there and then seen by the movie, a move only posted there,
// and a right press is swallowed (no player context menu).
//
// Most machines (and Wine) have no Flash control: Create then answers false and leaves no window;
// the caller shows something else (CMicroEnterprise shows a still picture).
//
// Embedding it (launcher intro pages, icon overlay):
//     flash::CShockwaveFlash movie;
//     if (movie.Create(parent, rect, 500)) {       // parent: any window of this thread
//       movie.SetForwardWindow(dragTarget);         // optional
//       movie.LoadMovie(0, L"C:\\...\\movie.swf");
//       movie.SetBGColor(L"#C8C8C8"); movie.SetLoop(false); movie.SetPlaying(true); movie.SetScaleMode(3);
//     }
// COM must be initialised on the thread (single-threaded apartment). Used on that thread only.
#pragma once

#include <memory>
#include <string>

#include "ui/AxHost.h"

struct IDispatch;

namespace flash {

class CShockwaveFlash : public ui::AxHost {
 public:
  // The Flash Player control's class id.
  static constexpr wchar_t kClassId[] = L"{D27CDB6E-AE6D-11CF-96B8-444553540000}";
  // The dispatch ids of the calls the pages make.
  enum : long {
    kDispLoop = 106,
    kDispScaleMode = 120,
    kDispPlaying = 125,
    kDispBGColor = 140,
    kDispLoadMovie = 142,
  };

  CShockwaveFlash();
  ~CShockwaveFlash() override;

  // Creates the control as a child of `parent` filling `rect` (WS_CHILD | WS_VISIBLE |
  // WS_CLIPSIBLINGS | WS_CLIPCHILDREN) with `id`, and takes over the control's own window so that
  // its mouse input can be forwarded. False when the control is not installed (no window left).
  bool Create(HWND parent, const RECT& rect, int id);
  // The window that mouse input on the movie goes to (may be null: nothing is forwarded).
  void SetForwardWindow(HWND window) { forward_ = window; }
  HWND forwardWindow() const { return forward_; }

  // Puts the mouse handling above in front of `controlWindow` (the control's own window; Create
  // does this). False when the window is taken already.
  bool AttachInput(HWND controlWindow);

  // The control's calls; each false without a control or when the control refuses.
  bool LoadMovie(int layer, const std::wstring& url);
  bool SetBGColor(const std::wstring& colour);
  bool SetLoop(bool loop);
  bool SetPlaying(bool playing);
  bool SetScaleMode(int mode);

 private:
  class Input;
  IDispatch* Dispatch() const;
  bool Put(long dispid, const void* variant) const;

  HWND forward_ = nullptr;
  std::unique_ptr<Input> input_;  // the control's own window, subclassed
};

}  // namespace flash
