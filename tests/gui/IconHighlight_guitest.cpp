// icon.exe run for real under Wine against a desktop built by a stand-in program in another
// process: the shortcut found across processes in each quarter of the screen, the overlays'
// rectangles, styles and z-order read back through the window API, the end after the (shortened)
// show time, the misses, the failing list-view messages and the version rule. A screenshot of
// the highlight is kept with the window tests' screenshots.
#include "platform/win32/Win32.h"

#include <gdiplus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/Env.h"
#include "platform/Text.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ChildProcess;

std::string ProgramDir() {
  const std::string self = platform::GetEnv()->ModulePath();
  return self.substr(0, self.find_last_of("\\/"));
}

std::wstring W(const std::string& utf8) {
  const std::u16string wide = platform::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string ClassOf(HWND window) {
  wchar_t name[128] = {};
  GetClassNameW(window, name, 128);
  return platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(name));
}

std::string TextOf(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
}

struct WindowSearch {
  DWORD pid;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectWindowOf(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search->pid) search->found.push_back(window);
  return TRUE;
}

// The top-level windows of a process, in z-order (topmost first).
std::vector<HWND> WindowsOf(DWORD pid) {
  WindowSearch search{pid, {}};
  EnumWindows(&CollectWindowOf, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The visible layered windows of the process: the overlays, topmost first.
std::vector<HWND> OverlaysOf(DWORD pid) {
  std::vector<HWND> overlays;
  for (HWND window : WindowsOf(pid)) {
    if (IsWindowVisible(window) && (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_LAYERED)) overlays.push_back(window);
  }
  return overlays;
}

// icon.exe's hidden dialog (the framework's dialog class), or null before it exists.
HWND DialogOf(DWORD pid) {
  for (HWND window : WindowsOf(pid)) {
    if (ClassOf(window) == "LauncherDialog") return window;
  }
  return nullptr;
}

template <typename Condition>
bool WaitFor(Condition condition, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (!condition()) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(50);
  }
  return true;
}

// Gives a program file name a Windows version in this prefix (the system's per-program defaults).
void SetProgramVersion(const std::string& programName, const wchar_t* version) {
  HKEY key = nullptr;
  const std::wstring path = L"Software\\Wine\\AppDefaults\\" + W(programName);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                 static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

struct Placement {
  int x, y;             // the icon's position
  RECT big, small;      // expected window rectangles
  bool leftArrow;       // the small overlay's picture: movie 133 (arrow at its right end) or 134
};

// On the window tests' 1024 x 800 screen (halves 512 and 400).
const Placement kQuarters[] = {
    {100, 100, {100, 100, 500, 400}, {100, 100, 220, 150}, true},     // upper left
    {100, 200, {100, 50, 500, 350}, {100, 200, 220, 250}, true},      // upper left, rises by 150
    {100, 600, {100, 350, 500, 650}, {100, 600, 220, 650}, true},     // lower left, rises by 250
    {900, 100, {500, 100, 900, 400}, {810, 100, 930, 150}, false},    // upper right
    {900, 600, {550, 350, 950, 650}, {810, 600, 930, 650}, false},    // lower right
    {512, 400, {512, 250, 912, 550}, {512, 400, 632, 450}, true},     // both middle lines: upper left
    {513, 401, {163, 151, 563, 451}, {423, 401, 543, 451}, false},    // one past them: lower right
    {700, 120, {300, 120, 700, 420}, {610, 120, 730, 170}, false},    // upper right, y 120 kept
};

class IconHighlightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
    ASSERT_EQ(GetSystemMetrics(SM_CYSCREEN), 800);
    icon_ = platform::JoinPath(ProgramDir(), "icon.exe");
  }
  void TearDown() override { SetEnvironmentVariableW(L"ICON_SHOW_TIME_MS", nullptr); }

  void StartDesktop(const std::vector<std::string>& args) {
    desktop_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(desktop_->Start(platform::JoinPath(ProgramDir(), "desktop_standin.exe"), args));
    ASSERT_TRUE(desktop_->WaitForOutput("ready", 60000)) << desktop_->output();
  }
  // Starts icon.exe (or a copy) with the show time in milliseconds.
  void StartIcon(ChildProcess* child, int showTimeMs, const std::string& program = "") {
    SetEnvironmentVariableW(L"ICON_SHOW_TIME_MS", std::to_wstring(showTimeMs).c_str());
    ASSERT_TRUE(child->Start(program.empty() ? icon_ : program, {}));
  }
  // The overlays once the highlight step is over: the hidden dialog is made after it.
  std::vector<HWND> WaitForOverlays(DWORD pid) {
    WaitFor([&] { return DialogOf(pid) != nullptr; }, 60000);
    return OverlaysOf(pid);
  }
  // A run that must show nothing: once the hidden dialog exists the search is over; then no
  // overlay may be there, and the program ends by itself with exit code 0.
  void ExpectNothingShown(const std::string& what) {
    SCOPED_TRACE(what);
    ChildProcess icon;
    StartIcon(&icon, 1500);
    ASSERT_TRUE(WaitFor([&] { return DialogOf(icon.pid()) != nullptr; }, 60000));
    EXPECT_TRUE(OverlaysOf(icon.pid()).empty());
    EXPECT_EQ(icon.Wait(60000), 0);
  }
  // The message box the search shows for a failing list-view message: its caption and text are
  // checked, then it is answered; nothing is shown after it.
  void ExpectFailureBox(const std::string& flag, const std::string& text, const std::string& caption) {
    SCOPED_TRACE(flag);
    StartDesktop({flag, "Velgrast", "100", "100"});
    ChildProcess icon;
    StartIcon(&icon, 120000);
    HWND box = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
          for (HWND window : WindowsOf(icon.pid())) {
            if (IsWindowVisible(window) && ClassOf(window) == "#32770") box = window;
          }
          return box != nullptr;
        },
        60000));
    EXPECT_EQ(TextOf(box), caption);
    std::vector<std::string> texts;
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
      texts.push_back(TextOf(child));
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << ::testing::PrintToString(texts);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(WaitFor([&] { return DialogOf(icon.pid()) != nullptr; }, 60000));
    EXPECT_TRUE(OverlaysOf(icon.pid()).empty());
    // The hidden dialog's cancel ends the program.
    PostMessageW(DialogOf(icon.pid()), WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(icon.Wait(60000), 0);
    desktop_->Write("quit\n");
    desktop_->Wait(30000);
  }

  std::string icon_;
  std::unique_ptr<ChildProcess> desktop_;  // the stand-in desktop
};

