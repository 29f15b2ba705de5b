// The launcher's windows in this process, under Wine on a real display: the skin window and the
// main dialog over it, made for an installation in a folder of its own, read back through the
// window API (rectangles, visibility, enabled state, captions, pictures, bar positions) after
// posting the engine's messages and commands to them.
#include <winsock2.h>
#include "platform/win32/Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/Notifications.h"
#include "engine/Process.h"
#include "engine/StreamingMode.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "shell/ui/CLauncherStdDlg.h"
#include "shell/ui/CPopDlg.h"
#include "tests/gui/ScreenCapture.h"
#include "text/var_container.h"
#include "tests/support/FaultHttpServer.h"
#include "tests/support/TestSupport.h"
#include "ui/Application.h"

namespace {

using shell::CLauncherDlg;

std::wstring W(const std::string& utf8) {
  const std::u16string wide = platform::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

// The launcher's string table of the sample installation, as the process-wide table.
var_container& Table() {
  static var_container table;
  static bool loaded = [] {
    SetLauncherTable(&table);
    const bool ok = table.LoadFromXml(std::string(LAUNCHER_SOURCE_DIR) + "/scripts/demo/launcher_table.xml");
    SetLauncherTableLoaded(ok);
    return ok;
  }();
  EXPECT_TRUE(loaded);
  return table;
}

// Records what the launcher hands to the system instead of starting it.
class RecordingEnv : public platform::EnvWrapper {
 public:
  explicit RecordingEnv(platform::Env* target) : platform::EnvWrapper(target) {}
  bool ShellOpen(const std::string& target) override {
    opened.push_back(target);
    return true;
  }
  bool StartProcess(const std::string& program, const std::string& arguments, const std::string& folder,
                    uint32_t* pid) override {
    if (onStart) onStart();
    started.push_back(program + "|" + arguments + "|" + folder);
    return true;
  }
  // The millisecond tick, when a test sets it (the intro's timer).
  uint64_t TickMs() override { return tick != 0 ? tick.load() : platform::EnvWrapper::TickMs(); }
  std::vector<std::string> opened;
  std::vector<std::string> started;
  std::function<void()> onStart;  // runs when a program is about to start
  std::atomic<uint64_t> tick{0};
};

// The window sink with a signal: set when a thread other than the window's is about to send.
class SignallingNotifier : public platform::WindowNotifier {
 public:
  SignallingNotifier(HWND window, std::atomic<bool>* sending) : platform::WindowNotifier(window), sending_(sending) {}
  void SendText(uint32_t message, const std::string& text) override {
    if (GetCurrentThreadId() != GetWindowThreadProcessId(window(), nullptr)) *sending_ = true;
    platform::WindowNotifier::SendText(message, text);
  }

 private:
  std::atomic<bool>* sending_;
};

class SignallingDialog : public CLauncherDlg {
 public:
  using CLauncherDlg::CLauncherDlg;
  std::atomic<bool> sending{false};

 protected:
  std::unique_ptr<platform::Notifier> CreateNotifier() override {
    return std::make_unique<SignallingNotifier>(hwnd(), &sending);
  }
};

class SignallingHost : public shell::CLauncherStdDlg {
 public:
  using shell::CLauncherStdDlg::CLauncherStdDlg;

 protected:
  shell::CStandardDialog* CreateStandardDialog() override { return new SignallingDialog(TakeEngine()); }
};

class LauncherWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Table();
    env_ = std::make_unique<RecordingEnv>(platform::GetEnv());
    previousEnv_ = platform::SetEnvForTesting(env_.get());
  }
  void TearDown() override {
    host_.reset();
    platform::SetEnvForTesting(previousEnv_);
  }

  // An installation whose update server is `patchInfoUrl`, with extra settings lines.
  void MakeInstallation(const std::string& patchInfoUrl, const std::string& extra = "") {
    platform::GetEnv()->CreateDirectory(dir_.Path("launcher"));
    testing_support::WriteFileBytes(dir_.Path("launcher/launcher.ini"),
                                    "[Launcher]\r\nPatchInfo=" + patchInfoUrl +
                                        "\r\nServerInfo=http://127.0.0.1:9/s.xml\r\nNewLauncher=http://127.0.0.1:9/l.exe\r\n"
                                        "URL=about:blank\r\nGameExe=bin\\game.exe\r\nGameConfig=config\\ClientCfg.xml\r\n"
                                        "LocalLauncher=1.0\r\nLocalGame=1.0\r\n" + extra);
  }

  // Opens the windows; `delayed`: the update run waits (a hidden start's delay) and posts nothing.
  // pump: handle what is queued once the windows are up.
  void Open(bool delayed = true, const std::string& extra = "ManualURL=http://127.0.0.1:9/manual.html\r\n",
            bool pump = true, bool signalling = false) {
    if (!installed_) MakeInstallation("http://127.0.0.1:9/patchinfo.ini", extra);
    auto engine = std::make_unique<engine::Process>(dir_.path());
    ASSERT_TRUE(engine->settingsLoaded());
    if (signalling) {
      host_ = std::make_unique<SignallingHost>(std::move(engine));
    } else {
      host_ = std::make_unique<shell::CLauncherStdDlg>(std::move(engine));
    }
    dialog_ = host_->launcherDialog();
    dialog_->SetStartMode(false, 0);
    if (delayed) dialog_->engine()->SetStartMode(true, 600000);
    ASSERT_TRUE(host_->Create(nullptr));
    host_->Show(SW_SHOW);
    ui::Application::Get()->SetMainWindow(host_->hwnd());
    if (pump) Pump();
  }

