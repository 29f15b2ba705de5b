/*
 * Copies a PNG resource into global memory, lets GDI+ decode it through a stream over that copy,
 * and draws it. Load starts by dropping the previous picture, so a failed Load leaves the object
 * empty. The image and its memory are released together by Free.
 */
#include "flash/ui/StillPicture.h"

#include <objidl.h>
#include <gdiplus.h>

#include <cstring>

namespace flash {

StillPicture::~StillPicture() { Free(); }

void StillPicture::Free() {
  // The image goes first because it may still read from bytes_.
  delete image_;
  image_ = nullptr;
  if (bytes_ != nullptr) GlobalFree(bytes_);
  bytes_ = nullptr;
}

bool StillPicture::Load(int id) {
  Free();
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), L"PNG");
  if (resource == nullptr) return false;
  const DWORD size = SizeofResource(module, resource);
  HGLOBAL loaded = LoadResource(module, resource);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (data == nullptr || size == 0) return false;
  // GDI+ may read the stream again whenever it draws: the copy lives as long as the picture.
  bytes_ = GlobalAlloc(GMEM_MOVEABLE, size);
  if (bytes_ == nullptr) return false;
  std::memcpy(GlobalLock(bytes_), data, size);
  GlobalUnlock(bytes_);
  IStream* stream = nullptr;
  // FALSE keeps ownership of the memory here, so releasing the stream does not free it; Free does.
  if (CreateStreamOnHGlobal(bytes_, FALSE, &stream) == S_OK) {
    image_ = Gdiplus::Image::FromStream(stream);
    stream->Release();
  }
  // FromStream can return an object even when decoding failed, so its status is checked too.
  if (image_ == nullptr || image_->GetLastStatus() != Gdiplus::Ok || image_->GetWidth() == 0) {
    Free();
    return false;
  }
  return true;
}

int StillPicture::width() const { return image_ ? static_cast<int>(image_->GetWidth()) : 0; }
int StillPicture::height() const { return image_ ? static_cast<int>(image_->GetHeight()) : 0; }

void StillPicture::Draw(HDC dc, int x, int y) const {
  if (image_ == nullptr) return;
  Gdiplus::Graphics graphics(dc);
  // The size is passed in pixels because the overload without it scales by the picture's
  // resolution: 300 pixels at 72 dpi would become 400 on a 96 dpi screen.
  graphics.DrawImage(image_, x, y, width(), height());
}

}  // namespace flash