void ExpectPlacement(const std::vector<HWND>& overlays, const Placement& expected) {
  SCOPED_TRACE("icon at " + std::to_string(expected.x) + "," + std::to_string(expected.y));
  ASSERT_EQ(overlays.size(), 2u);
  // Made second, the small overlay lies above the big one.
  RECT small{}, big{};
  GetWindowRect(overlays[0], &small);
  GetWindowRect(overlays[1], &big);
  EXPECT_EQ(std::vector<LONG>({big.left, big.top, big.right, big.bottom}),
            std::vector<LONG>({expected.big.left, expected.big.top, expected.big.right, expected.big.bottom}));
  EXPECT_EQ(std::vector<LONG>({small.left, small.top, small.right, small.bottom}),
            std::vector<LONG>({expected.small.left, expected.small.top, expected.small.right, expected.small.bottom}));
  for (HWND overlay : overlays) {
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(overlay, GWL_STYLE)), 0xD4000000u);
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(overlay, GWL_EXSTYLE)) & 0x80088u, 0x80088u);
    EXPECT_EQ(TextOf(overlay), "");
    COLORREF key = 0;
    BYTE alpha = 0;
    DWORD flags = 0;
    EXPECT_TRUE(GetLayeredWindowAttributes(overlay, &key, &alpha, &flags));
    EXPECT_EQ(key, RGB(0xC8, 0xC8, 0xC8));
    EXPECT_TRUE(flags & LWA_COLORKEY);
  }
}

// The screen as the player sees it.
struct Screen {
  std::vector<uint32_t> pixels;  // 0x00RRGGBB, top-down
  int width = 0, height = 0;
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Screen CaptureScreen(const std::string& pngPath) {
  Screen screen;
  screen.width = GetSystemMetrics(SM_CXSCREEN);
  screen.height = GetSystemMetrics(SM_CYSCREEN);
  HDC display = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(display);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = screen.width;
  info.bmiHeader.biHeight = -screen.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(display, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, screen.width, screen.height, display, 0, 0, SRCCOPY | CAPTUREBLT);
  GdiFlush();
  const auto* p = static_cast<const uint32_t*>(bits);
  screen.pixels.assign(p, p + static_cast<size_t>(screen.width) * screen.height);
  for (uint32_t& pixel : screen.pixels) pixel &= 0xFFFFFF;
  SelectObject(memory, old);
  // Kept as a PNG with the other screenshots.
  ULONG_PTR token = 0;
  Gdiplus::GdiplusStartupInput input;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok) {
    {
      Gdiplus::Bitmap image(bitmap, nullptr);
      const CLSID png = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
      const std::string folder = pngPath.substr(0, pngPath.find_last_of("\\/"));
      EXPECT_TRUE(platform::MakeDirectories(folder)) << folder;
      EXPECT_EQ(image.Save(W(pngPath).c_str(), &png, nullptr), Gdiplus::Ok) << pngPath;
    }
    Gdiplus::GdiplusShutdown(token);
  }
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, display);
  return screen;
}