  static void Pump() { ui::Application::PumpPending(); }

  RECT ClientRectOf(HWND control) const {
    RECT rect{};
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, dialog_->hwnd(), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
  }

  static std::string Text(ui::Window& window) { return platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(window.Text().c_str())); }

  void PostAndPump(UINT message, WPARAM wparam, LPARAM lparam) {
    PostMessageW(dialog_->hwnd(), message, wparam, lparam);
    Pump();
  }
  // A text notification as the engine's window sink posts it (a heap copy the window frees).
  void PostText(UINT message, const std::string& text, LPARAM lparam) {
    platform::WindowNotifier(dialog_->hwnd()).PostText(message, text, static_cast<int32_t>(lparam));
    Pump();
  }

  testing_support::TempDir dir_;
  bool installed_ = false;
  std::unique_ptr<RecordingEnv> env_;
  platform::Env* previousEnv_ = nullptr;
  std::unique_ptr<shell::CLauncherStdDlg> host_;
  CLauncherDlg* dialog_ = nullptr;
};

TEST_F(LauncherWindowTest, ControlTableReadsBackThroughTheWindowApi) {
  Open();
  struct Row {
    const char* name;
    HWND window;
    RECT rect;
    bool visible;
    bool enabled;
    const char* caption;
  };
  auto b = [&](CLauncherDlg::Button which) { return dialog_->button(which).hwnd(); };
  auto l = [&](CLauncherDlg::Label which) { return dialog_->label(which).hwnd(); };
  const Row rows[] = {
      {"status 1", l(CLauncherDlg::kStatus1), {83, 558, 373, 579}, true, false, ""},
      {"status 2", l(CLauncherDlg::kStatus2), {373, 558, 684, 579}, true, false, ""},
      {"game version", l(CLauncherDlg::kLocalGame), {83, 528, 242, 549}, true, false, "Game version: 1.0"},
      {"latest game", l(CLauncherDlg::kLatestGame), {242, 528, 371, 549}, true, false, ""},
      {"launcher version", l(CLauncherDlg::kLocalLauncher), {371, 528, 530, 549}, true, false, "Launcher version: 1.0"},
      {"latest launcher", l(CLauncherDlg::kLatestLauncher), {530, 528, 685, 549}, true, false, ""},
      {"file bar", dialog_->bar(CLauncherDlg::kFileBar).hwnd(), {137, 593, 563, 611}, true, true, ""},
      {"stage bar", dialog_->bar(CLauncherDlg::kStageBar).hwnd(), {137, 622, 563, 640}, true, true, ""},
      {"manual update", b(CLauncherDlg::kManualUpdate), {594, 649, 643, 668}, true, true, "Manual"},
      {"start game", b(CLauncherDlg::kStartGame), {585, 602, 712, 642}, true, false, "Start"},
      {"game setup", b(CLauncherDlg::kGameSetup), {659, 649, 708, 668}, true, false, "Setup"},
      {"quit", b(CLauncherDlg::kQuit), {734, 259, 757, 281}, true, true, "\xC3\x97"},
      {"minimize", b(CLauncherDlg::kMinimize), {734, 284, 757, 306}, true, true, "\xE2\x80\x93"},
      {"intro", b(CLauncherDlg::kIntro), {734, 308, 757, 330}, false, true, ""},
      {"next page", b(CLauncherDlg::kNextPage), {650, 722, 745, 741}, false, true, ""},
      {"music on", b(CLauncherDlg::kMusicOn), {738, 336, 753, 353}, false, true, ""},
      {"music off", b(CLauncherDlg::kMusicOff), {738, 336, 753, 353}, false, true, ""},
      {"decoration 1", b(CLauncherDlg::kDecoration1), {193, 642, 218, 656}, false, true, ""},
      {"decoration 2", b(CLauncherDlg::kDecoration2), {320, 642, 345, 656}, false, true, ""},
      {"decoration 3", b(CLauncherDlg::kDecoration3), {551, 642, 564, 656}, false, true, ""},
      {"decoration 4", b(CLauncherDlg::kDecoration4), {134, 656, 594, 674}, false, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.window, nullptr);
    const RECT rect = ClientRectOf(row.window);
    EXPECT_EQ(rect.left, row.rect.left);
    EXPECT_EQ(rect.top, row.rect.top);
    EXPECT_EQ(rect.right, row.rect.right);
    EXPECT_EQ(rect.bottom, row.rect.bottom);
    EXPECT_EQ(IsWindowVisible(row.window) != FALSE, row.visible);
    EXPECT_EQ(IsWindowEnabled(row.window) != FALSE, row.enabled);
    wchar_t caption[64] = {};
    GetWindowTextW(row.window, caption, 64);
    EXPECT_EQ(platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(caption)), row.caption);
  }
  // The two windows lie on each other with the skin's size; both carry the application's name,
  // and the dialog (found first by title) lies above its host.
  const RECT host = host_->WindowRect();
  const RECT dialog = dialog_->WindowRect();
  EXPECT_EQ(host.right - host.left, 786);
  EXPECT_EQ(host.bottom - host.top, 747);
  EXPECT_EQ(dialog.left, host.left);
  EXPECT_EQ(dialog.top, host.top);
  EXPECT_EQ(dialog.right, host.right);
  EXPECT_EQ(dialog.bottom, host.bottom);
  EXPECT_EQ(FindWindowW(nullptr, L"Sample Game Launcher"), dialog_->hwnd());
  EXPECT_NE(GetWindowLongW(dialog_->hwnd(), GWL_EXSTYLE) & WS_EX_LAYERED, 0);
  EXPECT_NE(GetWindowLongW(host_->hwnd(), GWL_EXSTYLE) & WS_EX_LAYERED, 0);
  EXPECT_EQ(GetWindowLongW(host_->hwnd(), GWL_STYLE) & WS_CAPTION, 0);
  // Bars start empty with their own ranges; the tray icon is in place with the record size that
  // carries the balloon fields and the identifying GUID.
  EXPECT_EQ(dialog_->bar(CLauncherDlg::kFileBar).upper(), 100);
  EXPECT_EQ(dialog_->bar(CLauncherDlg::kStageBar).upper(), 102);
  EXPECT_TRUE(dialog_->trayIconAdded());
  EXPECT_EQ(dialog_->trayRecord().cbSize, sizeof(void*) == 4 ? 952u : 968u);
  EXPECT_EQ(dialog_->trayRecord().uCallbackMessage, 0x482u);
}

