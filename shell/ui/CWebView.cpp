#include "shell/ui/CWebView.h"

#include <exdisp.h>
#include <mshtmhst.h>
#include <oleauto.h>

#include "platform/Text.h"

namespace shell {

namespace {

// The class id of the system's web browser control.
constexpr wchar_t kWebBrowserClass[] = L"{8856F961-340A-11D0-A96B-00C04FD705A2}";
const IID kIidWebBrowser2 = {0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};

}  // namespace

bool CWebView::Create(HWND parent, const RECT& rect, int id) {
  if (!ui::AxHost::Create(parent, rect, id, kWebBrowserClass, WS_VISIBLE)) return false;
  SetHostProperty(L"DocHostFlags", DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_SCROLL_NO);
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
  hr = browser->Navigate(url, &empty, &empty, &empty, &empty);
  SysFreeString(url);
  browser->Release();
  return SUCCEEDED(hr);
}

}  // namespace shell
