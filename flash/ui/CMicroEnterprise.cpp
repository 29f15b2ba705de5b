#include "flash/ui/CMicroEnterprise.h"

#include "shell/ui/CStandardDialog.h"
#include "ui/Application.h"

namespace flash {

namespace {

constexpr wchar_t kPageClass[] = L"LauncherIntroPage";
// The movie's background colour, which the page makes transparent.
constexpr COLORREF kMovieBackground = RGB(0xC8, 0xC8, 0xC8);

void RegisterPageClass() {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW page{};
  page.cbSize = sizeof page;
  page.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  page.lpfnWndProc = &ui::FrameworkProc;
  page.hInstance = ui::Application::Instance();
  page.hCursor = LoadCursorW(nullptr, IDC_CROSS);
  page.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  page.lpszClassName = kPageClass;
  registered = RegisterClassExW(&page) != 0;
}

}  // namespace

CMicroEnterprise::~CMicroEnterprise() {
  if (IsWindow()) ::DestroyWindow(hwnd_);
}

bool CMicroEnterprise::Create(HWND owner, int x, int y, int width, int height) {
  RegisterPageClass();
  ui::Application::AnnounceCreation(this);
  HWND window = CreateWindowExW(WS_EX_LAYERED, kPageClass, L"", WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS, x, y, width,
                                height, owner, nullptr, ui::Application::Instance(), nullptr);
  ui::Application::AnnounceCreation(nullptr);
  return window != nullptr;
}

int CMicroEnterprise::OnCreate(CREATESTRUCTW* create) {
  if (ui::Window::OnCreate(create) == -1) return -1;
  // The movie's background colour becomes transparent; the frame around it stays.
  if (shell::SetLayeredWindowAttributesFn set = shell::LayeredAttributesFunction()) {
    set(hwnd_, kMovieBackground, 0, LWA_COLORKEY);
  }
  created_ = true;
  return 0;
}

void CMicroEnterprise::OnPaint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd_, &paint);
  const RECT client = ClientRect();
  // The movie's area (transparent) inside a thin frame.
  HBRUSH movie = CreateSolidBrush(kMovieBackground);
  FillRect(dc, &client, movie);
  DeleteObject(movie);
  HBRUSH frame = CreateSolidBrush(RGB(0xC9, 0xA2, 0x4A));
  FrameRect(dc, &client, frame);
  DeleteObject(frame);
  EndPaint(hwnd_, &paint);
}

void CMicroEnterprise::OnLButtonDown(UINT flags, POINT point) {
  SendMessageW(hwnd_, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
  ui::Window::OnLButtonDown(flags, point);
}

void CMicroEnterprise::Hide() {
  if (created_ && IsWindow()) Show(SW_HIDE);
}

}  // namespace flash