TEST_F(LauncherWindowTest, EngineMessagesChangeLabelsBarsAndPictures) {
  Open();
  auto& status1 = dialog_->label(CLauncherDlg::kStatus1);
  auto& status2 = dialog_->label(CLauncherDlg::kStatus2);
  PostText(engine::kWmLauncherStatus, "Connecting...", 0);
  EXPECT_EQ(Text(status1), "Connecting...");
  PostAndPump(engine::kWmLauncherSpeed, 2048 * 10, 3 * 1024);
  EXPECT_EQ(Text(status2), "20.0 KiB/s, 3.0 MiB left");
  // A digest check keeps the speed line; any other kind clears it.
  PostText(engine::kWmLauncherStatus, "Checking the download...", 1);
  EXPECT_EQ(Text(status1), "Checking the download...");
  EXPECT_EQ(Text(status2), "20.0 KiB/s, 3.0 MiB left");
  PostText(engine::kWmLauncherStatus, "Applying the update...", 2);
  EXPECT_EQ(Text(status2), "");

  // Versions, sent synchronously by the engine (the texts belong to the sender).
  struct Version {
    UINT message;
    CLauncherDlg::Label label;
    const char* expected;
  } const versions[] = {
      {engine::kWmLauncherLocalGame, CLauncherDlg::kLocalGame, "Game version: 1.1"},
      {engine::kWmLauncherLocalLauncher, CLauncherDlg::kLocalLauncher, "Launcher version: 2.0"},
      {engine::kWmLauncherLatestGame, CLauncherDlg::kLatestGame, "Latest game version: 1.2"},
      {engine::kWmLauncherLatestLauncher, CLauncherDlg::kLatestLauncher, "Latest launcher version: 2.1"},
  };
  const char* texts[] = {"1.1", "2.0", "1.2", "2.1"};
  for (size_t i = 0; i < 4; ++i) {
    platform::WindowNotifier(dialog_->hwnd()).SendText(versions[i].message, texts[i]);
    EXPECT_EQ(Text(dialog_->label(versions[i].label)), versions[i].expected);
  }

  // Bars: positions outside the range are ignored; a range of 0 takes nothing but 0.
  auto& file = dialog_->bar(CLauncherDlg::kFileBar);
  auto& stage = dialog_->bar(CLauncherDlg::kStageBar);
  PostAndPump(engine::kWmLauncherProgressRange, 5000, 0);
  PostAndPump(engine::kWmLauncherProgressPos, 2500, 0);
  EXPECT_EQ(file.position(), 2500);
  PostAndPump(engine::kWmLauncherProgressPos, 5001, 0);
  EXPECT_EQ(file.position(), 2500);
  PostAndPump(engine::kWmLauncherProgressRange, 0, 0);
  PostAndPump(engine::kWmLauncherProgressPos, 1, 0);
  EXPECT_EQ(file.position(), 2500);
  EXPECT_EQ(file.upper(), 0);
  PostAndPump(engine::kWmLauncherStage, 52, 0);
  EXPECT_EQ(stage.position(), 52);
  PostAndPump(engine::kWmLauncherStage, 103, 0);
  EXPECT_EQ(stage.position(), 52);

  // The start button: locked pictures keep it disabled; unlocking restores and enables it.
  auto& start = dialog_->button(CLauncherDlg::kStartGame);
  PostAndPump(engine::kWmLauncherGameLock, 1, 0);
  EXPECT_EQ(start.normalPicture(), 178);
  EXPECT_EQ(start.disabledPicture(), 178);
  EXPECT_FALSE(start.IsEnabled());
  PostAndPump(engine::kWmLauncherGameLock, 0, 0);
  EXPECT_EQ(start.normalPicture(), 152);
  EXPECT_EQ(start.disabledPicture(), 153);
  EXPECT_TRUE(start.IsEnabled());

  // Failure, game configuration, the streaming introduction controls, the log.
  dialog_->button(CLauncherDlg::kManualUpdate).Enable(false);
  PostAndPump(engine::kWmLauncherFailed, 0, 0);
  EXPECT_TRUE(dialog_->button(CLauncherDlg::kManualUpdate).IsEnabled());
  PostAndPump(engine::kWmLauncherGameConfig, 1, 0);
  EXPECT_TRUE(dialog_->button(CLauncherDlg::kGameSetup).IsEnabled());
  PostAndPump(engine::kWmLauncherGameConfig, 0, 0);
  EXPECT_FALSE(dialog_->button(CLauncherDlg::kGameSetup).IsEnabled());
  PostAndPump(engine::kWmLauncherStreamPending, 0, 1);
  EXPECT_TRUE(dialog_->button(CLauncherDlg::kIntro).IsVisible());
  EXPECT_TRUE(dialog_->button(CLauncherDlg::kDecoration4).IsVisible());
  EXPECT_EQ(dialog_->introPage(), 0);
  PostAndPump(engine::kWmLauncherStreamPending, 0, 0);
  EXPECT_FALSE(dialog_->button(CLauncherDlg::kIntro).IsVisible());
  PostText(engine::kWmLauncherLog, "GET /patchinfo.ini HTTP/1.1\r\n", 0);
  PostText(engine::kWmLauncherLog, "download ok\r\n", 0);
  EXPECT_EQ(dialog_->updateLog().LogText(), L"GET /patchinfo.ini HTTP/1.1\r\ndownload ok\r\n");
}

