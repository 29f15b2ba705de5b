/*
 * Routes a window's messages to the object bound to it and hands the system what the object leaves
 * alone. The binding is a window property holding the object's address, which Attach sets, Detach
 * removes and FromHandle reads. FrameworkProc finds the object, records the message in current_
 * and calls WindowProc, which unpacks the parameters for a handler; Default() sends the recorded
 * message on. A binding starts with Subclass or an announced creation and ends at WM_NCDESTROY or
 * with the object.
 */
#include "ui/Window.h"

#include <windowsx.h>

#include "ui/Application.h"

namespace ui {

namespace {

constexpr wchar_t kObjectProperty[] = L"ui.Window";

// The macros keep the sign: while the mouse is captured, a point left of or above the client area
// has negative coordinates.
POINT PointOf(LPARAM lparam) { return POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)}; }

}  // namespace

Window::~Window() {
  // The derived part of the object is gone by now, so messages sent during this destruction reach
  // the base handlers only. A class that relies on its own OnDestroy has to destroy the window
  // earlier.
  if (hwnd_ != nullptr && ::IsWindow(hwnd_)) {
    HWND window = hwnd_;
    ::DestroyWindow(window);
  }
  if (hwnd_ != nullptr) Detach();
}

Window* Window::FromHandle(HWND window) {
  if (window == nullptr) return nullptr;
  return static_cast<Window*>(GetPropW(window, kObjectProperty));
}

void Window::Attach(HWND window) {
  hwnd_ = window;
  SetPropW(window, kObjectProperty, this);
}

void Window::Detach() {
  if (hwnd_ != nullptr && ::IsWindow(hwnd_)) {
    RemovePropW(hwnd_, kObjectProperty);
    // Puts a subclassed control's own procedure back, so that the control can live on without this
    // object.
    if (previous_ != nullptr) SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
  }
  previous_ = nullptr;
  hwnd_ = nullptr;
}

bool Window::Subclass(HWND window) {
  // A second binding would make FrameworkProc its own previous procedure, and DefaultProc would
  // then call itself without end.
  if (window == nullptr || FromHandle(window) != nullptr) return false;
  // Set before the hook, so that PreSubclassWindow can already use the helpers that need the
  // handle.
  hwnd_ = window;
  PreSubclassWindow();
  // The property must be in place before the procedure changes, or FrameworkProc would find no
  // object for the first messages.
  Attach(window);
  previous_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FrameworkProc)));
  return previous_ != nullptr;
}

bool Window::DestroyWindow() {
  if (hwnd_ == nullptr) return false;
  return ::DestroyWindow(hwnd_) != FALSE;
}

LRESULT Window::Send(UINT message, WPARAM wparam, LPARAM lparam) const {
  return SendMessageW(hwnd_, message, wparam, lparam);
}

bool Window::Post(UINT message, WPARAM wparam, LPARAM lparam) const {
  return PostMessageW(hwnd_, message, wparam, lparam) != FALSE;
}

void Window::SetText(const std::wstring& text) { SetWindowTextW(hwnd_, text.c_str()); }

