// The search of the desktop's icons: the shell's list view is found through its window chain,
// and its items are read with list-view messages whose records lie in the shell's process.
//
// Failures of the system calls are raised as SystemError with the thread's last error; a
// list-view message that fails is told to the user (a message box) and ends the search as "not
// found". Called on the user-interface thread.
#pragma once

#include "platform/win32/Win32.h"

#include <cstdint>
#include <string>

namespace icon {

// A failed system call: the value of GetLastError right after it.
struct SystemError {
  uint32_t code;
};

// The label of the product's desktop shortcut, matched exactly (whole text, case-sensitive).
constexpr wchar_t kShortcutLabel[] = L"Velgrast";

// The desktop's list view: "Program Manager" > "SHELLDLL_DefView" > "SysListView32". Throws
// SystemError when a window of the chain is missing.
HWND FindDesktopListView();

// Looks for the first item labelled `label` (kShortcutLabel in the program). True with its
// position (list-view client coordinates, which on the desktop are screen coordinates) and its
// bounds rectangle; false when there is none or a list-view message failed (after its message
// box). Throws SystemError when the shell's process cannot be opened or its memory allocated,
// written or read; what was allocated there is released and the process handle closed on every
// way out.
bool FindDesktopIcon(POINT* position, RECT* bounds, const wchar_t* label = kShortcutLabel);

}  // namespace icon