TEST_F(LauncherWindowTest, CommandsTrayAndKeys) {
  Open();
  HWND dialog = dialog_->hwnd();
  // Escape and Enter never reach the dialog's key handling.
  for (WPARAM key : {static_cast<WPARAM>(VK_ESCAPE), static_cast<WPARAM>(VK_RETURN)}) {
    MSG message{dialog_->button(CLauncherDlg::kQuit).hwnd(), WM_KEYDOWN, key, 0, 0, {}};
    EXPECT_TRUE(ui::Application::PreTranslate(&message));
  }
  MSG other{dialog, WM_KEYDOWN, 'A', 0, 0, {}};
  EXPECT_FALSE(ui::Application::PreTranslate(&other));

  // Minimize hides both windows; the tray icon's click brings them back.
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdMinimize, BN_CLICKED), 0);
  EXPECT_FALSE(IsWindowVisible(dialog));
  EXPECT_FALSE(IsWindowVisible(host_->hwnd()));
  EXPECT_FALSE(dialog_->visibleFlag());
  EXPECT_EQ(SendMessageW(dialog, CLauncherDlg::kTrayCallback, CLauncherDlg::kTrayIconId, WM_MOUSEMOVE), 0);
  EXPECT_FALSE(IsWindowVisible(dialog));
  SendMessageW(dialog, CLauncherDlg::kTrayCallback, CLauncherDlg::kTrayIconId, WM_LBUTTONDOWN);
  EXPECT_TRUE(IsWindowVisible(dialog));
  EXPECT_TRUE(IsWindowVisible(host_->hwnd()));
  SendMessageW(dialog, CLauncherDlg::kTrayCallback, CLauncherDlg::kTrayIconId, WM_RBUTTONDOWN);
  EXPECT_FALSE(IsWindowVisible(dialog));
  // The activation request of a second launcher shows a hidden launcher; a visible one stays.
  SendMessageW(dialog, WM_COMMAND, engine::kLauncherActivateCommand, 0);
  EXPECT_TRUE(IsWindowVisible(dialog));
  SendMessageW(dialog, WM_COMMAND, engine::kLauncherActivateCommand, 0);
  EXPECT_TRUE(IsWindowVisible(dialog));
  EXPECT_TRUE(dialog_->visibleFlag());

  // The intro: page 1 beside the dialog, the next-page button, on to page 4 and back to none.
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdIntro, BN_CLICKED), 0);
  ASSERT_EQ(dialog_->introPage(), 1);
  EXPECT_TRUE(dialog_->button(CLauncherDlg::kNextPage).IsVisible());
  const RECT at = dialog_->WindowRect();
  struct Page {
    int dx, dy, w, h;
    uint32_t duration;
  } const pages[] = {{27, 250, 430, 500, 15000}, {-65, 225, 900, 500, 29000}, {5, 225, 730, 500, 30000}, {200, 315, 400, 400, 9000}};
  for (int page = 1; page <= 4; ++page) {
    SCOPED_TRACE(page);
    ASSERT_EQ(dialog_->introPage(), page);
    flash::CMicroEnterprise* window = dialog_->introPageWindow(page);
    ASSERT_NE(window, nullptr);
    const RECT rect = window->WindowRect();
    EXPECT_EQ(rect.left, at.left + pages[page - 1].dx);
    EXPECT_EQ(rect.top, at.top + pages[page - 1].dy);
    EXPECT_EQ(rect.right - rect.left, pages[page - 1].w);
    EXPECT_EQ(rect.bottom - rect.top, pages[page - 1].h);
    EXPECT_EQ(dialog_->introDuration(), pages[page - 1].duration);
    EXPECT_TRUE(window->IsVisible());
    // No movie player in the test prefix: the page shows its still picture, made at its size.
    EXPECT_FALSE(window->playsMovie());
    EXPECT_TRUE(window->showsStill());
    EXPECT_EQ(window->still().width(), pages[page - 1].w);
    EXPECT_EQ(window->still().height(), pages[page - 1].h);
    if (page == 1) {
      // The picture is on the screen: inside the panel its colour, and a screenshot kept.
      const gui_testing::ScreenCapture shot(rect);
      EXPECT_TRUE(gui_testing::Near(shot.Pixel(60, 60), RGB(0x1B, 0x2A, 0x44))) << std::hex << shot.Pixel(60, 60);
      shot.Save(gui_testing::ShotPath("intro-page.bmp"));
    }
    // The intro button during a running intro does nothing.
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdIntro, BN_CLICKED), 0);
    EXPECT_EQ(dialog_->introPage(), page);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdNextPage, BN_CLICKED), 0);
    EXPECT_FALSE(window->IsVisible());
  }
  EXPECT_EQ(dialog_->introPage(), 0);
  EXPECT_FALSE(dialog_->button(CLauncherDlg::kNextPage).IsVisible());
  // Hiding the launcher during an intro hides the page; showing it does not bring it back.
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdIntro, BN_CLICKED), 0);
  flash::CMicroEnterprise* first = dialog_->introPageWindow(1);
  SendMessageW(dialog, CLauncherDlg::kTrayCallback, CLauncherDlg::kTrayIconId, WM_LBUTTONDOWN);
  EXPECT_FALSE(first->IsVisible());
  EXPECT_EQ(dialog_->introPage(), 0);
  SendMessageW(dialog, CLauncherDlg::kTrayCallback, CLauncherDlg::kTrayIconId, WM_LBUTTONDOWN);
  EXPECT_FALSE(first->IsVisible());
  EXPECT_TRUE(dialog_->button(CLauncherDlg::kNextPage).IsVisible());

  // The music buttons switch the music and remember it, with or without a player.
  const std::string ini = dir_.Path("launcher/launcher.ini");
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdMusic, BN_CLICKED), 0);
  EXPECT_TRUE(dialog_->musicPlaying());
  EXPECT_EQ(platform::ReadProfileString(ini, "Launcher", "PlayMusic"), "1");
  EXPECT_TRUE(dialog_->button(CLauncherDlg::kMusicOff).IsVisible());
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdMusic, BN_DOUBLECLICKED), 0);
  EXPECT_FALSE(dialog_->musicPlaying());
  EXPECT_EQ(platform::ReadProfileString(ini, "Launcher", "PlayMusic"), "0");
  EXPECT_TRUE(dialog_->button(CLauncherDlg::kMusicOn).IsVisible());
  EXPECT_FALSE(dialog_->button(CLauncherDlg::kMusicOff).IsVisible());
}

