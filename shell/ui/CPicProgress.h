// A picture progress bar: a background picture stretched over the control and a fill picture
// stretched over the done part. Range and position are 64-bit; positions outside the range are
// ignored.
#pragma once

#include <cstdint>

#include "ui/Window.h"

namespace shell {

class CPicProgress : public ui::Window {
 public:
  CPicProgress() = default;
  ~CPicProgress() override;

  // n > 0: the range becomes 0..n; otherwise n..0. Neither the position nor the picture changes.
  void SetRange(int64_t n);
  // False (and nothing changes) when p lies outside the range; otherwise stores it and repaints.
  bool SetPos(int64_t p);
  void SetBackground(int bitmapId);
  void SetFill(int bitmapId);
  bool Create(const RECT& rect, HWND parent, int id);

  int64_t lower() const { return lower_; }
  int64_t upper() const { return upper_; }
  int64_t position() const { return position_; }
  float fraction() const { return fraction_; }

 protected:
  void OnPaint() override;
  BOOL OnEraseBkgnd(HDC) override { return TRUE; }

 private:
  int64_t lower_ = 1;
  int64_t upper_ = 100;
  int64_t position_ = 0;
  float fraction_ = 0;
  HBITMAP background_ = nullptr;
  HBITMAP fill_ = nullptr;
};

}  // namespace shell
