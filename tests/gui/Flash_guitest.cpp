// The movie player's window classes without the movie player (Wine has none): the control's
// creation fails cleanly, the mouse handling in front of the control's window forwards presses and
// moves and swallows right presses, and a page whose movie and still picture are missing is
// created empty without a message.
#include <winsock2.h>
#include "platform/win32/Win32.h"

#include <gtest/gtest.h>

#include <vector>

#include "flash/ui/CMicroEnterprise.h"
#include "flash/ui/CShockwaveFlash.h"
#include "ui/Application.h"

namespace {

// A window that records the messages of interest it receives.
class Recorder {
 public:
  explicit Recorder(HWND parent = nullptr) {
    static const wchar_t kClass[] = L"FlashTestRecorder";
    WNDCLASSW type{};
    type.lpfnWndProc = &Procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = kClass;
    RegisterClassW(&type);
    window_ = CreateWindowExW(0, kClass, L"", parent ? WS_CHILD : WS_POPUP, 0, 0, 50, 50, parent, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    SetPropW(window_, L"log", &seen_);
  }
  ~Recorder() {
    if (IsWindow(window_)) DestroyWindow(window_);
  }
  HWND hwnd() const { return window_; }
  std::vector<MSG>& seen() { return seen_; }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_LBUTTONDOWN || message == WM_MOUSEMOVE || message == WM_RBUTTONDOWN || message == WM_TIMER) {
      if (auto* log = static_cast<std::vector<MSG>*>(GetPropW(window, L"log"))) {
        log->push_back(MSG{window, message, wparam, lparam, 0, {}});
      }
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }
  HWND window_;
  std::vector<MSG> seen_;
};

TEST(FlashTest, WithoutThePlayerTheControlIsNotCreated) {
  Recorder parent;
  flash::CShockwaveFlash movie;
  EXPECT_FALSE(movie.Create(parent.hwnd(), RECT{0, 0, 40, 40}, 500));
  EXPECT_FALSE(movie.IsWindow());
  EXPECT_EQ(GetWindow(parent.hwnd(), GW_CHILD), nullptr);
  EXPECT_FALSE(movie.LoadMovie(0, L"C:\\none.swf"));
  EXPECT_FALSE(movie.SetPlaying(true));
}

TEST(FlashTest, MouseInputOnTheMovieGoesToTheForwardWindow) {
  Recorder forward;
  Recorder host;
  Recorder control(host.hwnd());  // stands in for the control's own window
  {
    flash::CShockwaveFlash movie;
    movie.SetForwardWindow(forward.hwnd());
    ASSERT_TRUE(movie.AttachInput(control.hwnd()));
    const LPARAM point = MAKELPARAM(12, 34);
    SendMessageW(control.hwnd(), WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, point);
    SendMessageW(control.hwnd(), WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(13, 35));
    SendMessageW(control.hwnd(), WM_RBUTTONDOWN, MK_RBUTTON, point);
    SendMessageW(control.hwnd(), WM_TIMER, 7, 0);
    ui::Application::PumpPending();
    // The movie sees the press and its timers, never a move or a right press.
    ASSERT_EQ(control.seen().size(), 2u);
    EXPECT_EQ(control.seen()[0].message, static_cast<UINT>(WM_LBUTTONDOWN));
    EXPECT_EQ(control.seen()[1].message, static_cast<UINT>(WM_TIMER));
    // The forward window gets the press and the move, with their key flags and points.
    ASSERT_EQ(forward.seen().size(), 2u);
    EXPECT_EQ(forward.seen()[0].message, static_cast<UINT>(WM_LBUTTONDOWN));
    EXPECT_EQ(forward.seen()[0].wParam, static_cast<WPARAM>(MK_LBUTTON | MK_SHIFT));
    EXPECT_EQ(forward.seen()[0].lParam, point);
    EXPECT_EQ(forward.seen()[1].message, static_cast<UINT>(WM_MOUSEMOVE));
    EXPECT_EQ(forward.seen()[1].lParam, MAKELPARAM(13, 35));
  }
  // Without the wrapper the control's window has its own handling back, and still exists.
  ASSERT_TRUE(IsWindow(control.hwnd()));
  forward.seen().clear();
  SendMessageW(control.hwnd(), WM_MOUSEMOVE, 0, 0);
  ui::Application::PumpPending();
  EXPECT_TRUE(forward.seen().empty());
  EXPECT_EQ(control.seen().back().message, static_cast<UINT>(WM_MOUSEMOVE));
}

TEST(FlashTest, APageWithoutMovieOrPictureIsEmpty) {
  flash::CMicroEnterprise page(9999);
  ASSERT_TRUE(page.Create(nullptr, 10, 10, 200, 150));
  EXPECT_TRUE(page.created());
  EXPECT_TRUE(page.IsVisible());
  EXPECT_FALSE(page.playsMovie());
  EXPECT_FALSE(page.showsStill());
  EXPECT_TRUE(page.movieFile().empty());
  UpdateWindow(page.hwnd());
  EXPECT_NE(GetWindowLongW(page.hwnd(), GWL_EXSTYLE) & WS_EX_LAYERED, 0);
  page.Hide();
  EXPECT_FALSE(page.IsVisible());
}

}  // namespace