TEST_F(LauncherWindowTest, TheDialogAppearsWithItsHostAndAboveIt) {
  MakeInstallation("http://127.0.0.1:9/patchinfo.ini");
  host_ = std::make_unique<shell::CLauncherStdDlg>(std::make_unique<engine::Process>(dir_.path()));
  dialog_ = host_->launcherDialog();
  dialog_->SetStartMode(false, 0);
  dialog_->engine()->SetStartMode(true, 600000);
  ASSERT_TRUE(host_->Create(nullptr));
  // While the host is set up and its skin drawn, none of the dialog's controls is on the screen.
  EXPECT_FALSE(IsWindowVisible(dialog_->hwnd()));
  host_->Show(SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(dialog_->hwnd()));
  bool hostBelow = false;
  for (HWND w = GetWindow(dialog_->hwnd(), GW_HWNDNEXT); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
    if (w == host_->hwnd()) hostBelow = true;
  }
  EXPECT_TRUE(hostBelow);
}

TEST_F(LauncherWindowTest, DraggingTheHostMovesTheDialogWithIt) {
  Open();
  const RECT before = host_->WindowRect();
  SetWindowPos(host_->hwnd(), nullptr, before.left + 37, before.top + 21, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  Pump();
  const RECT host = host_->WindowRect();
  const RECT dialog = dialog_->WindowRect();
  EXPECT_EQ(host.left, before.left + 37);
  EXPECT_EQ(dialog.left, host.left);
  EXPECT_EQ(dialog.top, host.top);
  // The dialog's own drag (a press on its surface) moves the host, which takes the dialog along.
  SendMessageW(dialog_->hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
  POINT target{host.left + 10 + 50, host.top + 10 + 30};
  ScreenToClient(dialog_->hwnd(), &target);
  SendMessageW(dialog_->hwnd(), WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(target.x, target.y));
  SendMessageW(dialog_->hwnd(), WM_LBUTTONUP, 0, MAKELPARAM(target.x, target.y));
  Pump();
  EXPECT_EQ(host_->WindowRect().left, host.left + 50);
  EXPECT_EQ(host_->WindowRect().top, host.top + 30);
  EXPECT_EQ(dialog_->WindowRect().left, host.left + 50);
}

TEST_F(LauncherWindowTest, PictureControls) {
  Open();
  // A bar's range: n > 0 gives 0..n, otherwise n..0; positions outside are refused.
  shell::CPicProgress& bar = dialog_->bar(CLauncherDlg::kFileBar);
  bar.SetRange(-5);
  EXPECT_EQ(bar.lower(), -5);
  EXPECT_EQ(bar.upper(), 0);
  EXPECT_FALSE(bar.SetPos(1));
  EXPECT_TRUE(bar.SetPos(-3));
  EXPECT_EQ(bar.position(), -3);
  // 64-bit ranges: a 6 GiB file counted in bytes.
  bar.SetRange(6LL << 30);
  EXPECT_TRUE(bar.SetPos(3LL << 30));
  UpdateWindow(bar.hwnd());
  EXPECT_FLOAT_EQ(bar.fraction(), 0.5f);
  EXPECT_FALSE(bar.SetPos((6LL << 30) + 1));
  EXPECT_EQ(bar.position(), 3LL << 30);

  // Hover: the hover picture only once the hover time has passed; leaving restores the normal one.
  shell::CPicButtion& quit = dialog_->button(CLauncherDlg::kQuit);
  SendMessageW(quit.hwnd(), WM_MOUSEMOVE, 0, MAKELPARAM(3, 3));
  EXPECT_FALSE(quit.hover());
  SendMessageW(quit.hwnd(), WM_MOUSEHOVER, 0, MAKELPARAM(3, 3));
  EXPECT_TRUE(quit.hover());
  SendMessageW(quit.hwnd(), WM_MOUSELEAVE, 0, 0);
  EXPECT_FALSE(quit.hover());
  // A missing picture leaves that state empty; the button still draws.
  quit.SetNormalPicture(9999);
  EXPECT_EQ(quit.normalPicture(), 0);
  quit.Invalidate();
  UpdateWindow(quit.hwnd());
  EXPECT_TRUE(quit.IsWindow());
}

struct ManualCase {
  const char* url;
  bool opened;
};

TEST_F(LauncherWindowTest, ManualUpdateOpensOnlyWebAddressesAndCloses) {
  const ManualCase cases[] = {
      {"https://example.invalid/manual.html", true},
      {"http://127.0.0.1:9/manual.html", true},
      {"C:\\windows\\system32\\cmd.exe", false},
      {"file:///c:/windows/notepad.exe", false},
      {"", false},
  };
  for (const ManualCase& c : cases) {
    SCOPED_TRACE(c.url);
    env_->opened.clear();
    installed_ = false;
    Open(true, std::string("ManualURL=") + c.url + "\r\n");
    SendMessageW(dialog_->hwnd(), WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdManualUpdate, BN_CLICKED), 0);
    EXPECT_EQ(env_->opened.size(), c.opened ? 1u : 0u);
    if (c.opened && !env_->opened.empty()) EXPECT_EQ(env_->opened[0], c.url);
    // A refused address is noted in the update log.
    EXPECT_EQ(dialog_->updateLog().LogText().find(L"not a web address") != std::wstring::npos, !c.opened);
    EXPECT_TRUE(dialog_->closed());
    EXPECT_TRUE(dialog_->engine()->UpdateThreadEnded());
    EXPECT_FALSE(dialog_->trayIconAdded());
    host_.reset();
  }
}

TEST_F(LauncherWindowTest, StartGameStartsTheGameInTheRootAndCloses) {
  Open();
  PostAndPump(engine::kWmLauncherGameLock, 0, 0);
  SendMessageW(dialog_->hwnd(), WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdStartGame, BN_CLICKED), 0);
  ASSERT_EQ(env_->started.size(), 1u);
  const std::string& root = dialog_->engine()->settings().root;
  EXPECT_EQ(env_->started[0].substr(0, env_->started[0].find('|')), root + "bin\\game.exe");
  EXPECT_EQ(env_->started[0].substr(env_->started[0].rfind('|') + 1), root);
  EXPECT_TRUE(dialog_->closed());
}

