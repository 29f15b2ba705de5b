#include "flash/ui/CShockwaveFlash.h"

#include <ole2.h>
#include <oleauto.h>

namespace flash {

// The control's in-place window: the mouse messages are looked at before the control sees them.
class CShockwaveFlash::Input : public ui::Window {
 public:
  explicit Input(CShockwaveFlash* owner) : owner_(owner) {}
  // Gives the window back to the control (its own procedure again); the window stays.
  void Release() { Detach(); }

 protected:
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override {
    HWND forward = owner_->forwardWindow();
    switch (message) {
      case WM_LBUTTONDOWN:  // the forward window sees the press too (a drag of the launcher)
        if (forward != nullptr) PostMessageW(forward, message, wparam, lparam);
        return Default();
      case WM_MOUSEMOVE:  // only the forward window sees moves
        if (forward != nullptr) PostMessageW(forward, message, wparam, lparam);
        return 0;
      case WM_RBUTTONDOWN:  // no player context menu
        return 0;
      default:
        return ui::Window::DefaultProc(message, wparam, lparam);
    }
  }

 private:
  CShockwaveFlash* owner_;
};

CShockwaveFlash::CShockwaveFlash() = default;

CShockwaveFlash::~CShockwaveFlash() {
  // The control's window belongs to the control: it is handed back, not destroyed, and goes
  // with the host window.
  if (input_) input_->Release();
  input_.reset();
}

bool CShockwaveFlash::Create(HWND parent, const RECT& rect, int id) {
  if (!ui::AxHost::Create(parent, rect, id, kClassId, WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN)) return false;
  // A windowed control keeps its own window inside the host's; that is where the mouse goes.
  HWND inner = nullptr;
  if (IUnknown* control = Control()) {
    IOleWindow* window = nullptr;
    if (SUCCEEDED(control->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&window))) && window) {
      window->GetWindow(&inner);
      window->Release();
    }
    control->Release();
  }
  if (inner == nullptr) inner = GetWindow(hwnd_, GW_CHILD);
  if (inner != nullptr) AttachInput(inner);
  MoveWindow(hwnd_, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, TRUE);
  Show(SW_SHOW);
  return true;
}

bool CShockwaveFlash::AttachInput(HWND controlWindow) {
  if (input_) input_->Release();
  input_ = std::make_unique<Input>(this);
  if (input_->Subclass(controlWindow)) return true;
  input_.reset();
  return false;
}

IDispatch* CShockwaveFlash::Dispatch() const {
  IUnknown* control = Control();
  if (control == nullptr) return nullptr;
  IDispatch* dispatch = nullptr;
  if (FAILED(control->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) dispatch = nullptr;
  control->Release();
  return dispatch;
}

bool CShockwaveFlash::Put(long dispid, const void* value) const {
  IDispatch* dispatch = Dispatch();
  if (dispatch == nullptr) return false;
  VARIANT argument = *static_cast<const VARIANT*>(value);
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS parameters{&argument, &named, 1, 1};
  const HRESULT hr = dispatch->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &parameters,
                                      nullptr, nullptr, nullptr);
  dispatch->Release();
  return SUCCEEDED(hr);
}

bool CShockwaveFlash::LoadMovie(int layer, const std::wstring& url) {
  IDispatch* dispatch = Dispatch();
  if (dispatch == nullptr) return false;
  // Arguments go last to first.
  VARIANT arguments[2];
  VariantInit(&arguments[0]);
  VariantInit(&arguments[1]);
  arguments[0].vt = VT_BSTR;
  arguments[0].bstrVal = SysAllocStringLen(url.data(), static_cast<UINT>(url.size()));
  arguments[1].vt = VT_I4;
  arguments[1].lVal = layer;
  DISPPARAMS parameters{arguments, nullptr, 2, 0};
  const HRESULT hr = dispatch->Invoke(kDispLoadMovie, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &parameters,
                                      nullptr, nullptr, nullptr);
  VariantClear(&arguments[0]);
  dispatch->Release();
  return SUCCEEDED(hr);
}

bool CShockwaveFlash::SetBGColor(const std::wstring& colour) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocStringLen(colour.data(), static_cast<UINT>(colour.size()));
  const bool done = Put(kDispBGColor, &value);
  VariantClear(&value);
  return done;
}

bool CShockwaveFlash::SetLoop(bool loop) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BOOL;
  value.boolVal = loop ? VARIANT_TRUE : VARIANT_FALSE;
  return Put(kDispLoop, &value);
}

bool CShockwaveFlash::SetPlaying(bool playing) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BOOL;
  value.boolVal = playing ? VARIANT_TRUE : VARIANT_FALSE;
  return Put(kDispPlaying, &value);
}

bool CShockwaveFlash::SetScaleMode(int mode) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = mode;
  return Put(kDispScaleMode, &value);
}

}  // namespace flash
