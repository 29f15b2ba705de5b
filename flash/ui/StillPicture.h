// A PNG picture from the program's resources (type "PNG"), decoded once with GDI+ and drawn at its
// own size: the intro pages' stand-in for a movie where the movie player is missing.
//
// Needs GDI+ started in the process (ui::Application does). Used on one thread at a time.
#pragma once

#include "platform/win32/Win32.h"

namespace Gdiplus {
class Image;
}

namespace flash {

class StillPicture {
 public:
  StillPicture() = default;
  ~StillPicture();
  StillPicture(const StillPicture&) = delete;
  StillPicture& operator=(const StillPicture&) = delete;

  // Loads PNG resource `id` of the program; false (and nothing loaded) when it is missing, empty
  // or no PNG.
  bool Load(int id);
  bool loaded() const { return image_ != nullptr; }
  int width() const;
  int height() const;
  // Draws the picture unscaled with its top-left corner at x, y.
  void Draw(HDC dc, int x, int y) const;

 private:
  void Free();
  HGLOBAL bytes_ = nullptr;  // the copy GDI+ reads from for as long as the picture lives
  Gdiplus::Image* image_ = nullptr;
};

}  // namespace flash
