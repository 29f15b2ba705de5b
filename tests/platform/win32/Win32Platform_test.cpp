// What only the Windows build has: the system's error texts, the read-only attribute, the ANSI code
// page and the window notifier.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Env.h"
#include "platform/Text.h"
#include "platform/win32/Win32.h"
#include "platform/win32/WindowNotifier.h"
#include "tests/support/TestSupport.h"

namespace {

// The last error is set to a different code first, so the test can tell whether fetching the text
// disturbs it.
TEST(Win32Platform, SystemErrorTextIsTheSystemsOwnWithItsLineBreak) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  const std::string text = platform::SystemErrorText(ERROR_FILE_NOT_FOUND);
  // Checked before anything else is called, since other system calls may change the last error.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "the caller's error stays";
  // Stops the test on a shorter text, where size() - 2 could wrap around. Three bytes mean at
  // least one character before the CR LF.
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  wchar_t buffer[512];
  // Asks the system for the same message directly, so the expected text follows the language of
  // the machine. The count leaves out the closing NUL.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND,
                                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, 512, nullptr);
  EXPECT_EQ(text, platform::Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(buffer), n)));
  EXPECT_EQ(platform::SystemErrorText(0xE0001234u), "") << "a code without text";
}

TEST(Win32Platform, SetFileWritableClearsTheReadOnlyAttribute) {
  testing_support::TempDir temp;
  const std::string path = temp.Path("game.exe");
  testing_support::WriteFileBytes(path, "old");
  const std::u16string wide = platform::Utf8ToUtf16(path);
  // Points into wide, which therefore has to stay alive and unchanged until the last use of w.
  const auto* w = reinterpret_cast<const wchar_t*>(wide.c_str());
  ASSERT_TRUE(SetFileAttributesW(w, FILE_ATTRIBUTE_READONLY));
  // The refused delete comes first: it shows that the attribute took effect, so the later delete
  // succeeds because of SetFileWritable.
  EXPECT_FALSE(platform::GetEnv()->DeleteFile(path)) << "a read-only file cannot be deleted";
  EXPECT_TRUE(platform::GetEnv()->SetFileWritable(path));
  // For a missing file the call returns all bits set, so this also fails if the file has gone.
  EXPECT_EQ(GetFileAttributesW(w) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(platform::GetEnv()->DeleteFile(path));
  EXPECT_FALSE(platform::GetEnv()->SetFileWritable(path)) << "no such file";
}

TEST(Win32Platform, AnsiGoesThroughTheActiveCodePage) {
  std::string high;
  // Starts at 0xA0 because some values from 0x80 to 0x9F have no character in code page 1252. The
  // counter is an int, so the loop can pass 0xFF and end.
  for (int c = 0xA0; c <= 0xFF; ++c) high += static_cast<char>(c);
  const std::string utf8 = platform::AnsiToUtf8("data\\" + high);
  EXPECT_TRUE(platform::IsValidUtf8(utf8));
  // Exact bytes are known for code page 1252 only; under others the round trip below is the check.
  if (GetACP() == 1252) {
    EXPECT_EQ(platform::AnsiToUtf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(platform::Utf8ToAnsi("\xE2\x82\xAC"), "\x80");  // the euro sign
  }
  EXPECT_EQ(platform::Utf8ToAnsi(utf8), "data\\" + high);
  EXPECT_EQ(platform::AnsiToUtf8(""), "");
}

// A message-only window on the test's thread that records what reaches it.
class NotifierWindow {
 public:
  struct Seen {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    std::u16string text;
    // True when another thread sent the message and waits for it, false when it came from the
    // queue.
    bool sent;
  };
  NotifierWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &NotifierWindow::Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"LauncherNotifierTest";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    // Gives Proc its way back to this object, so the object must stay at one address while the
    // window lives. Messages that arrive during creation find no pointer yet and get the default
    // handling.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~NotifierWindow() { Destroy(); }
  // Clears the handle, so the destructor does nothing after an explicit call. It has to run on the
  // thread that created the window, as the system demands for DestroyWindow.
  void Destroy() {
    if (hwnd_) DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }
  HWND hwnd() const { return hwnd_; }
  std::vector<Seen>& seen() { return seen_; }
  void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }

 private:
  // Records messages from WM_USER up and leaves the rest to the system. The text is copied before
  // its release: a posted text belongs to the receiver, which frees it, while a sent one stays
  // with the waiting sender.
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<NotifierWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && message >= WM_USER) {
      Seen s{message, wparam, lparam, std::u16string(), InSendMessage() != FALSE};
      if (message == WM_USER + 10 || message == WM_USER + 80) {
        s.text = reinterpret_cast<const char16_t*>(platform::NotificationText(wparam));
        if (!s.sent) platform::FreeNotificationText(wparam);
      }
      self->seen_.push_back(s);
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  HWND hwnd_ = nullptr;
  std::vector<Seen> seen_;
};

TEST(Win32Platform, WindowNotifierPostsCopiesAndSendsSynchronously) {
  NotifierWindow window;
  ASSERT_NE(window.hwnd(), nullptr);
  platform::WindowNotifier notifier(window.hwnd());
  std::string reused = "Downloading \xE7\xA3\x81 1%";
  // A second thread is needed: a send from the window's own thread would call Proc directly, and
  // InSendMessage would report false.
  std::thread sender([&] {
    notifier.Post(WM_USER + 20, 0xFFFFFFFFu, -1);
    notifier.PostText(WM_USER + 10, reused, 1);
    reused = "overwritten";  // the posted text is a copy of its own
    notifier.SendText(WM_USER + 80, "1.0.0.7");
  });
  // The send blocks the sender until this thread handles it, so pump until the sender is done.
  for (int i = 0; i < 500 && window.seen().size() < 3; ++i) {
    // Waits at most 10 ms a round, so with 500 rounds the loop gives up after about five seconds
    // instead of hanging on a lost message.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    window.Pump();
  }
  sender.join();
  // Posted messages keep their order; a sent one is handled as soon as the window's thread looks
  // at its queue, possibly before messages posted earlier.
  auto& seen = window.seen();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<NotifierWindow::Seen> posted, sent;
  // Splitting by kind keeps the order within each, so the checks do not depend on when the sent
  // message got in.
  for (const auto& s : seen) (s.sent ? sent : posted).push_back(s);
  ASSERT_EQ(posted.size(), 2u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(posted[0].message, static_cast<UINT>(WM_USER + 20));
  // The value must arrive zero-extended where WPARAM has 64 bits, while the -1 below must arrive
  // sign-extended.
  EXPECT_EQ(posted[0].wparam, static_cast<WPARAM>(0xFFFFFFFFu));
  EXPECT_EQ(posted[0].lparam, static_cast<LPARAM>(-1));
  EXPECT_EQ(posted[1].message, static_cast<UINT>(WM_USER + 10));
  EXPECT_EQ(posted[1].text, u"Downloading \u78c1 1%");
  EXPECT_EQ(posted[1].lparam, 1);
  EXPECT_EQ(sent[0].message, static_cast<UINT>(WM_USER + 80));
  EXPECT_EQ(sent[0].text, u"1.0.0.7");

  // Without a window everything is dropped, and a post to a destroyed window frees its copy.
  platform::WindowNotifier none(nullptr);
  none.PostText(WM_USER + 10, "dropped", 0);
  none.SendText(WM_USER + 80, "dropped");
  // The handle is saved first because Destroy sets the window's own copy to null.
  HWND gone = window.hwnd();
  window.Destroy();
  platform::WindowNotifier stale(gone);
  stale.PostText(WM_USER + 10, "lost", 0);
  stale.SendText(WM_USER + 80, "lost");
}

}  // namespace
