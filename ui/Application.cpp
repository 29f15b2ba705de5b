/*
 * Runs the message loops and joins new windows to their objects. A message taken by either pump
 * goes through Dispatch, where window objects see it first, then the dialog keyboard handling,
 * then the window procedure. A create function announces its object before it calls the system,
 * and the new window's first message collects it from a per-thread slot. RunModalLoop and
 * EndModalLoop communicate through two fields of the dialog.
 */
#include "ui/Application.h"

#include <gdiplus.h>

#include "ui/Dialog.h"
#include "ui/Window.h"

namespace ui {

Application* Application::current_ = nullptr;

namespace {

thread_local Window* g_creating = nullptr;

HINSTANCE ModuleInstance() { return GetModuleHandleW(nullptr); }

void RegisterClasses() {
  WNDCLASSEXW dialog{};
  dialog.cbSize = sizeof(dialog);
  // A dialog's own window class gives its procedure the dialog extra bytes that the system's
  // dialog procedure (the framework's default for dialogs) keeps its state in.
  dialog.cbWndExtra = DLGWINDOWEXTRA;
  dialog.lpfnWndProc = &FrameworkProc;
  dialog.hInstance = ModuleInstance();
  dialog.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  dialog.lpszClassName = kDialogClass;
  RegisterClassExW(&dialog);
}

}  // namespace

Application::Application() {
  current_ = this;
  Gdiplus::GdiplusStartupInput input;  // version 1
  // A token of 0 marks a failed start: the destructor then skips the shutdown, and the program
  // runs on without GDI+.
  if (Gdiplus::GdiplusStartup(&gdiplusToken_, &input, nullptr) != Gdiplus::Ok) gdiplusToken_ = 0;
  RegisterClasses();
}

Application::~Application() {
  if (gdiplusToken_ != 0) Gdiplus::GdiplusShutdown(gdiplusToken_);
  if (current_ == this) current_ = nullptr;
}

HINSTANCE Application::Instance() { return ModuleInstance(); }

void Application::AnnounceCreation(Window* window) { g_creating = window; }

Window* Application::TakeWindowBeingCreated(HWND window) {
  Window* object = g_creating;
  if (object == nullptr) return nullptr;
  // Emptied before the binding, so that a window created while this one handles its first messages
  // is not bound to the same object.
  g_creating = nullptr;
  object->Attach(window);
  return object;
}

bool Application::PreTranslate(MSG* message) {
  for (HWND window = message->hwnd; window != nullptr; window = GetParent(window)) {
    Window* object = Window::FromHandle(window);
    if (object != nullptr && object->PreTranslateMessage(message)) return true;
    // GetParent returns the owner for a popup window; stopping at the first window that is not a
    // child keeps a dialog's messages from its owner.
    if ((GetWindowLongW(window, GWL_STYLE) & WS_CHILD) == 0) break;
  }
  return false;
}

namespace {

void Dispatch(MSG* message) {
  if (Application::PreTranslate(message)) return;
  // Keyboard navigation of the dialog the message is for.
  HWND root = message->hwnd ? GetAncestor(message->hwnd, GA_ROOT) : nullptr;
  // IsDialogMessageW has already dispatched the message when it returns true; going on would
  // deliver it twice.
  if (root != nullptr && Window::FromHandle(root) != nullptr &&
      dynamic_cast<Dialog*>(Window::FromHandle(root)) != nullptr && IsDialogMessageW(root, message)) {
    return;
  }
  TranslateMessage(message);
  DispatchMessageW(message);
}

}  // namespace

bool Application::PumpMessage() {
  MSG message;
  const BOOL got = GetMessageW(&message, nullptr, 0, 0);
  if (got == 0 || got == -1) {
    PostQuitMessage(got == 0 ? static_cast<int>(message.wParam) : 0);
    return false;
  }
  Dispatch(&message);
  return true;
}

bool Application::PumpPending() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(message.wParam));
      return false;
    }
    Dispatch(&message);
  }
  return true;
}

intptr_t Application::RunModalLoop(Window* window) {
  auto* dialog = dynamic_cast<Dialog*>(window);
  if (dialog == nullptr) return 0;
  dialog->modalRunning_ = true;
  dialog->modalResult_ = 0;
  // The window is tested again after each message because a handler may destroy it. The dialog
  // object must outlive the loop, as its fields are read afterwards.
  while (dialog->modalRunning_ && dialog->IsWindow()) {
    if (!PumpMessage()) break;
  }
  dialog->modalRunning_ = false;
  return dialog->modalResult_;
}

void Application::EndModalLoop(Window* window, intptr_t result) {
  auto* dialog = dynamic_cast<Dialog*>(window);
  if (dialog == nullptr) return;
  dialog->modalResult_ = result;
  dialog->modalRunning_ = false;
  // Wakes the loop if it waits for a message.
  if (dialog->IsWindow()) dialog->Post(WM_NULL);
}

}  // namespace ui
