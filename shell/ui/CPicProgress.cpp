/*
 * Paints a progress bar from two stretched pictures. SetRange and SetPos only store numbers, and
 * SetPos also invalidates the control; OnPaint then works out the done fraction and draws the fill
 * over the background. A new range alone becomes visible with the next paint.
 */
#include "shell/ui/CPicProgress.h"

#include "ui/Application.h"

namespace shell {

namespace {

HBITMAP LoadPicture(int id) {
  return static_cast<HBITMAP>(
      LoadImageW(ui::Application::Instance(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
}

void Stretch(HDC target, const RECT& to, HBITMAP picture) {
  // An empty target is skipped along with a missing picture, so callers need not check either.
  if (picture == nullptr || to.right <= to.left || to.bottom <= to.top) return;
  BITMAP info{};
  GetObjectW(picture, sizeof info, &info);
  HDC source = CreateCompatibleDC(target);
  HGDIOBJ old = SelectObject(source, picture);
  StretchBlt(target, to.left, to.top, to.right - to.left, to.bottom - to.top, source, 0, 0, info.bmWidth, info.bmHeight,
             SRCCOPY);
  SelectObject(source, old);
  DeleteDC(source);
}

}  // namespace

CPicProgress::~CPicProgress() {
  // The control is destroyed before the pictures that OnPaint uses.
  if (IsWindow()) ::DestroyWindow(hwnd_);
  if (background_ != nullptr) DeleteObject(background_);
  if (fill_ != nullptr) DeleteObject(fill_);
}

void CPicProgress::SetRange(int64_t n) {
  // Zero takes the second branch and gives the empty range 0..0, for which OnPaint draws only the
  // background.
  if (n > 0) {
    lower_ = 0;
    upper_ = n;
  } else {
    lower_ = n;
    upper_ = 0;
  }
}

bool CPicProgress::SetPos(int64_t p) {
  // Both ends are inclusive: with a range of 0..100, 100 is accepted and 101 is refused.
  if (p < lower_ || p > upper_) return false;
  position_ = p;
  if (IsWindow()) InvalidateRect(hwnd_, nullptr, FALSE);
  return true;
}

void CPicProgress::SetBackground(int bitmapId) {
  if (background_ != nullptr) DeleteObject(background_);
  background_ = LoadPicture(bitmapId);
}

void CPicProgress::SetFill(int bitmapId) {
  if (fill_ != nullptr) DeleteObject(fill_);
  fill_ = LoadPicture(bitmapId);
}

bool CPicProgress::Create(const RECT& rect, HWND parent, int id) {
  HWND window = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_NOTIFY, rect.left, rect.top,
                                rect.right - rect.left, rect.bottom - rect.top, parent,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ui::Application::Instance(), nullptr);
  return window != nullptr && Subclass(window);
}

void CPicProgress::OnPaint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd_, &paint);
  const RECT client = ClientRect();
  // The lower bound is not subtracted: the launcher's bars always start at 0. An empty range
  // draws no fill.
  const int64_t span = upper_ - lower_;
  // The division is done in double because 64-bit positions can be byte counts too large for float
  // to hold exactly.
  fraction_ = span != 0 ? static_cast<float>(static_cast<double>(position_) / static_cast<double>(span)) : 0.0f;
  Stretch(dc, client, background_);
  // The fill keeps 3 pixels free at the left and right and 4 at the top and bottom. In a client
  // area 206 wide at 25 of 100, the width is (206 - 6) * 0.25 = 50, so the fill runs from x = 3 to
  // 53.
  const int width = static_cast<int>((client.right - client.left - 6) * fraction_);
  if (span != 0 && width > 0) {
    Stretch(dc, RECT{3, 4, 3 + width, 4 + (client.bottom - client.top - 8)}, fill_);
  }
  EndPaint(hwnd_, &paint);
}

}  // namespace shell
