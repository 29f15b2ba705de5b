// The application object of a Windows program with windows: GDI+ for the whole process, the
// framework's window classes, and the message loops.
#pragma once

#include <cstdint>

#include "platform/win32/Win32.h"

namespace ui {

class Window;

// The class name of the framework's dialogs: dialog templates name it (CLASS), so that the
// framework's procedure sees every message of a dialog from its first one, WM_CREATE included.
constexpr wchar_t kDialogClass[] = L"LauncherDialog";

class Application {
 public:
  // Starts GDI+ (version 1) and registers the framework's window classes. One per process.
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  static Application* Get() { return current_; }
  static HINSTANCE Instance();
  bool gdiplusStarted() const { return gdiplusToken_ != 0; }

  // The window the application treats as its main window (the host of the launcher).
  void SetMainWindow(HWND window) { mainWindow_ = window; }
  HWND mainWindow() const { return mainWindow_; }

  // Runs a message loop until `window` ends its modal loop (EndModalLoop) or is destroyed.
  // Returns the result given to EndModalLoop (0 when the window went away or WM_QUIT came).
  static intptr_t RunModalLoop(Window* window);
  static void EndModalLoop(Window* window, intptr_t result);
  // Takes one message (waiting for it) and dispatches it after PreTranslateMessage. False on
  // WM_QUIT, which is posted again so that outer loops see it too.
  static bool PumpMessage();
  // Dispatches what is queued without waiting; false when WM_QUIT was seen.
  static bool PumpPending();
  // Offers a message to the windows it is for (the target and its parents) before dispatch.
  static bool PreTranslate(MSG* message);

  // The framework's procedure binds a new window of the framework's classes to the object that
  // is creating it. Create functions announce that object here first (this thread only).
  static void AnnounceCreation(Window* window);
  static Window* TakeWindowBeingCreated(HWND window);

 private:
  static Application* current_;
  ULONG_PTR gdiplusToken_ = 0;
  HWND mainWindow_ = nullptr;
};

}  // namespace ui
