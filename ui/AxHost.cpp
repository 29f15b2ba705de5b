/*
 * Hosts a control by creating a window of the control host's class and asking the library for the
 * interface behind it. The library's entry points are looked up at run time, and a failed load is
 * remembered, so later calls fail at once. Create accepts a window only when a control can be
 * obtained from it; Control and SetHostProperty then start from that window's handle. Interface
 * pointers obtained on the way are released here, except the one that Control passes to its
 * caller.
 */
#include "ui/AxHost.h"

#include <ole2.h>
#include <oleauto.h>

namespace ui {

namespace {

using AxWinInitFn = BOOL(WINAPI*)();
using AxGetFn = HRESULT(WINAPI*)(HWND, IUnknown**);

struct HostLibrary {
  HMODULE module = nullptr;
  AxGetFn getControl = nullptr;
  AxGetFn getHost = nullptr;
  bool ready = false;
};

// The host library, loaded once on the user-interface thread.
HostLibrary& Library() {
  static HostLibrary library = [] {
    HostLibrary l;
    l.module = LoadLibraryW(L"atl.dll");
    if (l.module == nullptr) return l;
    auto init = reinterpret_cast<AxWinInitFn>(reinterpret_cast<void*>(GetProcAddress(l.module, "AtlAxWinInit")));
    l.getControl = reinterpret_cast<AxGetFn>(reinterpret_cast<void*>(GetProcAddress(l.module, "AtlAxGetControl")));
    l.getHost = reinterpret_cast<AxGetFn>(reinterpret_cast<void*>(GetProcAddress(l.module, "AtlAxGetHost")));
    // The initialisation registers the window class that Create uses, and runs only when the
    // control lookup was found. A missing getHost does not count as a failure: it disables
    // SetHostProperty alone.
    l.ready = init != nullptr && l.getControl != nullptr && init();
    return l;
  }();
  return library;
}

// The control host's ambient-property interface.
const IID kIidAxWinAmbientDispatch = {0xB6EA2051, 0x048A, 0x11D1, {0x82, 0xB9, 0x00, 0xC0, 0x4F, 0xB9, 0x94, 0x2E}};

}  // namespace

AxHost::~AxHost() {
  if (IsWindow()) ::DestroyWindow(hwnd_);
}

bool AxHost::Create(HWND parent, const RECT& rect, int id, const std::wstring& control, DWORD style) {
  HostLibrary& library = Library();
  if (!library.ready) return false;
  HWND window = CreateWindowExW(0, L"AtlAxWin", control.c_str(), style | WS_CHILD, rect.left, rect.top,
                                rect.right - rect.left, rect.bottom - rect.top, parent,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return false;
  IUnknown* unknown = nullptr;
  if (FAILED(library.getControl(window, &unknown)) || unknown == nullptr) {
    ::DestroyWindow(window);
    return false;
  }
  // The pointer served only as proof that the control exists; the host window holds its own
  // reference.
  unknown->Release();
  // Set without Attach: the window keeps its own procedure, so its messages do not reach this
  // object and FromHandle does not find it.
  hwnd_ = window;
  return true;
}

IUnknown* AxHost::Control() const {
  if (!IsWindow()) return nullptr;
  IUnknown* unknown = nullptr;
  if (FAILED(Library().getControl(hwnd_, &unknown))) return nullptr;
  return unknown;
}

bool AxHost::SetHostProperty(const wchar_t* name, long value) const {
  HostLibrary& library = Library();
  if (!IsWindow() || library.getHost == nullptr) return false;
  IUnknown* host = nullptr;
  if (FAILED(library.getHost(hwnd_, &host)) || host == nullptr) return false;
  IDispatch* dispatch = nullptr;
  HRESULT hr = host->QueryInterface(kIidAxWinAmbientDispatch, reinterpret_cast<void**>(&dispatch));
  host->Release();
  if (FAILED(hr) || dispatch == nullptr) return false;
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (SUCCEEDED(hr)) {
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_I4;
    argument.lVal = value;
    // A property put must label its value with DISPID_PROPERTYPUT as a named argument; without it
    // the call is not a valid put.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS parameters{&argument, &named, 1, 1};
    hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &parameters, nullptr, nullptr, nullptr);
  }
  dispatch->Release();
  return SUCCEEDED(hr);
}

}  // namespace ui
