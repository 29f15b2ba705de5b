// The window framework of the Windows programs: a window object bound to a window handle, with
// one virtual On... handler per message. Every message the framework knows is listed once, in
// Window::WindowProc; the others go to OnMessage, and what a handler leaves to the system goes to
// Default(), the window procedure the window had before (the dialog procedure of the system for
// dialogs, the control's own procedure for subclassed controls).
//
// Threads: a window object is used only on the thread that created its window.
#pragma once

#include <string>

#include "platform/win32/Win32.h"

namespace ui {

class Window {
 public:
  Window() = default;
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND hwnd() const { return hwnd_; }
  bool IsWindow() const { return hwnd_ != nullptr && ::IsWindow(hwnd_); }
  // The object bound to a window handle, or null.
  static Window* FromHandle(HWND window);

  // Binds this object to an existing window (a control created by someone else) by putting the
  // framework's procedure in front of the window's own. PreSubclassWindow runs first.
  bool Subclass(HWND window);
  // Destroys the window (if any); the object stays.
  virtual bool DestroyWindow();

  // --- helpers ------------------------------------------------------------------------------
  LRESULT Send(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) const;
  bool Post(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) const;
  void SetText(const std::wstring& text);
  std::wstring Text() const;
  void Show(int command) const;
  bool IsVisible() const;
  void Enable(bool enable) const;
  bool IsEnabled() const;
  void Invalidate(bool erase = true) const;
  bool SetTimer(UINT_PTR id, UINT ms);
  void KillTimer(UINT_PTR id);
  RECT WindowRect() const;
  RECT ClientRect() const;

 protected:
  friend LRESULT CALLBACK FrameworkProc(HWND, UINT, WPARAM, LPARAM);

  // The dispatcher: one case per message, each calling its handler.
  virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  // The window's procedure before the framework's (or the dialog procedure of the system).
  virtual LRESULT DefaultProc(UINT message, WPARAM wparam, LPARAM lparam);
  // DefaultProc with the message being handled.
  LRESULT Default();

  // Called before a message of this window's thread is dispatched, for the window the message is
  // for and each of its parents; true swallows the message.
  virtual bool PreTranslateMessage(MSG* message) { return false; }
  friend class Application;

  virtual void PreSubclassWindow() {}
  // Called when the window is gone (after WM_NCDESTROY); the handle is cleared already.
  virtual void PostNcDestroy() {}

  // --- handlers: the default of each calls Default() --------------------------------------
  virtual int OnCreate(CREATESTRUCTW* create);
  virtual BOOL OnInitDialog();
  virtual void OnDestroy();
  virtual void OnClose();
  virtual void OnMove(int x, int y);
  virtual void OnSize(UINT type, int cx, int cy);
  virtual BOOL OnEraseBkgnd(HDC dc);
  virtual void OnPaint();
  virtual void OnLButtonDown(UINT flags, POINT point);
  virtual void OnLButtonUp(UINT flags, POINT point);
  virtual void OnRButtonDown(UINT flags, POINT point);
  virtual void OnMouseMove(UINT flags, POINT point);
  virtual void OnMouseHover(UINT flags, POINT point);
  virtual void OnMouseLeave();
  virtual void OnKeyDown(UINT key, UINT repeat, UINT flags);
  // WM_COMMAND: true when handled.
  virtual bool OnCommand(UINT id, UINT code, HWND control);
  virtual void OnTimer(UINT_PTR id);
  // WM_CTLCOLOR...: the brush for the control (or the dialog itself, kind CTLCOLOR_DLG).
  virtual HBRUSH OnCtlColor(HDC dc, HWND control, UINT kind);
  // WM_DRAWITEM is handed to the control's own object (DrawItem) when it has one.
  virtual void DrawItem(DRAWITEMSTRUCT* item) {}
  virtual HCURSOR OnQueryDragIcon();
  // Every other message (the application range above WM_USER included).
  virtual LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam);

  // Binds the object to a window being created by the framework (the window class procedure).
  void Attach(HWND window);
  void Detach();

  HWND hwnd_ = nullptr;
  WNDPROC previous_ = nullptr;  // subclassed controls: the control's own procedure

 private:
  struct Current {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
  };
  Current current_{};
};

// The framework's window procedure: the procedure of the framework's window classes and of
// subclassed controls.
LRESULT CALLBACK FrameworkProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace ui
