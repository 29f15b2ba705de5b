/*
 * Copies a rectangle of the screen into a byte buffer once, at construction, and then answers
 * pixel reads and file saves from that buffer, so later changes on screen do not show in it. The
 * buffer has the row layout of a 24-bit bitmap file, which lets saving write it out unchanged
 * after two headers. The free functions supply the other half of a comparison: a pixel from a
 * program resource, a tolerant colour match and a path for the saved picture.
 */
#include "tests/gui/ScreenCapture.h"

#include <cstdio>
#include <cstdlib>

namespace gui_testing {

namespace {

// Rounds the three bytes per pixel up to a multiple of 4: width 5 needs 15 bytes and takes 16.
size_t Stride(int width) { return (static_cast<size_t>(width) * 3 + 3) & ~size_t(3); }

}  // namespace

ScreenCapture::ScreenCapture(const RECT& rect) : width_(rect.right - rect.left), height_(rect.bottom - rect.top) {
  // An empty or inverted rectangle becomes 0 by 0 with no rows, so Pixel answers CLR_INVALID and
  // Save answers false.
  if (width_ <= 0 || height_ <= 0) {
    width_ = height_ = 0;
    return;
  }
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width_, height_);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width_, height_, screen, rect.left, rect.top, SRCCOPY);
  // GetDIBits requires that the bitmap is not selected into a device context, so it is taken out
  // before the read.
  SelectObject(memory, old);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width_;
  // A positive height asks for the bottom row first, the order Pixel and Save rely on.
  info.bmiHeader.biHeight = height_;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  rows_.assign(Stride(width_) * height_, 0);
  GetDIBits(memory, bitmap, 0, height_, rows_.data(), &info, DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
}

COLORREF ScreenCapture::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return CLR_INVALID;
  // Row 0 is stored last: with height 10, y = 0 reads stored row 9. The bytes of a pixel lie blue,
  // green, red.
  const uint8_t* p = rows_.data() + Stride(width_) * (height_ - 1 - y) + x * 3;
  return RGB(p[2], p[1], p[0]);
}

bool ScreenCapture::Save(const std::string& path) const {
  if (width_ == 0) return false;
  BITMAPFILEHEADER file{};
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width_;
  header.biHeight = height_;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(rows_.size());
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = file.bfOffBits + header.biSizeImage;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = std::fwrite(&file, sizeof file, 1, out) == 1 && std::fwrite(&header, sizeof header, 1, out) == 1 &&
            std::fwrite(rows_.data(), 1, rows_.size(), out) == rows_.size();
  // The file is closed even after a failed write, and a failed close also counts as failure.
  return std::fclose(out) == 0 && ok;
}

COLORREF ResourceBitmapPixel(int id, int x, int y) {
  HBITMAP bitmap = static_cast<HBITMAP>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (bitmap == nullptr) return CLR_INVALID;
  HDC memory = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // Coordinates outside the bitmap give CLR_INVALID here too.
  const COLORREF pixel = GetPixel(memory, x, y);
  SelectObject(memory, old);
  DeleteDC(memory);
  DeleteObject(bitmap);
  return pixel;
}

bool Near(COLORREF a, COLORREF b, int tolerance) {
  return std::abs(GetRValue(a) - GetRValue(b)) <= tolerance && std::abs(GetGValue(a) - GetGValue(b)) <= tolerance &&
         std::abs(GetBValue(a) - GetBValue(b)) <= tolerance;
}

std::string ShotPath(const std::string& name) {
  const char* folder = std::getenv("LAUNCHER_GUI_SHOTS");
  if (folder == nullptr || *folder == '\0') return name;
  return std::string(folder) + "\\" + name;
}

}  // namespace gui_testing
