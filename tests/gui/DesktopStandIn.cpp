// A desktop for icon.exe to search, in a process of its own: the shell's window chain
// ("Program Manager" > "SHELLDLL_DefView" > "SysListView32") over the whole screen, with labelled
// icons at chosen positions.
//   desktop_standin.exe [--no-defview | --no-listview] [--fail-label | --fail-position | --fail-rect]
//                       [LABEL X Y]...
// --no-defview / --no-listview end the chain early; --fail-... make the list view answer that
// message with a failure. It prints "ready" when the desktop stands, then takes commands on its
// standard input, one a line: "move INDEX X Y" (answers "moved X Y"; the first positions are told as
// "placed X Y") and "quit".
#include "platform/win32/Win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

HANDLE g_out = nullptr;
HWND g_main = nullptr;
HWND g_listView = nullptr;
WNDPROC g_listViewProc = nullptr;
UINT g_failing = 0;  // the list-view message answered with a failure (0: none)

void Say(const std::string& line) {
  DWORD written = 0;
  const std::string text = line + "\n";
  WriteFile(g_out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  FlushFileBuffers(g_out);
}

LRESULT CALLBACK FailingListView(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == g_failing) return message == LVM_GETITEMTEXTW ? -1 : 0;
  return CallWindowProcW(g_listViewProc, window, message, wparam, lparam);
}

constexpr UINT kMove = WM_APP + 1;   // wparam: item index, lparam: x in the low, y in the high word
constexpr UINT kReady = WM_APP + 2;
constexpr UINT kPlace = WM_APP + 3;  // as kMove, for the items' first positions (told as "placed")

LRESULT CALLBACK MainProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if ((message == kMove || message == kPlace) && g_listView != nullptr) {
    const POINT to{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
    SendMessageW(g_listView, LVM_SETITEMPOSITION32, wparam, reinterpret_cast<LPARAM>(&to));
    POINT now{};
    SendMessageW(g_listView, LVM_GETITEMPOSITION, wparam, reinterpret_cast<LPARAM>(&now));
    Say((message == kMove ? "moved " : "placed ") + std::to_string(now.x) + " " + std::to_string(now.y));
    return 0;
  }
  if (message == kReady) Say("ready");
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(window, message, wparam, lparam);
}

void ReadCommands() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string pending;
  char buffer[256];
  DWORD n = 0;
  while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    pending.append(buffer, n);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      int index = 0, x = 0, y = 0;
      if (line.rfind("quit", 0) == 0) {
        PostMessageW(g_main, WM_CLOSE, 0, 0);
      } else if (std::sscanf(line.c_str(), "move %d %d %d", &index, &x, &y) == 3) {
        PostMessageW(g_main, kMove, static_cast<WPARAM>(index), MAKELPARAM(x, y));
      }
    }
  }
  // Standard input closed: the test is gone.
  PostMessageW(g_main, WM_CLOSE, 0, 0);
}

HWND Window(const wchar_t* className, const wchar_t* title, DWORD style, HWND parent, int width, int height) {
  return CreateWindowExW(0, className, title, style, 0, 0, width, height, parent, nullptr, GetModuleHandleW(nullptr),
                         nullptr);
}

void Register(const wchar_t* className, WNDPROC procedure, COLORREF background) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = CreateSolidBrush(background);
  windowClass.lpszClassName = className;
  RegisterClassW(&windowClass);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  g_out = GetStdHandle(STD_OUTPUT_HANDLE);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  bool defView = true, listView = true;
  struct Item {
    std::wstring label;
    int x, y;
  };
  std::vector<Item> items;
  for (int i = 1; i < argc; ++i) {
    const std::wstring a = argv[i];
    if (a == L"--no-defview") {
      defView = listView = false;
    } else if (a == L"--no-listview") {
      listView = false;
    } else if (a == L"--fail-label") {
      g_failing = LVM_GETITEMTEXTW;
    } else if (a == L"--fail-position") {
      g_failing = LVM_GETITEMPOSITION;
    } else if (a == L"--fail-rect") {
      g_failing = LVM_GETITEMRECT;
    } else if (i + 2 < argc) {
      items.push_back({a, _wtoi(argv[i + 1]), _wtoi(argv[i + 2])});
      i += 2;
    }
  }
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  const COLORREF desktop = RGB(0x1E, 0x4A, 0x6B);
  Register(L"Progman", &MainProc, desktop);
  Register(L"SHELLDLL_DefView", &DefWindowProcW, desktop);
  g_main = Window(L"Progman", L"Program Manager", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, nullptr, width, height);
  HWND view = defView ? Window(L"SHELLDLL_DefView", L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, g_main, width, height)
                      : nullptr;
  if (listView) {
    g_listView = Window(WC_LISTVIEWW, L"FolderView",
                        WS_CHILD | WS_VISIBLE | LVS_ICON | LVS_SHAREIMAGELISTS | LVS_NOSCROLL, view, width, height);
    HIMAGELIST images = ImageList_Create(32, 32, ILC_COLOR32 | ILC_MASK, 1, 1);
    ImageList_AddIcon(images, LoadIconW(nullptr, IDI_APPLICATION));
    SendMessageW(g_listView, LVM_SETIMAGELIST, LVSIL_NORMAL, reinterpret_cast<LPARAM>(images));
    SendMessageW(g_listView, LVM_SETBKCOLOR, 0, desktop);
    SendMessageW(g_listView, LVM_SETTEXTBKCOLOR, 0, CLR_NONE);
    SendMessageW(g_listView, LVM_SETTEXTCOLOR, 0, RGB(0xFF, 0xFF, 0xFF));
    for (size_t i = 0; i < items.size(); ++i) {
      LVITEMW item{};
      item.mask = LVIF_TEXT | LVIF_IMAGE;
      item.iItem = static_cast<int>(i);
      item.pszText = &items[i].label[0];
      const LRESULT index = SendMessageW(g_listView, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
      // Placed once the list view has settled (a position given before its first arrangement
      // does not stay).
      PostMessageW(g_main, kPlace, static_cast<WPARAM>(index), MAKELPARAM(items[i].x, items[i].y));
    }
    if (g_failing != 0) {
      g_listViewProc = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrW(g_listView, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FailingListView)));
    }
  }
  LocalFree(argv);
  UpdateWindow(g_main);
  PostMessageW(g_main, kReady, 0, 0);
  std::thread(ReadCommands).detach();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
