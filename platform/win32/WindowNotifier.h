// The notification sink of the Windows programs: every notification becomes a window message to
// one window (the main window of the launcher).
//
// Text payloads travel in wParam as a pointer to a zero-terminated UTF-16 text:
//  - PostText hands over a heap copy of its own; the window reads it when it handles the message
//    and then frees it with FreeNotificationText. A later notification therefore never changes the
//    text of an earlier one. A copy whose post fails is freed here.
//  - SendText waits until the window has handled the message; the text belongs to the sender and
//    is valid only during the call, so the window must not free it (InSendMessage tells the two
//    apart where one handler serves both).
#pragma once

#include <string>

#include "platform/Notifier.h"
#include "platform/win32/Win32.h"

namespace platform {

class WindowNotifier : public Notifier {
 public:
  // window may be null: everything is then dropped. The window is not owned; messages posted
  // after it is destroyed are lost (their texts with them).
  explicit WindowNotifier(HWND window) : window_(window) {}

  // Thread-safe: PostMessageW and SendMessageW may be called from any thread.
  void Post(uint32_t message, uint32_t wparam, int32_t lparam) override;
  void PostText(uint32_t message, const std::string& text, int32_t lparam) override;
  // Blocks until the window's thread has handled the message; call it only while that thread
  // dispatches messages (or sent messages), or from that thread itself.
  void SendText(uint32_t message, const std::string& text) override;
  HWND window() const { return window_; }

 private:
  HWND window_;
};

// The text of a text notification (posted or sent).
inline const wchar_t* NotificationText(WPARAM wparam) { return reinterpret_cast<const wchar_t*>(wparam); }
// Frees the text of a posted text notification once the window has handled it.
void FreeNotificationText(WPARAM wparam);

}  // namespace platform