// The update thread sends a version text while the window is closing: the window's wait for the
// thread handles the send, so neither waits for the other; afterwards nothing reaches the window.
TEST_F(LauncherWindowTest, CloseWhileTheUpdateThreadSendsAVersionDoesNotDeadlock) {
  testing_support::FaultHttpServer server;
  server.RouteFile("/patchinfo.ini", "[version]\r\nlatest_launch=1.0\r\nlatest_game=1.0\r\n");
  MakeInstallation(server.Url("/patchinfo.ini"));
  installed_ = true;
  // A hang would end the test program with a clear message instead of the test timing out.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) Sleep(100);
    if (!done) {
      std::fprintf(stderr, "CloseLauncher did not return: the window and the update thread wait for each other\n");
      std::fflush(stderr);
      ExitProcess(3);
    }
  });
  Open(false, "", false, true);
  auto* dialog = static_cast<SignallingDialog*>(dialog_);
  // The window handles nothing until the update thread is about to send it a version text.
  for (int i = 0; i < 3000 && !dialog->sending; ++i) Sleep(10);
  EXPECT_TRUE(dialog->sending);
  dialog_->CloseLauncher();
  done = true;
  watchdog.join();
  EXPECT_TRUE(dialog_->engine()->UpdateThreadEnded());
  EXPECT_TRUE(dialog_->closed());
  // The send that was waiting was handled.
  EXPECT_EQ(Text(dialog_->label(CLauncherDlg::kLatestLauncher)), "Latest launcher version: 1.0");
  // Posted texts still queued were freed; nothing is queued for the closed window.
  MSG left;
  EXPECT_FALSE(PeekMessageW(&left, dialog_->hwnd(), engine::kWmLauncherStatus, engine::kWmLauncherStatus, PM_NOREMOVE));
  HWND window = dialog_->hwnd();
  host_.reset();
  EXPECT_FALSE(IsWindow(window));
}

