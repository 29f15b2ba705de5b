/*
 * Draws a picture with per-pixel transparency as a layered window and keeps a second dialog laid
 * over it. The constructor decodes the picture, OnCreate places the window, gives it the picture's
 * size and creates the dialog, and OnInitDialog draws for the first time. When the window is
 * shown, OnMessage draws again and then shows the dialog; later moves and sizes are passed on to
 * it. Drawing goes through Render, which composes picture and widgets off screen and hands the
 * result to the system in one call.
 */
#include "shell/ui/CTranslucentDialog.h"

#include <objidl.h>
#include <gdiplus.h>

#include <cstring>

#include "ui/Application.h"

namespace shell {

namespace {

using UpdateLayeredWindowFn = BOOL(WINAPI*)(HWND, HDC, POINT*, SIZE*, HDC, POINT*, COLORREF, BLENDFUNCTION*, DWORD);

UpdateLayeredWindowFn UpdateLayeredFunction() {
  static const UpdateLayeredWindowFn function = reinterpret_cast<UpdateLayeredWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"User32.DLL"), "UpdateLayeredWindow")));
  return function;
}

}  // namespace

CTranslucentDialog::CTranslucentDialog() : ui::Dialog(kTemplate) {
  // The picture is decoded from a copy of the resource in a movable block that lives as long as
  // the picture: GDI+ may read the stream again whenever it draws.
  HMODULE module = ui::Application::Instance();
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(kSkinResource), L"PNG");
  if (resource == nullptr) return;
  const DWORD size = SizeofResource(module, resource);
  HGLOBAL loaded = LoadResource(module, resource);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (bytes == nullptr || size == 0) return;
  skinBytes_ = GlobalAlloc(GMEM_MOVEABLE, size);
  if (skinBytes_ == nullptr) return;
  void* copy = GlobalLock(skinBytes_);
  std::memcpy(copy, bytes, size);
  GlobalUnlock(skinBytes_);
  IStream* stream = nullptr;
  // FALSE leaves the block to this object when the stream goes, so it is freed here or in the
  // destructor, never by the stream.
  if (CreateStreamOnHGlobal(skinBytes_, FALSE, &stream) == S_OK) {
    image_ = Gdiplus::Image::FromStream(stream);
    stream->Release();
  }
  // A picture that failed to load leaves both members null, so hasSkin() is false, the size is 0
  // by 0 and Render does nothing.
  if (image_ == nullptr || image_->GetLastStatus() != Gdiplus::Ok) {
    delete image_;
    image_ = nullptr;
    GlobalFree(skinBytes_);
    skinBytes_ = nullptr;
  }
}

CTranslucentDialog::~CTranslucentDialog() {
  if (dialog_ && dialog_->IsWindow()) dialog_->DestroyWindow();
  dialog_.reset();
  if (IsWindow()) ::DestroyWindow(hwnd_);
  // The picture goes before the block its stream reads from.
  delete image_;
  if (skinBytes_ != nullptr) GlobalFree(skinBytes_);
}

int CTranslucentDialog::skinWidth() const { return image_ ? static_cast<int>(image_->GetWidth()) : 0; }
int CTranslucentDialog::skinHeight() const { return image_ ? static_cast<int>(image_->GetHeight()) : 0; }

CStandardDialog* CTranslucentDialog::StandardDialog() {
  if (!dialog_) dialog_.reset(CreateStandardDialog());
  return dialog_.get();
}

int CTranslucentDialog::OnCreate(CREATESTRUCTW* create) {
  const int w = skinWidth();
  const int h = skinHeight();
  int x = create->x;
  int y = create->y;
  if (centre_) {
    RECT rect{0, 0, w, h};
    // The centring counts the frame of the style the window still has here. Without a frame, a
    // picture of 800 by 600 in a work area of 1920 by 1040 at 0,0 goes to x = 1120 / 2 = 560 and y
    // = 440 / 2 = 220.
    AdjustWindowRect(&rect, static_cast<DWORD>(GetWindowLongW(hwnd_, GWL_STYLE)), FALSE);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    x = work.left + ((work.right - work.left) - (rect.right - rect.left)) / 2;
    y = work.top + ((work.bottom - work.top) - (rect.bottom - rect.top)) / 2;
  }
  if (ui::Dialog::OnCreate(create) == -1) return -1;
  // The dialog is shown once the host is on the screen (OnMessage): shown now, its controls would
  // stand alone on the screen while the host is still being set up and its skin drawn.
  if (CStandardDialog* dialog = StandardDialog()) dialog->Create(hwnd_);
  LONG style = GetWindowLongW(hwnd_, GWL_STYLE);
  SetWindowLongW(hwnd_, GWL_STYLE, (style & ~WS_CAPTION) | WS_POPUP);
  // The dialog already exists, so the move and size messages this causes lay it over the host
  // through OnMove and OnSize.
  MoveWindow(hwnd_, x, y, w, h, TRUE);
  return 0;
}