// The screen once `shown` holds for it (the overlays' drawing reaches the display a moment after
// they are made), or as it is after 20 s; kept as the PNG.
template <typename Condition>
Screen CaptureWhen(const std::string& pngPath, Condition shown) {
  Screen screen;
  WaitFor([&] { return shown(screen = CaptureScreen(pngPath)); }, 20000);
  return screen;
}

TEST_F(IconHighlightTest, OverlaysBesideTheShortcutInEveryQuarter) {
  // An earlier item whose label differs only in case, and a later one with the same label, are
  // passed over: the first exact match is the shortcut.
  StartDesktop({"velgrast", "300", "300", "Velgrast", std::to_string(kQuarters[0].x),
                std::to_string(kQuarters[0].y), "Velgrast", "700", "500"});
  ChildProcess icon;
  StartIcon(&icon, 600000);
  std::vector<HWND> overlays = WaitForOverlays(icon.pid());
  ExpectPlacement(overlays, kQuarters[0]);
  HWND dialog = DialogOf(icon.pid());
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(IsWindowVisible(dialog));
  // Topmost above the full-screen desktop.
  HWND desktop = FindWindowW(nullptr, L"Program Manager");
  ASSERT_NE(desktop, nullptr);
  for (HWND w = GetWindow(desktop, GW_HWNDPREV); w != nullptr; w = GetWindow(w, GW_HWNDPREV)) {
    if (w == overlays[1]) overlays[1] = nullptr;
  }
  EXPECT_EQ(overlays[1], nullptr) << "the big overlay lies below the desktop";

  // Each further position: the shortcut moves and the dialog's command searches again; the new
  // overlays replace the old ones.
  for (size_t i = 1; i < sizeof kQuarters / sizeof kQuarters[0]; ++i) {
    const Placement& q = kQuarters[i];
    ASSERT_TRUE(desktop_->Write("move 1 " + std::to_string(q.x) + " " + std::to_string(q.y) + "\n"));
    ASSERT_TRUE(desktop_->WaitForOutput("moved " + std::to_string(q.x) + " " + std::to_string(q.y) + "\n", 30000))
        << desktop_->output();
    SendMessageW(dialog, WM_COMMAND, 1000, 0);
    ExpectPlacement(OverlaysOf(icon.pid()), q);
    if (i == 4) {
      // A picture of the highlight (lower right) for the record, and its pixels: the movie's
      // still shows, the key colour around it does not.
      const uint32_t mark = 0xFFE89A, key = 0xC8C8C8;
      const auto keyPixels = [&](const Screen& s) {
        int n = 0;
        for (int y = q.big.top; y < q.big.bottom; ++y) {
          for (int x = q.big.left; x < q.big.right; ++x) n += s.At(x, y) == key;
        }
        return n;
      };
      const Screen screen =
          CaptureWhen(std::string(LAUNCHER_BINARY_DIR) + "/gui/icon-highlight.png", [&](const Screen& s) {
            return s.At(q.small.left + 12, q.small.top + 25) == mark && keyPixels(s) == 0;
          });
      EXPECT_EQ(screen.At(q.small.left + 12, q.small.top + 25), mark) << "movie 134's arrow (left end)";
      EXPECT_NE(screen.At(q.small.left + 108, q.small.top + 25), mark);
      EXPECT_EQ(keyPixels(screen), 0) << "the overlay's background is transparent";
    }
  }
  // The left half's small movie.
  ASSERT_TRUE(desktop_->Write("move 1 100 100\n"));
  ASSERT_TRUE(desktop_->WaitForOutput("moved 100 100\n", 30000));
  SendMessageW(dialog, WM_COMMAND, 1000, 0);
  ExpectPlacement(OverlaysOf(icon.pid()), kQuarters[0]);
  const Screen screen = CaptureWhen(std::string(LAUNCHER_BINARY_DIR) + "/gui/icon-highlight-left.png",
                                    [](const Screen& s) { return s.At(100 + 108, 100 + 25) == 0xFFE89Au; });
  EXPECT_EQ(screen.At(100 + 108, 100 + 25), 0xFFE89Au) << "movie 133's arrow (right end)";
  // The dialog's cancel ends the program and takes the overlays with it.
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  EXPECT_EQ(icon.Wait(60000), 0);
  EXPECT_TRUE(WindowsOf(icon.pid()).empty());
}