// The intro goes on by its timer: each page for its time, then the next, and after page 4 none.
TEST_F(LauncherWindowTest, TheIntroTimerTurnsThePages) {
  Open();
  env_->tick = 1000000;
  SendMessageW(dialog_->hwnd(), WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdIntro, BN_CLICKED), 0);
  ASSERT_EQ(dialog_->introPage(), 1);
  const uint32_t durations[] = {15000, 29000, 30000, 9000};
  for (int page = 1; page <= 4; ++page) {
    SCOPED_TRACE(page);
    const uint64_t start = env_->tick;
    env_->tick = start + durations[page - 1];  // the page's time, not more
    SendMessageW(dialog_->hwnd(), WM_TIMER, CLauncherDlg::kIntroTimer, 0);
    EXPECT_EQ(dialog_->introPage(), page);
    env_->tick = start + durations[page - 1] + 1;
    SendMessageW(dialog_->hwnd(), WM_TIMER, CLauncherDlg::kIntroTimer, 0);
    EXPECT_EQ(dialog_->introPage(), page == 4 ? 0 : page + 1);
    EXPECT_FALSE(dialog_->introPageWindow(page)->IsVisible());
  }
  EXPECT_FALSE(dialog_->button(CLauncherDlg::kNextPage).IsVisible());
  // Without an intro the timer changes nothing.
  env_->tick = env_->tick + 100000;
  SendMessageW(dialog_->hwnd(), WM_TIMER, CLauncherDlg::kIntroTimer, 0);
  EXPECT_EQ(dialog_->introPage(), 0);
}

// Pop-ups live on threads of their own; closing the launcher closes them and waits for their
// threads, and none starts afterwards.
TEST_F(LauncherWindowTest, ClosingTheLauncherEndsItsPopups) {
  Open();
  EXPECT_TRUE(dialog_->StartPicturePopup(1));
  EXPECT_TRUE(dialog_->StartPicturePopup(3));
  EXPECT_FALSE(dialog_->StartPicturePopup(5));  // web pages come from the schedule only
  EXPECT_EQ(dialog_->popups().Start(5, nullptr, "http://127.0.0.1:9/ad.html"), shell::PopupThreads::StartResult::kStarted);
  ASSERT_TRUE(dialog_->popups().WaitForWindows(3, 10000));
  const std::vector<HWND> windows = dialog_->popups().windows();
  dialog_->CloseLauncher();
  EXPECT_EQ(dialog_->popups().running(), 0u);
  for (HWND popup : windows) EXPECT_FALSE(IsWindow(popup));
  EXPECT_FALSE(dialog_->StartPicturePopup(2));
  host_.reset();
}

// The enter button of a picture pop-up starts the game through the main window, also when the
// launcher is hidden.
TEST_F(LauncherWindowTest, PopupEnterStartsTheGame) {
  Open();
  PostAndPump(engine::kWmLauncherGameLock, 0, 0);
  SendMessageW(dialog_->hwnd(), WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdMinimize, BN_CLICKED), 0);
  ASSERT_FALSE(IsWindowVisible(dialog_->hwnd()));
  ASSERT_TRUE(dialog_->StartPicturePopup(4));
  ASSERT_TRUE(dialog_->popups().WaitForWindows(1, 10000));
  HWND popup = dialog_->popups().windows()[0];
  PostMessageW(popup, WM_COMMAND, MAKEWPARAM(1050, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(popup, 1050)));
  const DWORD start = GetTickCount();
  while (env_->started.empty() && GetTickCount() - start < 10000) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    Pump();
  }
  ASSERT_EQ(env_->started.size(), 1u);
  EXPECT_EQ(env_->started[0].substr(0, env_->started[0].find('|')), dialog_->engine()->settings().root + "bin\\game.exe");
  EXPECT_TRUE(dialog_->closed());
  EXPECT_FALSE(IsWindow(popup));
}

// The advertisement schedule of the engine opens its page in a pop-up of the window's: a first
// run of a configured game with advertisements switched on shows the first kind at once.
TEST_F(LauncherWindowTest, TheScheduleOpensAdvertisementsInPopups) {
  testing_support::FaultHttpServer server;
  server.RouteFile("/patchinfo.ini",
                   "[version]\r\nlatest_launch=1.0\r\nlatest_game=1.0\r\n"
                   "[advertise]\r\npopad=1\r\nad1url=http://127.0.0.1:9/first.html\r\nad2url=http://127.0.0.1:9/second.html\r\n");
  MakeInstallation(server.Url("/patchinfo.ini"), "FirstInit=1\r\n");
  installed_ = true;
  Open(false);
  ASSERT_TRUE(dialog_->popups().WaitForWindows(1, 30000));
  auto* popup = dynamic_cast<shell::CPopDlg*>(ui::Window::FromHandle(dialog_->popups().windows()[0]));
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->kind(), 5);
  EXPECT_EQ(popup->address(), L"http://127.0.0.1:9/first.html");
  EXPECT_EQ(popup->mainWindow(), nullptr);
  EXPECT_EQ(platform::ReadProfileString(dir_.Path("launcher/launcher.ini"), "Launcher", "AdOneTime").size(), 16u);
  const HWND window = popup->hwnd();
  dialog_->CloseLauncher();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(dialog_->popups().running(), 0u);
}

