// What is on the screen, for the window tests: a rectangle of the screen copied into memory,
// pixels read from it, and saved as a bitmap file beside the tests' screenshots.
#pragma once

#include "platform/win32/Win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gui_testing {

class ScreenCapture {
 public:
  // Copies `rect` (screen coordinates) of the screen as it is now.
  explicit ScreenCapture(const RECT& rect);
  int width() const { return width_; }
  int height() const { return height_; }
  // The pixel at x, y of the rectangle.
  COLORREF Pixel(int x, int y) const;
  // Writes a 24-bit bitmap file; false on failure.
  bool Save(const std::string& path) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> rows_;  // bottom-up, 24 bits, rows padded to 4 bytes
};

// The pixel at x, y of bitmap resource `id` of the program, or CLR_INVALID.
COLORREF ResourceBitmapPixel(int id, int x, int y);
// Whether two colours differ by at most `tolerance` in each channel.
bool Near(COLORREF a, COLORREF b, int tolerance = 8);
// The folder the screenshots go to (LAUNCHER_GUI_SHOTS, else the current folder).
std::string ShotPath(const std::string& name);

}  // namespace gui_testing