BOOL CTranslucentDialog::OnInitDialog() {
  const BOOL result = ui::Dialog::OnInitDialog();
  blend_.BlendOp = AC_SRC_OVER;
  blend_.BlendFlags = 0;
  blend_.SourceConstantAlpha = 255;
  blend_.AlphaFormat = AC_SRC_ALPHA;
  InitChildren();
  Render();
  return result;
}

void CTranslucentDialog::OnMove(int x, int y) {
  ui::Dialog::OnMove(x, y);
  if (dialog_ && dialog_->IsWindow()) {
    SetWindowPos(dialog_->hwnd(), nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
    dialog_->OnHostMoved();
  }
}

void CTranslucentDialog::OnSize(UINT type, int cx, int cy) {
  ui::Dialog::OnSize(type, cx, cy);
  if (dialog_ && dialog_->IsWindow()) {
    SetWindowPos(dialog_->hwnd(), nullptr, 0, 0, cx, cy, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
  }
}

BOOL CTranslucentDialog::OnEraseBkgnd(HDC) { return TRUE; }

void CTranslucentDialog::OnLButtonDown(UINT flags, POINT point) {
  // Has the system drag the window as if by a caption, which it no longer has. The call returns
  // when the drag is over.
  if (drag_) SendMessageW(hwnd_, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
  ui::Dialog::OnLButtonDown(flags, point);
}

void CTranslucentDialog::OnDestroy() {
  if (dialog_ && dialog_->IsWindow()) dialog_->DestroyWindow();
  ui::Dialog::OnDestroy();
}

LRESULT CTranslucentDialog::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  const LRESULT result = ui::Dialog::OnMessage(message, wparam, lparam);
  if (message == WM_WINDOWPOSCHANGED && (reinterpret_cast<const WINDOWPOS*>(lparam)->flags & SWP_SHOWWINDOW) != 0 &&
      dialog_ && dialog_->IsWindow() && !IsWindowVisible(dialog_->hwnd())) {
    // A skin drawn while the window was hidden does not always reach the screen when it is shown
    // (seen under Wine): it is drawn again now that the window is there, before the dialog.
    Render();
    dialog_->Show(SW_SHOW);
  }
  return result;
}

// Suspension holds back only these requests; the first drawing and the one on showing call Render
// directly.
void CTranslucentDialog::RequestRender(void*) {
  if (!renderSuspended_) Render();
}

void CTranslucentDialog::Render() {
  if (image_ == nullptr || !IsWindow()) return;
  const int w = skinWidth();
  const int h = skinHeight();
  const LONG exStyle = GetWindowLongW(hwnd_, GWL_EXSTYLE);
  if ((exStyle & WS_EX_LAYERED) == 0) SetWindowLongW(hwnd_, GWL_EXSTYLE, exStyle | WS_EX_LAYERED);

  HDC windowDc = GetDC(hwnd_);
  HDC memoryDc = CreateCompatibleDC(windowDc);
  RECT rect = WindowRect();
  // The window's present corner is passed back, so that drawing does not move it.
  POINT destination{rect.left, rect.top};

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  info.bmiHeader.biSizeImage = static_cast<DWORD>(w) * 4 * static_cast<DWORD>(h);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memoryDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap != nullptr) {
    // Zero is fully transparent, so nothing shows where neither picture nor widget draws.
    std::memset(bits, 0, info.bmiHeader.biSizeImage);
    HGDIOBJ old = SelectObject(memoryDc, bitmap);
    {
      // The block ends the Graphics object before the bitmap is handed on and taken out of the
      // device context.
      Gdiplus::Graphics graphics(memoryDc);
      graphics.SetSmoothingMode(Gdiplus::SmoothingModeNone);
      graphics.DrawImage(image_, 0, 0, w, h);
      // Widgets draw in the order they were added, later ones on top. They are not owned here and
      // must stay alive while they are listed.
      for (CRenderWidget* widget : widgets_) {
        if (widget->visible()) widget->Render(&graphics);
      }
    }
    if (UpdateLayeredWindowFn update = UpdateLayeredFunction()) {
      SIZE size{w, h};
      POINT source{0, 0};
      update(hwnd_, windowDc, &destination, &size, memoryDc, &source, 0, &blend_, ULW_ALPHA);
    }
    SelectObject(memoryDc, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memoryDc);
  ReleaseDC(hwnd_, windowDc);
}

}  // namespace shell