std::wstring Window::Text() const {
  const int length = GetWindowTextLengthW(hwnd_);
  // One element more for the terminator: a length of 5 gives a buffer of 6. The reported length
  // can exceed the real one, so the number of characters copied sets the final size.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(hwnd_, &text[0], length + 1);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

void Window::Show(int command) const { ShowWindow(hwnd_, command); }
bool Window::IsVisible() const { return IsWindowVisible(hwnd_) != FALSE; }
void Window::Enable(bool enable) const { EnableWindow(hwnd_, enable ? TRUE : FALSE); }
bool Window::IsEnabled() const { return IsWindowEnabled(hwnd_) != FALSE; }
void Window::Invalidate(bool erase) const { InvalidateRect(hwnd_, nullptr, erase ? TRUE : FALSE); }
bool Window::SetTimer(UINT_PTR id, UINT ms) { return ::SetTimer(hwnd_, id, ms, nullptr) != 0; }
void Window::KillTimer(UINT_PTR id) { ::KillTimer(hwnd_, id); }

RECT Window::WindowRect() const {
  RECT rect{};
  GetWindowRect(hwnd_, &rect);
  return rect;
}

RECT Window::ClientRect() const {
  RECT rect{};
  GetClientRect(hwnd_, &rect);
  return rect;
}

LRESULT Window::DefaultProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (previous_ != nullptr) return CallWindowProcW(previous_, hwnd_, message, wparam, lparam);
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

// Repeats the message with its original parameters; a handler that wants to pass on changed ones
// must call DefaultProc itself.
LRESULT Window::Default() { return DefaultProc(current_.message, current_.wparam, current_.lparam); }

int Window::OnCreate(CREATESTRUCTW*) { return static_cast<int>(Default()); }
BOOL Window::OnInitDialog() { return static_cast<BOOL>(Default()); }
void Window::OnDestroy() { Default(); }
void Window::OnClose() { Default(); }
void Window::OnMove(int, int) { Default(); }
void Window::OnSize(UINT, int, int) { Default(); }
BOOL Window::OnEraseBkgnd(HDC) { return static_cast<BOOL>(Default()); }
void Window::OnPaint() { Default(); }
void Window::OnLButtonDown(UINT, POINT) { Default(); }
void Window::OnLButtonUp(UINT, POINT) { Default(); }
void Window::OnRButtonDown(UINT, POINT) { Default(); }
void Window::OnMouseMove(UINT, POINT) { Default(); }
void Window::OnMouseHover(UINT, POINT) { Default(); }
void Window::OnMouseLeave() { Default(); }
void Window::OnKeyDown(UINT, UINT, UINT) { Default(); }
// Does not call Default() as the other handlers do: WindowProc does that on false, and the command
// would otherwise be passed on twice.
bool Window::OnCommand(UINT, UINT, HWND) { return false; }
void Window::OnTimer(UINT_PTR) { Default(); }
HBRUSH Window::OnCtlColor(HDC, HWND, UINT) { return reinterpret_cast<HBRUSH>(Default()); }
HCURSOR Window::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
LRESULT Window::OnMessage(UINT, WPARAM, LPARAM) { return Default(); }

LRESULT Window::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:  // the window exists; -1 aborts its creation
      return OnCreate(reinterpret_cast<CREATESTRUCTW*>(lparam));
    case WM_INITDIALOG:  // a dialog's controls exist; TRUE lets the system set the focus
      return OnInitDialog();
    case WM_DESTROY:
      OnDestroy();
      return 0;
    case WM_CLOSE:
      OnClose();
      return 0;
    case WM_MOVE:  // client origin in screen coordinates
      // The casts restore the sign, needed on a monitor left of or above the primary one: a low
      // word of 0xFFF6 means x = -10, not 65526.
      OnMove(static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam)));
      return 0;
    case WM_SIZE:
      OnSize(static_cast<UINT>(wparam), LOWORD(lparam), HIWORD(lparam));
      return 0;
    case WM_ERASEBKGND:  // nonzero: the background counts as erased
      return OnEraseBkgnd(reinterpret_cast<HDC>(wparam));
    case WM_PAINT:
      OnPaint();
      return 0;
    case WM_LBUTTONDOWN:
      OnLButtonDown(static_cast<UINT>(wparam), PointOf(lparam));
      return 0;
    case WM_LBUTTONUP:
      OnLButtonUp(static_cast<UINT>(wparam), PointOf(lparam));
      return 0;
    case WM_RBUTTONDOWN:
      OnRButtonDown(static_cast<UINT>(wparam), PointOf(lparam));
      return 0;
    case WM_MOUSEMOVE:
      OnMouseMove(static_cast<UINT>(wparam), PointOf(lparam));
      return 0;
    case WM_MOUSEHOVER:
      OnMouseHover(static_cast<UINT>(wparam), PointOf(lparam));
      return 0;
    case WM_MOUSELEAVE:
      OnMouseLeave();
      return 0;
    case WM_KEYDOWN:
      OnKeyDown(static_cast<UINT>(wparam), LOWORD(lparam), HIWORD(lparam));
      return 0;
    case WM_COMMAND:  // menu, accelerator or control notification
      if (OnCommand(LOWORD(wparam), HIWORD(wparam), reinterpret_cast<HWND>(lparam))) return 0;
      return Default();
    case WM_TIMER:
      OnTimer(static_cast<UINT_PTR>(wparam));
      return 0;
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORMSGBOX:
      // The seven messages are numbered in the order of the CTLCOLOR_ kinds, so the distance from
      // the first is the kind: WM_CTLCOLORDLG is 0x0136, less 0x0132 gives 4, CTLCOLOR_DLG.
      return reinterpret_cast<LRESULT>(
          OnCtlColor(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam), message - WM_CTLCOLORMSGBOX));
    case WM_DRAWITEM: {  // an owner-drawn control draws itself
      auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lparam);
      // The system sends this message to the owner of the control, so it is passed to the
      // control's object here.
      if (Window* control = FromHandle(item->hwndItem)) {
        control->DrawItem(item);
        return TRUE;
      }
      return Default();
    }
    case WM_QUERYDRAGICON:
      return reinterpret_cast<LRESULT>(OnQueryDragIcon());
    default:
      return OnMessage(message, wparam, lparam);
  }
}

LRESULT CALLBACK FrameworkProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Window* object = Window::FromHandle(window);
  if (object == nullptr) object = Application::TakeWindowBeingCreated(window);
  if (object == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  // A handler can cause another message to the same window before it returns, as SetText does with
  // WM_SETTEXT. Saving and restoring current_ lets a later Default() in the outer handler still
  // send the outer message.
  const Window::Current saved = object->current_;
  object->current_ = Window::Current{message, wparam, lparam};
  LRESULT result = object->WindowProc(message, wparam, lparam);
  // The object is written to after its handler returns, so a handler must not delete it;
  // PostNcDestroy is the place for that.
  object->current_ = saved;
  // The last message a window receives. The object is unbound first and not touched after
  // PostNcDestroy, so an override may delete it.
  if (message == WM_NCDESTROY) {
    object->Detach();
    object->PostNcDestroy();
  }
  return result;
}

}  // namespace ui
