/*
 * Hosts the browser control and turns its finished downloads into a count and, where an owner
 * window is set, into showing that window. Create makes the control and connects an Events object
 * to it; the control calls that object, which calls back OnDownloadComplete. The destructor cuts
 * this path through Disconnect before the base class goes. Each interface obtained from the
 * control is released in the function that asked for it.
 */
#include "shell/ui/CWebView.h"

#include <exdisp.h>
#include <mshtmhst.h>
#include <ocidl.h>
#include <oleauto.h>

#include "platform/Text.h"

namespace shell {

namespace {

// The class id of the system's web browser control.
constexpr wchar_t kWebBrowserClass[] = L"{8856F961-340A-11D0-A96B-00C04FD705A2}";
const IID kIidWebBrowser2 = {0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};
// The browser's event interface and the event of a finished download.
const IID kDiidWebBrowserEvents2 = {0x34A715A0, 0x6587, 0x11D0, {0x92, 0x4A, 0x00, 0x20, 0xAF, 0xC7, 0xAC, 0x4D}};
constexpr DISPID kDispDownloadComplete = 104;

}  // namespace

// The control's events arrive here; only the finished download is looked at.
class CWebView::Events final : public IDispatch {
 public:
  explicit Events(CWebView* view) : view_(view) {}
  // After this an object the control still holds ignores events instead of calling a view that is
  // gone.
  void Forget() { view_ = nullptr; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // An event interface of this kind has no methods beyond IDispatch's, so the same pointer
    // answers for it.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, kDiidWebBrowserEvents2)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == kDispDownloadComplete && view_ != nullptr) view_->OnDownloadComplete();
    return S_OK;
  }

 private:
  CWebView* view_;
  // Starts at the creator's reference, which Disconnect gives up; the object deletes itself once
  // the control's are gone too.
  ULONG references_ = 1;
};

CWebView::~CWebView() { Disconnect(); }

void CWebView::OnDownloadComplete() {
  ++downloads_;
  if (owner_ != nullptr && ::IsWindow(owner_)) ShowWindow(owner_, SW_SHOW);
}

void CWebView::Disconnect() {
  if (events_ == nullptr) return;
  // Comes first, so that an event arriving while the connection is being cut no longer reaches the
  // view.
  events_->Forget();
  if (cookie_ != 0) {
    if (IUnknown* control = Control()) {
      IConnectionPointContainer* container = nullptr;
      if (SUCCEEDED(control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)))) {
        IConnectionPoint* point = nullptr;
        if (SUCCEEDED(container->FindConnectionPoint(kDiidWebBrowserEvents2, &point))) {
          point->Unadvise(cookie_);
          point->Release();
        }
        container->Release();
      }
      control->Release();
    }
  }
  cookie_ = 0;
  events_->Release();
  events_ = nullptr;
}

bool CWebView::Create(HWND parent, const RECT& rect, int id) {
  if (!ui::AxHost::Create(parent, rect, id, kWebBrowserClass, WS_VISIBLE)) return false;
  SetHostProperty(L"DocHostFlags", DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_SCROLL_NO);
  // Finished downloads are heard through the control's event connection.
  if (IUnknown* control = Control()) {
    IConnectionPointContainer* container = nullptr;
    if (SUCCEEDED(control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)))) {
      IConnectionPoint* point = nullptr;
      if (SUCCEEDED(container->FindConnectionPoint(kDiidWebBrowserEvents2, &point))) {
        events_ = new Events(this);
        // Without a connection the cookie stays 0, which makes Disconnect skip Unadvise and only
        // drop the reference. Create still succeeds: pages show, but no downloads are reported.
        if (FAILED(point->Advise(events_, &cookie_))) cookie_ = 0;
        point->Release();
      }
      container->Release();
    }
    control->Release();
  }
  return true;
}

bool CWebView::Navigate(const std::string& address) {
  IUnknown* control = Control();
  if (control == nullptr) return false;
  IWebBrowser2* browser = nullptr;
  HRESULT hr = control->QueryInterface(kIidWebBrowser2, reinterpret_cast<void**>(&browser));
  control->Release();
  if (FAILED(hr) || browser == nullptr) return false;
  const std::u16string wide = platform::Utf8ToUtf16(address);
  BSTR url = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.data()), static_cast<UINT>(wide.size()));
  VARIANT empty;
  VariantInit(&empty);
  // The four empty values leave flags, target frame, post data and headers at their defaults.
  hr = browser->Navigate(url, &empty, &empty, &empty, &empty);
  SysFreeString(url);
  browser->Release();
  // Success means that the navigation was accepted; the page loads afterwards.
  return SUCCEEDED(hr);
}

}  // namespace shell