// The streaming hand-over of a first run: the streaming decorations and the intro button appear
// and the intro starts; a second hand-over during the intro starts nothing anew; the hand-over
// with lParam 0 hides the controls again.
TEST_F(LauncherWindowTest, StreamingHandOverShowsItsControlsAndStartsTheIntro) {
  Open();
  env_->tick = 1000000;
  const CLauncherDlg::Button controls[] = {CLauncherDlg::kDecoration1, CLauncherDlg::kDecoration2,
                                           CLauncherDlg::kDecoration3, CLauncherDlg::kDecoration4,
                                           CLauncherDlg::kIntro};
  PostAndPump(engine::kWmLauncherStreamPending, 1, 1);
  for (CLauncherDlg::Button which : controls) EXPECT_TRUE(dialog_->button(which).IsVisible()) << which;
  ASSERT_EQ(dialog_->introPage(), 1);
  EXPECT_TRUE(dialog_->button(CLauncherDlg::kNextPage).IsVisible());
  EXPECT_EQ(dialog_->introDuration(), 15000u);
  SendMessageW(dialog_->hwnd(), WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdNextPage, BN_CLICKED), 0);
  ASSERT_EQ(dialog_->introPage(), 2);
  PostAndPump(engine::kWmLauncherStreamPending, 1, 1);
  EXPECT_EQ(dialog_->introPage(), 2);
  EXPECT_TRUE(dialog_->introPageWindow(2)->IsVisible());
  PostAndPump(engine::kWmLauncherStreamPending, 0, 0);
  for (CLauncherDlg::Button which : controls) EXPECT_FALSE(dialog_->button(which).IsVisible()) << which;
  EXPECT_EQ(dialog_->introPage(), 2);  // the running intro goes on
}

// Starting the game of a streaming installation: the launcher closes first (engine stopped, its
// streaming state saved), then the entry into the game is recorded, then the game starts, without
// the launcher's arguments.
TEST_F(LauncherWindowTest, StartGameWhileStreamingClosesThenRecordsTheEntryThenStarts) {
  Open();
  engine::SetStreamingMode(true);
  struct NormalModeAfterwards {
    ~NormalModeAfterwards() { engine::SetStreamingMode(false); }
  } normalModeAfterwards;
  const std::string ini = dir_.Path("launcher/launcher.ini");
  ASSERT_EQ(platform::ReadProfileString(ini, "Launcher", "EnteredGame"), "");
  bool closedAtStart = false, engineEndedAtStart = false;
  std::string enteredAtStart, finishedAtStart;
  env_->onStart = [&] {
    closedAtStart = dialog_->closed();
    engineEndedAtStart = dialog_->engine()->UpdateThreadEnded();
    enteredAtStart = platform::ReadProfileString(ini, "Launcher", "EnteredGame");
    finishedAtStart = platform::ReadProfileString(ini, "Launcher", "VPackageFinished");
  };
  PostAndPump(engine::kWmLauncherGameLock, 0, 0);
  SendMessageW(dialog_->hwnd(), WM_COMMAND, MAKEWPARAM(CLauncherDlg::kIdStartGame, BN_CLICKED), 0);
  ASSERT_EQ(env_->started.size(), 1u);
  const std::string& root = dialog_->engine()->settings().root;
  EXPECT_EQ(env_->started[0], root + "bin\\game.exe||" + root);
  EXPECT_TRUE(closedAtStart);
  EXPECT_TRUE(engineEndedAtStart);
  EXPECT_FALSE(finishedAtStart.empty());  // the streaming state was saved before
  EXPECT_EQ(enteredAtStart, "1");
  // A pop-up's enter button queued meanwhile starts nothing twice.
  PostAndPump(engine::kWmLauncherStartGame, 0, 0);
  EXPECT_EQ(env_->started.size(), 1u);
}

// The streaming run's picture pop-ups: each kind shows its pictures and reports to this window;
// the window tells the engine which are still up (a finished run waits for them), until they are
// closed or their life runs out.
TEST_F(LauncherWindowTest, StreamingPicturePopupsReportToTheWindowUntilTheyEnd) {
  Open();
  dialog_->popups().SetLifetimeMs(300);
  for (int kind = 1; kind <= 4; ++kind) EXPECT_FALSE(dialog_->PicturePopupShown(kind));
  ASSERT_TRUE(dialog_->StartPicturePopup(2));
  ASSERT_TRUE(dialog_->popups().WaitForWindows(1, 10000));
  auto* popup = dynamic_cast<shell::CPopDlg*>(ui::Window::FromHandle(dialog_->popups().windows()[0]));
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->kind(), 2);
  EXPECT_EQ(popup->mainWindow(), dialog_->hwnd());
  EXPECT_TRUE(dialog_->PicturePopupShown(2));
  EXPECT_FALSE(dialog_->PicturePopupShown(1));
  // Its life runs out; the kind is no longer shown.
  const DWORD start = GetTickCount();
  while (dialog_->PicturePopupShown(2) && GetTickCount() - start < 10000) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    Pump();
  }
  EXPECT_FALSE(dialog_->PicturePopupShown(2));
  // One closed by the launcher is gone at once.
  dialog_->popups().SetLifetimeMs(shell::CPopupThread::kLifetimeMs);
  ASSERT_TRUE(dialog_->StartPicturePopup(3));
  EXPECT_TRUE(dialog_->PicturePopupShown(3));
  dialog_->CloseLauncher();
  EXPECT_FALSE(dialog_->PicturePopupShown(3));
}

// The process's window framework and socket library, for every test.
class WindowEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    application_ = std::make_unique<ui::Application>();
  }
  void TearDown() override {
    application_.reset();
    WSACleanup();
  }

 private:
  std::unique_ptr<ui::Application> application_;
};

const ::testing::Environment* const kWindowEnvironment = ::testing::AddGlobalTestEnvironment(new WindowEnvironment);

}  // namespace
