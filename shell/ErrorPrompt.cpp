/*
 * Formats a printf-style error message, adds the system's last error code and its text when there
 * is one, and asks the user whether to continue. Answering No ends the process with exit code 1;
 * any other answer returns to the caller.
 */
#include "shell/ErrorPrompt.h"

#include <cstdio>
#include <vector>

#include "platform/Env.h"
#include "platform/Prompter.h"
#include "platform/Text.h"

namespace {
// The message buffer holds 1024 wide characters with its terminator.
constexpr size_t kMessageUnits = 1023;

// Counts UTF-16 units, not bytes. With units = 3, two letters and an emoji make 4 units; the cut
// leaves the emoji's first half at the end, which is dropped, so 2 units remain.
std::string CutToUnits(const std::string& utf8, size_t units) {
  std::u16string wide = platform::Utf8ToUtf16(utf8);
  if (wide.size() <= units) return utf8;
  wide.resize(units);
  // Never leave half of a surrogate pair at the cut.
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  return platform::Utf16ToUtf8(wide);
}
}  // namespace

void ShowErrorPromptV(const char* format, va_list args) {
  // The error code must be read before anything else can change it.
  const uint32_t code = platform::LastError();
  // Measuring uses up an argument list, so it works on a copy and args stays fresh for the real
  // formatting.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  // An empty or failed format leaves the message empty, and the prompt still appears.
  if (n > 0) {
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    message.assign(buffer.data(), static_cast<size_t>(n));
  }
  message = CutToUnits(message, kMessageUnits);
  if (code != 0) {
    message = CutToUnits(platform::StringPrintf("%s\r\nSystemCode:%lu Info:%s", message.c_str(),
                                                static_cast<unsigned long>(code),
                                                platform::SystemErrorText(code).c_str()),
                         kMessageUnits);
  }
  message += "\r\nContinue?";
  platform::Prompt prompt;
  prompt.text = message;
  prompt.caption = " Message:";
  prompt.buttons = platform::Buttons::kYesNo;
  prompt.icon = platform::Icon::kExclamation;
  if (platform::GetPrompter()->Ask(prompt) == platform::Answer::kNo) platform::EndProcessNow(1);
}

void ShowErrorPrompt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ShowErrorPromptV(format, args);
  va_end(args);
}
