/*
 * Turns notifications into messages for one window, with texts converted to UTF-16 and passed by
 * pointer. A posted text changes owner once the post succeeds, while a sent one is only lent;
 * without a window each call returns before converting anything.
 */
#include "platform/win32/WindowNotifier.h"

#include <cstring>

#include "platform/Text.h"

namespace platform {

namespace {

wchar_t* NewNotificationText(const std::string& text) {
  const std::u16string wide = Utf8ToUtf16(text);
  // Room for the terminator, which the memcpy below does not copy.
  auto* copy = new wchar_t[wide.size() + 1];
  std::memcpy(copy, wide.data(), wide.size() * sizeof(wchar_t));
  copy[wide.size()] = L'\0';
  return copy;
}

}  // namespace

void FreeNotificationText(WPARAM wparam) { delete[] reinterpret_cast<wchar_t*>(wparam); }

void WindowNotifier::Post(uint32_t message, uint32_t wparam, int32_t lparam) {
  if (window_ == nullptr) return;
  // The cast keeps the sign, so an lparam of -1 is still -1 in a 64-bit LPARAM.
  PostMessageW(window_, message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
}

void WindowNotifier::PostText(uint32_t message, const std::string& text, int32_t lparam) {
  if (window_ == nullptr) return;
  wchar_t* copy = NewNotificationText(text);
  const WPARAM wparam = reinterpret_cast<WPARAM>(copy);
  if (!PostMessageW(window_, message, wparam, static_cast<LPARAM>(lparam))) FreeNotificationText(wparam);
}

void WindowNotifier::SendText(uint32_t message, const std::string& text) {
  if (window_ == nullptr) return;
  const std::u16string wide = Utf8ToUtf16(text);
  SendMessageW(window_, message, reinterpret_cast<WPARAM>(wide.c_str()), 0);
}

}  // namespace platform