// A shell of the other width reads the item record in its own layout: a 64-bit icon.exe searches
// a 32-bit list view (the 64-bit build's test; skipped where 32-bit programs cannot run).
TEST_F(IconHighlightTest, ADesktopOfTheOtherWidthIsSearched) {
  const std::string standIn32 = platform::JoinPath(ProgramDir(), "desktop_standin32.exe");
  if (sizeof(void*) != 8) GTEST_SKIP() << "the 64-bit build's test";
  if (GetFileAttributesW(W(standIn32).c_str()) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no 32-bit stand-in built";
  desktop_ = std::make_unique<ChildProcess>();
  if (!desktop_->Start(standIn32, {"velgrast", "300", "300", "Velgrast", "900", "600"}) ||
      !desktop_->WaitForOutput("ready", 60000)) {
    GTEST_SKIP() << "32-bit programs do not run here: " << desktop_->output();
  }
  ChildProcess icon;
  StartIcon(&icon, 600000);
  ExpectPlacement(WaitForOverlays(icon.pid()), kQuarters[4]);
  PostMessageW(DialogOf(icon.pid()), WM_COMMAND, IDCANCEL, 0);
  EXPECT_EQ(icon.Wait(60000), 0);
}

TEST_F(IconHighlightTest, TheProgramEndsByItselfAfterTheShowTime) {
  StartDesktop({"Velgrast", "900", "600"});
  ChildProcess icon;
  const DWORD start = GetTickCount();
  StartIcon(&icon, 4000);
  const std::vector<HWND> overlays = WaitForOverlays(icon.pid());
  ExpectPlacement(overlays, kQuarters[4]);
  EXPECT_EQ(icon.Wait(60000), 0);
  EXPECT_GE(GetTickCount() - start, 4000u);
  for (HWND overlay : overlays) EXPECT_FALSE(IsWindow(overlay));
}

TEST_F(IconHighlightTest, MissesShowNothing) {
  ExpectNothingShown("no desktop window chain at all");
  struct Miss {
    const char* what;
    std::vector<std::string> desktop;
  };
  const Miss misses[] = {
      {"the chain ends at the program manager", {"--no-defview", "Velgrast", "100", "100"}},
      {"the chain ends at the view", {"--no-listview", "Velgrast", "100", "100"}},
      {"an empty desktop", {}},
      {"labels that differ", {"velgrast", "100", "100", "VELGRAST", "200", "100", "Velgrast ", "300", "100",
                              "Velgrast2", "400", "100", "Velgras", "500", "100", " Velgrast", "600", "100"}},
  };
  for (const Miss& miss : misses) {
    StartDesktop(miss.desktop);
    ExpectNothingShown(miss.what);
    desktop_->Write("quit\n");
    EXPECT_EQ(desktop_->Wait(30000), 0);
  }
}

TEST_F(IconHighlightTest, AFailingListViewMessageIsToldAndNothingShown) {
  ExpectFailureBox("--fail-label", "Unable to get the icon label.", "Unable to obtain icon positions");
  ExpectFailureBox("--fail-position", "Unable to get the icon position.", "Unable to obtain icon positions");
  ExpectFailureBox("--fail-rect", "Unable to get the icon rect.", "Unable to obtain icon rect");
}

TEST_F(IconHighlightTest, OnlyWindowsXpIsServed) {
  StartDesktop({"Velgrast", "100", "100"});
  testing_support::TempDir dir;
  for (const wchar_t* version : {L"win7", L"vista", L"win2003", L"win2k"}) {
    const std::string name = "icon-" + platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(version)) + ".exe";
    SCOPED_TRACE(name);
    SetProgramVersion(name, version);
    const std::string copy = dir.Path(name);
    ASSERT_TRUE(platform::GetEnv()->CopyFile(icon_, copy));
    ChildProcess icon;
    // Far longer than a start takes: ending before it means ending at once.
    StartIcon(&icon, 600000, copy);
    EXPECT_EQ(icon.Wait(120000), 0);
    EXPECT_TRUE(WindowsOf(icon.pid()).empty());
  }
}

}  // namespace
