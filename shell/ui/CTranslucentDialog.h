// The host side of the launcher's two-window skin: a per-pixel-alpha layered window that shows
// the skin picture (a PNG resource with transparency), carries the standard dialog laid exactly
// over it, moves it along and is dragged by its background.
#pragma once

#include <memory>
#include <vector>

#include "shell/ui/CStandardDialog.h"
#include "ui/Dialog.h"

namespace Gdiplus {
class Image;
class Graphics;
}

namespace shell {

// A widget that draws itself into the host's skin picture.
class IRenderListener {
 public:
  virtual ~IRenderListener() = default;
  // Re-render the layered window unless rendering is suspended.
  virtual void RequestRender(void* unused) = 0;
};

// What a render listener draws (the launcher registers none).
class CRenderWidget {
 public:
  virtual ~CRenderWidget() = default;
  virtual bool visible() const = 0;
  virtual void Render(Gdiplus::Graphics* graphics) = 0;
};

class CTranslucentDialog : public ui::Dialog, public IRenderListener {
 public:
  static constexpr int kTemplate = 133;
  static constexpr int kSkinResource = 160;

  // Loads the skin from the program's resources (no picture when it is missing or undecodable).
  CTranslucentDialog();
  ~CTranslucentDialog() override;

  // The dialog laid over the host; made by CreateStandardDialog when there is none yet.
  CStandardDialog* StandardDialog();
  bool hasSkin() const { return image_ != nullptr; }
  int skinWidth() const;
  int skinHeight() const;

  void RequestRender(void* unused) override;
  void SetDrag(bool drag) { drag_ = drag; }
  void SetCentre(bool centre) { centre_ = centre; }
  void SuspendRender(bool suspend) { renderSuspended_ = suspend; }
  void AddRenderWidget(CRenderWidget* widget) { widgets_.push_back(widget); }

 protected:
  // The dialog to lay over the host, not yet created as a window.
  virtual CStandardDialog* CreateStandardDialog() = 0;
  // Called once during initialisation before the first render.
  virtual void InitChildren() = 0;

  int OnCreate(CREATESTRUCTW* create) override;
  BOOL OnInitDialog() override;
  void OnMove(int x, int y) override;
  void OnSize(UINT type, int cx, int cy) override;
  BOOL OnEraseBkgnd(HDC dc) override;
  void OnLButtonDown(UINT flags, POINT point) override;
  void OnDestroy() override;
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

  void Render();

  BLENDFUNCTION blend_{};
  Gdiplus::Image* image_ = nullptr;
  HGLOBAL skinBytes_ = nullptr;
  bool drag_ = true;
  bool centre_ = true;
  bool renderSuspended_ = false;
  std::unique_ptr<CStandardDialog> dialog_;
  std::vector<CRenderWidget*> widgets_;
};

}  // namespace shell
