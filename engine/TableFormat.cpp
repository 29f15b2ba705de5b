#include "engine/TableFormat.h"

#include "platform/Env.h"
#include "text/ErrorPrompt.h"
#include "text/var_container.h"

namespace engine {

namespace {

// Walks the format; returns false at the first conversion that is not a plain "%s" or when the
// number of "%s" differs from args.size(). *out receives the filled text when true.
bool Fill(const std::string& format, const std::vector<std::string>& args, std::string* out) {
  std::string text;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      text += format[i];
      continue;
    }
    if (i + 1 >= format.size()) return false;
    const char c = format[i + 1];
    if (c == '%') {
      text += '%';
    } else if (c == 's' && next < args.size()) {
      text += args[next++];
    } else {
      return false;
    }
    ++i;
  }
  if (next != args.size()) return false;
  *out = text;
  return true;
}

std::string Plain(const std::string& format) {
  std::string text;
  for (size_t i = 0; i < format.size(); ++i) {
    text += format[i];
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') ++i;
  }
  return text;
}

}  // namespace

std::string FillTextFormat(const std::string& format, const std::vector<std::string>& args) {
  std::string text;
  if (Fill(format, args, &text)) return text;
  text = Plain(format);
  for (size_t i = 0; i < args.size(); ++i) text += (i == 0 ? ": " : " ") + args[i];
  return text;
}

std::string TableMessage(const std::string& key, const std::vector<std::string>& args) {
  std::string format = TableText(key);
  if (format.empty()) format = key;
  return FillTextFormat(format, args);
}

void ShowTableError(const std::string& key, const std::vector<std::string>& args, bool systemError) {
  // The table lookup must not replace the error code the prompt is about.
  const uint32_t code = systemError ? platform::LastError() : 0;
  const std::string message = TableMessage(key, args);
  platform::SetLastError(code);
  ShowErrorPrompt("%s", message.c_str());
}

}  // namespace engine
