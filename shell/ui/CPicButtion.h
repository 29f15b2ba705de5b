// A picture button: an owner-drawn push button that copies one of four pictures (pressed, hover,
// normal, disabled) into its rectangle and draws its caption over it, optionally outlined. A
// disabled, left-aligned one with a caption is a label.
#pragma once

#include <string>

#include "ui/Window.h"

namespace shell {

class CPicButtion : public ui::Window {
 public:
  static constexpr COLORREF kNoColour = static_cast<COLORREF>(-1);

  // Creates the caption font (height 12, the table's "FontName").
  CPicButtion();
  ~CPicButtion() override;

  // Each replaces (and frees) that state's picture with bitmap resource `id`; a missing
  // resource leaves the state without a picture.
  void SetPressedPicture(int id);
  void SetHoverPicture(int id);
  void SetNormalPicture(int id);
  void SetDisabledPicture(int id);
  // The same four pictures at once.
  void SetPictures(int normal, int hover, int pressed, int disabled);

  void SetTextColour(COLORREF colour) { textColour_ = colour; }
  void SetOutlineColours(COLORREF normal, COLORREF hover, COLORREF pressed);
  void SetDisabledTextColour(COLORREF colour) { disabledTextColour_ = colour; }
  void SetLeftAlign(bool left) { leftAlign_ = left; }

  // Creates the button as a child of `parent`.
  bool Create(const std::wstring& caption, DWORD style, const RECT& rect, HWND parent, int id);

  // For tests and the owner: the picture resource shown for each state (0: none).
  int normalPicture() const { return normalId_; }
  int disabledPicture() const { return disabledId_; }
  bool hover() const { return hover_ != 0; }

 protected:
  void PreSubclassWindow() override;
  void OnMouseMove(UINT flags, POINT point) override;
  void OnMouseHover(UINT flags, POINT point) override;
  void OnMouseLeave() override;
  BOOL OnEraseBkgnd(HDC dc) override { return TRUE; }
  void DrawItem(DRAWITEMSTRUCT* item) override;

 private:
  void SetPicture(HBITMAP* slot, int* slotId, int id);
  void DrawCaption(HDC dc, const std::wstring& caption, COLORREF outline, COLORREF colour);

  int32_t hover_ = 0;
  int32_t tracking_ = 0;
  HBITMAP pressed_ = nullptr, hoverPicture_ = nullptr, normal_ = nullptr, disabled_ = nullptr;
  int pressedId_ = 0, hoverId_ = 0, normalId_ = 0, disabledId_ = 0;
  COLORREF textColour_ = RGB(255, 255, 255);
  COLORREF outlineNormal_ = kNoColour, outlineHover_ = kNoColour, outlinePressed_ = kNoColour;
  COLORREF disabledTextColour_ = kNoColour;
  RECT textRect_{};
  bool leftAlign_ = false;
  HFONT font_ = nullptr;
  SIZE size_{};
};

}  // namespace shell
