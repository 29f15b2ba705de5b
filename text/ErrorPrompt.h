// The common error dialog of the launcher.
#pragma once

#include <cstdarg>

#include "platform/Text.h"

// Shows the printf-style message (UTF-8) with the system's text for the calling thread's last
// error when one is set, then "\r\nContinue?", caption " Message:", Yes and No. No ends the
// process at once (platform::EndProcessNow); Yes returns and the caller goes on.
// Messages are limited to 1023 characters; a longer one is cut there.
void ShowErrorPrompt(const char* format, ...) LAUNCHER_PRINTF(1, 2);
void ShowErrorPromptV(const char* format, va_list args) LAUNCHER_PRINTF(1, 0);
