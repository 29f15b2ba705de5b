/*
 * Builds the text of a Yes/No prompt from a printf-style message and the thread's last error, asks
 * it, and ends the process on No.
 */
#include "text/ErrorPrompt.h"

#include <cstdio>
#include <vector>

#include "platform/Env.h"
#include "platform/Prompter.h"
#include "platform/Text.h"

namespace {
// The message buffer holds 1024 wide characters with its terminator.
constexpr size_t kMessageUnits = 1023;
}  // namespace

void ShowErrorPromptV(const char* format, va_list args) {
  // The error code must be read before anything else can change it.
  const uint32_t code = platform::LastError();
  // The measuring pass uses up a va_list, so it works on a copy and args stays fresh for the
  // second pass.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  // A length of 0, or a negative one after a format error, leaves the message empty; the prompt
  // still appears.
  if (n > 0) {
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    message.assign(buffer.data(), static_cast<size_t>(n));
  }
  message = platform::CutToUtf16Units(message, kMessageUnits);
  if (code != 0) {
    message = platform::CutToUtf16Units(platform::StringPrintf("%s\r\nSystemCode:%lu Info:%s", message.c_str(),
                                                static_cast<unsigned long>(code),
                                                platform::SystemErrorText(code).c_str()),
                         kMessageUnits);
  }
  // Added after the cuts, so a message that fills the limit still ends with the question.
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
