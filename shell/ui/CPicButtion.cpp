/*
 * Draws push buttons and labels from bitmap resources, with a caption that can carry an outline.
 * Create makes a BUTTON control and subclasses it, so its messages reach this object. The mouse
 * handlers only keep tracking_ and hover_ and invalidate; DrawItem does the painting, choosing
 * picture and colours from hover_ and the item state. Pictures and colours are read at the next
 * paint, and their setters ask for no repaint.
 */
#include "shell/ui/CPicButtion.h"

#include "platform/Text.h"
#include "text/var_container.h"
#include "ui/Application.h"

namespace shell {

namespace {

std::wstring Wide(const std::string& utf8) {
  // Copying unit by unit is enough because wchar_t is 16 bits wide on Windows, the same as
  // char16_t.
  const std::u16string wide = platform::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

void CopyPicture(HDC target, HBITMAP picture, int width, int height) {
  // A state without a picture draws nothing here, so whatever is already in the target stays under
  // the caption.
  if (picture == nullptr) return;
  HDC source = CreateCompatibleDC(target);
  HGDIOBJ old = SelectObject(source, picture);
  BITMAP info{};
  GetObjectW(picture, sizeof info, &info);
  // Unscaled, from the picture's top-left corner.
  BitBlt(target, 0, 0, std::min<int>(width, info.bmWidth), std::min<int>(height, info.bmHeight), source, 0, 0, SRCCOPY);
  SelectObject(source, old);
  DeleteDC(source);
}

}  // namespace

CPicButtion::CPicButtion() {
  const std::wstring face = Wide(TableText("FontName"));
  font_ = CreateFontW(12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                      DEFAULT_QUALITY, FF_SWISS | DEFAULT_PITCH, face.c_str());
}

CPicButtion::~CPicButtion() {
  // The window goes first, while the font it was given and the pictures it paints with still
  // exist.
  if (IsWindow()) ::DestroyWindow(hwnd_);
  for (HBITMAP picture : {pressed_, hoverPicture_, normal_, disabled_}) {
    if (picture != nullptr) DeleteObject(picture);
  }
  if (font_ != nullptr) DeleteObject(font_);
}

void CPicButtion::SetPicture(HBITMAP* slot, int* slotId, int id) {
  // The old bitmap is freed before the new one loads, so a failed load leaves the slot null and
  // its id 0, not the previous picture.
  if (*slot != nullptr) DeleteObject(*slot);
  *slot = static_cast<HBITMAP>(
      LoadImageW(ui::Application::Instance(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  *slotId = *slot != nullptr ? id : 0;
}

void CPicButtion::SetPressedPicture(int id) { SetPicture(&pressed_, &pressedId_, id); }
void CPicButtion::SetHoverPicture(int id) { SetPicture(&hoverPicture_, &hoverId_, id); }
void CPicButtion::SetNormalPicture(int id) { SetPicture(&normal_, &normalId_, id); }
void CPicButtion::SetDisabledPicture(int id) { SetPicture(&disabled_, &disabledId_, id); }

void CPicButtion::SetPictures(int normal, int hover, int pressed, int disabled) {
  SetNormalPicture(normal);
  SetHoverPicture(hover);
  SetPressedPicture(pressed);
  SetDisabledPicture(disabled);
}

void CPicButtion::SetOutlineColours(COLORREF normal, COLORREF hover, COLORREF pressed) {
  outlineNormal_ = normal;
  outlineHover_ = hover;
  outlinePressed_ = pressed;
}

bool CPicButtion::Create(const std::wstring& caption, DWORD style, const RECT& rect, HWND parent, int id) {
  // The caption rectangle is in client coordinates, so it starts at 0,0: a rect of {310, 0, 332,
  // 22} gives {0, 0, 22, 22}.
  textRect_ = RECT{0, 0, rect.right - rect.left, rect.bottom - rect.top};
  size_ = SIZE{rect.right - rect.left, rect.bottom - rect.top};
  HWND window = CreateWindowExW(0, L"BUTTON", caption.c_str(), style | WS_CHILD | BS_OWNERDRAW, rect.left, rect.top,
                                size_.cx, size_.cy, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                ui::Application::Instance(), nullptr);
  if (window == nullptr || !Subclass(window)) return false;
  Send(WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  return true;
}

void CPicButtion::PreSubclassWindow() {
  SetWindowLongW(hwnd_, GWL_STYLE, GetWindowLongW(hwnd_, GWL_STYLE) | BS_OWNERDRAW);
}

void CPicButtion::OnMouseMove(UINT flags, POINT point) {
  // A tracking request is used up once it has reported, so it is made on the first move and not
  // repeated until OnMouseLeave clears tracking_. The hover time of 1 ms makes the hover picture
  // follow almost at once.
  if (!tracking_) {
    tracking_ = 1;
    Invalidate(false);
    TRACKMOUSEEVENT track{};
    track.cbSize = sizeof track;
    track.dwFlags = TME_HOVER | TME_LEAVE;
    track.hwndTrack = hwnd_;
    track.dwHoverTime = 1;
    TrackMouseEvent(&track);
  }
  ui::Window::OnMouseMove(flags, point);
}

void CPicButtion::OnMouseHover(UINT flags, POINT point) {
  hover_ = 1;
  Invalidate(true);
  ui::Window::OnMouseHover(flags, point);
}

void CPicButtion::OnMouseLeave() {
  hover_ = 0;
  // Without this reset the next entry would request no tracking, and the button would never show
  // its hover state again.
  tracking_ = 0;
  Invalidate(true);
  ui::Window::OnMouseLeave();
}

void CPicButtion::DrawCaption(HDC dc, const std::wstring& caption, COLORREF outline, COLORREF colour) {
  const UINT format = DT_SINGLELINE | DT_VCENTER | (leftAlign_ ? 0 : DT_CENTER);
  // The outline is the caption drawn four times, one pixel left, right, up and down. The real
  // colour must come last, or the copies would cover it.
  if (outline != kNoColour) {
    SetTextColor(dc, outline);
    static const POINT kOffsets[] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (const POINT& offset : kOffsets) {
      RECT rect = textRect_;
      OffsetRect(&rect, offset.x, offset.y);
      DrawTextW(dc, caption.c_str(), -1, &rect, format);
    }
  }
  SetTextColor(dc, colour);
  RECT rect = textRect_;
  DrawTextW(dc, caption.c_str(), -1, &rect, format);
}

void CPicButtion::DrawItem(DRAWITEMSTRUCT* item) {
  HDC dc = item->hDC;
  const int width = item->rcItem.right - item->rcItem.left;
  const int height = item->rcItem.bottom - item->rcItem.top;
  const std::wstring caption = Text();
  SetBkMode(dc, TRANSPARENT);
  // Disabled wins over pressed, and pressed over hover, so a stale hover_ cannot change how a
  // label looks.
  if (item->itemState & ODS_DISABLED) {
    // Composed off screen and copied in one step, so a label never flickers while it changes.
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP canvas = CreateCompatibleBitmap(dc, width, height);
    HGDIOBJ oldCanvas = SelectObject(memory, canvas);
    // A new memory DC starts with the system font; the font is taken from the button's DC so both
    // paths draw the same text.
    HGDIOBJ oldFont = SelectObject(memory, GetCurrentObject(dc, OBJ_FONT));
    SetBkMode(memory, TRANSPARENT);
    CopyPicture(memory, disabled_, width, height);
    DrawCaption(memory, caption, kNoColour, disabledTextColour_ != kNoColour ? disabledTextColour_ : textColour_);
    BitBlt(dc, item->rcItem.left, item->rcItem.top, width, height, memory, 0, 0, SRCCOPY);
    SelectObject(memory, oldFont);
    // The canvas has to be deselected before it is deleted, since GDI does not delete a bitmap
    // that is still selected into a DC.
    SelectObject(memory, oldCanvas);
    DeleteObject(canvas);
    DeleteDC(memory);
    return;
  }
  if (item->itemState & ODS_SELECTED) {
    CopyPicture(dc, pressed_, width, height);
    DrawCaption(dc, caption, outlinePressed_ != kNoColour ? outlinePressed_ : outlineNormal_, textColour_);
  } else if (hover_) {
    CopyPicture(dc, hoverPicture_, width, height);
    const COLORREF outline = outlineHover_ != kNoColour ? outlineHover_ : outlineNormal_;
    // White text turns black only when a hover outline is set. With white text and only a normal
    // outline, the caption stays white and uses that normal outline.
    const COLORREF colour = (textColour_ == RGB(255, 255, 255) && outlineHover_ != kNoColour) ? RGB(0, 0, 0) : textColour_;
    DrawCaption(dc, caption, outline, colour);
  } else {
    CopyPicture(dc, normal_, width, height);
    DrawCaption(dc, caption, outlineNormal_, textColour_);
  }
}

}  // namespace shell
