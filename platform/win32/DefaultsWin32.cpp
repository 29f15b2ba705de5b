// The default prompter of the Windows programs: a message box for window programs, the terminal
// for console programs (cpktool, the console launcher).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/ConsolePrompter.h"
#include "platform/Prompter.h"
#include "platform/Text.h"

namespace platform {

namespace {

UINT Style(Buttons buttons, Icon icon) {
  UINT style = 0;
  switch (buttons) {
    case Buttons::kOk: style = MB_OK; break;
    case Buttons::kOkCancel: style = MB_OKCANCEL; break;
    case Buttons::kYesNo: style = MB_YESNO; break;
    case Buttons::kYesNoCancel: style = MB_YESNOCANCEL; break;
    case Buttons::kRetryCancel: style = MB_RETRYCANCEL; break;
    case Buttons::kAbortRetryIgnore: style = MB_ABORTRETRYIGNORE; break;
  }
  switch (icon) {
    case Icon::kNone: break;
    case Icon::kExclamation: style |= MB_ICONEXCLAMATION; break;
    case Icon::kError: style |= MB_ICONERROR; break;
    case Icon::kInformation: style |= MB_ICONINFORMATION; break;
    case Icon::kQuestion: style |= MB_ICONQUESTION; break;
  }
  return style;
}

// Message boxes have no owner window: a prompt may come from any thread, before the main window
// exists or after it is gone, and blocks only the thread that asks.
class MessageBoxPrompter : public Prompter {
 public:
  Answer Ask(const Prompt& prompt) override {
    const std::u16string text = Utf8ToUtf16(prompt.text);
    const std::u16string caption = Utf8ToUtf16(prompt.caption);
    const int result = MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.c_str()),
                                   reinterpret_cast<const wchar_t*>(caption.c_str()), Style(prompt.buttons, prompt.icon));
    switch (result) {
      case IDOK: return Answer::kOk;
      case IDCANCEL: return Answer::kCancel;
      case IDYES: return Answer::kYes;
      case IDNO: return Answer::kNo;
      case IDRETRY: return Answer::kRetry;
      case IDABORT: return Answer::kAbort;
      case IDIGNORE: return Answer::kIgnore;
      default: return DeclineAnswer(prompt.buttons);  // the box could not be shown
    }
  }
};

// True for programs linked for the console subsystem, which always start with a console.
bool IsConsoleProgram() {
  const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

// A console as standard input means someone can type an answer; a file, a pipe or the NUL device
// (which also counts as a character device) does not.
bool InputIsConsole() {
  DWORD mode = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode) != 0;
}

}  // namespace

Prompter* DefaultPrompter() {
  static Prompter* prompter = IsConsoleProgram()
                                  ? static_cast<Prompter*>(new ConsolePrompter(InputIsConsole()))
                                  : static_cast<Prompter*>(new MessageBoxPrompter());
  return prompter;
}

std::string DisplayPath(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool IsTerminal(FILE* stream) { return _isatty(_fileno(stream)) != 0; }

int TerminalColumns(FILE* stream) {
  if (!IsTerminal(stream)) return 0;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void SetBinaryMode(FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

}  // namespace platform
