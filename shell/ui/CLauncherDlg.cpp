/*
 * Runs the launcher's main window and turns the engine's notifications into what the player sees.
 * OnMessage passes engine messages to OnEngineMessage, which updates labels, bars and buttons,
 * while button presses arrive in OnCommand and start the game, open the setup or close the
 * launcher. OnInitDialog creates the controls before it attaches the engine, since the
 * notifications address those controls. Closing goes through CloseLauncher, which ends the pop-ups
 * and the update thread before DestroyWindow ends the dialog. Two timers loop the music and
 * advance the intro pages, whose progress is kept in page_, pageStart_ and pageDuration_.
 */
#include "shell/ui/CLauncherDlg.h"

#include <shellapi.h>

#include "engine/Notifications.h"
#include "engine/StreamingMode.h"
#include "engine/TableFormat.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "platform/ReplaceFile.h"
#include "platform/Prompter.h"
#include "platform/Text.h"
#include "shell/Startup.h"
#include "shell/WindowTexts.h"
#include "shell/ui/CPopDlg.h"
#include "text/var_container.h"
#include "ui/Application.h"

namespace shell {

namespace {

// Milliseconds since 1970 of a system time.
uint64_t UnixMs(const FILETIME& time) {
  // A FILETIME counts units of 100 nanoseconds since 1601. Dividing by 10000 gives milliseconds,
  // and the constant is the distance from 1601 to 1970: 116444736000000000 ticks become
  // 11644473600000 ms and so 0.
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return ticks / 10000 - 11644473600000ull;
}

// For measuring how long the window takes to appear: when LAUNCHER_FIRST_PAINT_FILE names a file,
// the process's creation time and the time its main dialog was first painted (milliseconds since
// 1970) are written into it as "created=... painted=...".
void NoteFirstPaint() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"LAUNCHER_FIRST_PAINT_FILE", path, MAX_PATH);
  // Zero means that the variable is missing or empty. A value too long for the buffer returns the
  // size it needs, so a result of MAX_PATH or more means that path holds no usable name.
  if (length == 0 || length >= MAX_PATH) return;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return;
  const std::string text = platform::StringPrintf("created=%llu painted=%llu\n",
                                                  static_cast<unsigned long long>(UnixMs(created)),
                                                  static_cast<unsigned long long>(UnixMs(now)));
  platform::ReplaceFileContents(platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(path)), text);
}

std::wstring Wide(const std::string& utf8) {
  const std::u16string wide = platform::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string Narrow(const wchar_t* text) {
  // A notification without a text becomes an empty string, so the version labels can pass their
  // pointer on unchecked.
  if (text == nullptr) return std::string();
  return platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
}

// The control table: rectangle, caption key, pictures (normal, hover, pressed, disabled).
struct ButtonLayout {
  int id;
  RECT rect;
  const char* caption;  // string-table key, or null
  int normal, hover, pressed, disabled;
};

// The music buttons sit in the side column under the window buttons, where the player can reach
// them (the column is part of the skin; the window is only as high as the skin).
constexpr RECT kMusicRect{738, 336, 753, 353};

// The rows are indexed by CLauncherDlg::Button, so their order has to follow that enumeration.
// Rectangles are left, top, right, bottom in the dialog: the first button is 643 - 594 = 49 wide
// and 668 - 649 = 19 high. The two music rows share one identifier and one rectangle because they
// are two faces of one switch, of which OnInitDialog and ToggleMusic show one at a time. Rows with
// identifier 0 are pictures without a command.
const ButtonLayout kButtons[CLauncherDlg::kButtonCount] = {
    {1001, {594, 649, 643, 668}, "ManualUpdate", 146, 149, 148, 147},
    {1002, {585, 602, 712, 642}, "StartGame", 152, 155, 154, 153},
    {1003, {659, 649, 708, 668}, "GameSetup", 156, 159, 158, 157},
    {1005, {734, 259, 757, 281}, "Quit", 138, 141, 140, 139},
    {1042, {734, 284, 757, 306}, "Minimize", 164, 165, 165, 164},
    {1047, {734, 308, 757, 330}, nullptr, 168, 169, 169, 168},
    {1048, {650, 722, 745, 741}, nullptr, 176, 177, 177, 176},
    {1043, kMusicRect, "PlayMusicDis", 166, 166, 166, 166},
    {1043, kMusicRect, "PlayMusicDis", 167, 167, 167, 167},
    {0, {193, 642, 218, 656}, nullptr, 161, 161, 161, 161},
    {0, {320, 642, 345, 656}, nullptr, 162, 162, 162, 162},
    {0, {551, 642, 564, 656}, nullptr, 170, 170, 170, 170},
    {0, {134, 656, 594, 674}, nullptr, 163, 163, 163, 163},
};

// Indexed by CLauncherDlg::Label, so a new or moved label needs the same change in both places.
const RECT kLabelRects[CLauncherDlg::kLabelCount] = {
    {83, 558, 373, 579}, {373, 558, 684, 579}, {83, 528, 242, 549},
    {242, 528, 371, 549}, {371, 528, 530, 549}, {530, 528, 685, 549},
};

const RECT kBarRects[CLauncherDlg::kBarCount] = {{137, 593, 563, 611}, {137, 622, 563, 640}};
constexpr RECT kBrowserRect{58, 260, 729, 513};

// Intro pages: position relative to the dialog's top-left corner, size, how long each is shown.
struct PageLayout {
  int dx, dy, width, height;
  uint32_t durationMs;
  int movie;
};
// Row i belongs to page i + 1. The offsets are added to the window's screen position, so a page
// may stick out of the dialog: the second one starts 65 pixels left of it and is 900 wide.
const PageLayout kPages[4] = {
    {27, 250, 430, 500, 15000, 172},
    {-65, 225, 900, 500, 29000, 173},
    {5, 225, 730, 500, 30000, 174},
    {200, 315, 400, 400, 9000, 175},
};

// A message handled in OnEngineMessage must be listed here too; otherwise OnMessage hands it to
// the base class and its case does not run.
bool IsEngineMessage(UINT message) {
  switch (message) {
    case engine::kWmLauncherStatus:
    case engine::kWmLauncherProgressRange:
    case engine::kWmLauncherProgressPos:
    case engine::kWmLauncherSpeed:
    case engine::kWmLauncherLog:
    case engine::kWmLauncherFailed:
    case engine::kWmLauncherGameLock:
    case engine::kWmLauncherLocalGame:
    case engine::kWmLauncherLocalLauncher:
    case engine::kWmLauncherLatestGame:
    case engine::kWmLauncherLatestLauncher:
    case engine::kWmLauncherStreamPending:
    case engine::kWmLauncherStartGame:
    case engine::kWmLauncherGameConfig:
    case engine::kWmLauncherStage:
      return true;
    default:
      return false;
  }
}

// The messages whose wParam is a text copy that the window frees once handled.
bool CarriesPostedText(UINT message) {
  // The version messages carry a text as well, but it is not freed here and stays with the sender.
  // A new message that hands over a text copy belongs in this test and in DropQueuedNotifications,
  // or its copies leak.
  return message == engine::kWmLauncherStatus || message == engine::kWmLauncherLog;
}

}  // namespace

// --- the update log window ----------------------------------------------------------------------

BOOL DownloadInfo::OnInitDialog() {
  const BOOL result = ui::Dialog::OnInitDialog();
  SetText(Wide(TableText("AutoUpdateInfo")));
  return result;
}

void DownloadInfo::Append(const std::wstring& text) {
  HWND edit = GetDlgItem(hwnd_, 1006);
  if (edit == nullptr) return;
  const int end = GetWindowTextLengthW(edit);
  // An empty selection at the end makes EM_REPLACESEL insert there and not overwrite; its FALSE
  // keeps the insertion out of the undo buffer.
  SendMessageW(edit, EM_SETSEL, end, end);
  SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  SendMessageW(edit, EM_SCROLLCARET, 0, 0);
}

std::wstring DownloadInfo::LogText() const {
  HWND edit = GetDlgItem(hwnd_, 1006);
  if (edit == nullptr) return std::wstring();
  const int length = GetWindowTextLengthW(edit);
  // The extra unit is for the terminator GetWindowTextW writes. The resize uses the count it
  // returns, since GetWindowTextLengthW may report more than is copied.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(edit, &text[0], length + 1)));
  return text;
}

// --- the main dialog ----------------------------------------------------------------------------

CLauncherDlg::CLauncherDlg(std::unique_ptr<engine::Process> engine)
    : CStandardDialog(kTemplate), engine_(std::move(engine)) {
  // LR_SHARED leaves the icon with the system, so it must not be destroyed here.
  icon_ = static_cast<HICON>(LoadImageW(ui::Application::Instance(), MAKEINTRESOURCEW(136), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  if (!engine_) engine_ = std::make_unique<engine::Process>();
  // S_FALSE, returned when COM was already initialised on this thread, counts as success as well
  // and also needs its CoUninitialize; a failure must not be balanced.
  comInitialised_ = SUCCEEDED(CoInitialize(nullptr));
}

CLauncherDlg::~CLauncherDlg() {
  // The order matters: the intro pages and the music go while the window and COM still exist, the
  // engine goes after the window, and COM is released last.
  for (auto& page : pages_) page.reset();
  music_.Release();
  // Every pop-up ends before this window (starts after this are refused).
  popups_.CloseAll();
  // The global function is meant here. The member DestroyWindow would send WM_CLOSE to the host
  // and end the dialog once more.
  if (IsWindow()) ::DestroyWindow(hwnd_);
  engine_.reset();
  if (comInitialised_) CoUninitialize();
}

void CLauncherDlg::SetStartMode(bool hidden, uint32_t delayMs) {
  // Only the flag changes here, no window is shown or hidden; ToggleVisibility and the activate
  // command start from this value.
  visible_ = !hidden;
  engine_->SetStartMode(hidden, delayMs);
}

std::unique_ptr<platform::Notifier> CLauncherDlg::CreateNotifier() {
  // Needs hwnd_, so it can be called only once the window exists.
  return std::make_unique<platform::WindowNotifier>(hwnd_);
}

std::string CLauncherDlg::SettingsPath() const { return engine_->settings().settingsPath; }

BOOL CLauncherDlg::OnInitDialog() {
  CStandardDialog::OnInitDialog();
  // Centred on the desktop; the host moves it over itself right after.
  RECT rect = WindowRect();
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // The centring adds the work area's origin, which a taskbar on the left or top moves away from
  // zero. With a work area from 0 to 1920 and a window 760 wide, the left edge is (1920 - 760) / 2
  // = 580.
  SetWindowPos(hwnd_, nullptr, work.left + ((work.right - work.left) - (rect.right - rect.left)) / 2,
               work.top + ((work.bottom - work.top) - (rect.bottom - rect.top)) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  Send(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  Send(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));

  // The news page; without a browser control the area stays empty.
  if (browser_.Create(hwnd_, kBrowserRect, kIdBrowser)) browser_.Navigate(engine_->settings().newsUrl);

  // Has to come before AttachWindow below: the engine's notifications set labels, bars and buttons
  // that must exist by then.
  CreateControls();
  SetText(Wide(TableText("AppName")));

  // The engine gets a plain pointer to this object, so notifier_ has to live as long as the engine
  // may notify. The callbacks set below capture this window in the same way; they are in place
  // before the engine is attached.
  notifier_ = CreateNotifier();
  // The advertisement thread opens its pages in pop-ups of their own; they report to nobody.
  engine_->SetAdvertisementPopup(
      [this](const std::string& url) { popups_.Start(CPopDlg::kWebKind, nullptr, url); });
  // The streaming run's picture pop-ups report to this window (their enter button starts the
  // game); a finished run waits until the ones it started are gone.
  engine_->SetStreamingPopup([this](int kind) { StartPicturePopup(kind); },
                             [this](int kind) { return PicturePopupShown(kind); });
  // An unusable settings file ends the launcher at once.
  if (!engine_->AttachWindow(notifier_.get())) platform::EndProcessNow(0);

  tray_.cbSize = NOTIFYICONDATAW_V3_SIZE;
  tray_.hWnd = hwnd_;
  tray_.uID = kTrayIconId;
  tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  tray_.uCallbackMessage = kTrayCallback;
  tray_.hIcon = icon_;
  // szTip holds 128 units, so the name is cut to 127 and the last place is left for the
  // terminator.
  const std::u16string tip = platform::Utf8ToUtf16(platform::CutToUtf16Units(TableText("AppName"), 127));
  std::copy(tip.begin(), tip.end(), tray_.szTip);
  tray_.szTip[tip.size()] = L'\0';
  // Remembered so that DestroyWindow removes the icon only if it was really added.
  trayAdded_ = Shell_NotifyIconW(NIM_ADD, &tray_) != FALSE;

  // Background music: the buttons appear only when there is music to switch; a player who
  // switched it on last time (PlayMusic=1) hears it at once.
  const std::string musicFile = engine_->settings().root + "launcher\\SX76_1.wav";
  // The path above is joined without a separator, so root has to end in one. When the file is
  // missing or does not open, both music buttons stay hidden and the music timer does not run.
  if (platform::GetEnv()->GetPathKind(musicFile) == platform::PathKind::kFile && music_.Open(musicFile)) {
    music_.SetFullVolume();
    SetTimer(kMusicTimer, 20);
    const bool playing = platform::ReadProfileString(SettingsPath(), "Launcher", "PlayMusic") == "1";
    if (playing) {
      music_.Run();
      musicPlaying_ = 1;
    }
    // The visible button is the one that changes the state: kMusicOn while the music is silent,
    // kMusicOff while it plays.
    buttons_[kMusicOn].Show(playing ? SW_HIDE : SW_SHOW);
    buttons_[kMusicOff].Show(playing ? SW_SHOW : SW_HIDE);
  }
  // Runs for the whole life of the window; OnTimer does nothing with it while pageDuration_ is 0.
  SetTimer(kIntroTimer, 20);
  return TRUE;
}

void CLauncherDlg::CreateControls() {
  // The pictures are assigned to the button objects before their windows are created below.
  for (int i = 0; i < kButtonCount; ++i) {
    const ButtonLayout& button = kButtons[i];
    buttons_[i].SetPictures(button.normal, button.hover, button.pressed, button.disabled);
  }
  for (auto& bar : bars_) {
    bar.SetBackground(151);
    bar.SetFill(150);
  }
  for (auto& label : labels_) {
    label.SetLeftAlign(true);
    label.SetDisabledPicture(137);
  }
  auto create = [&](Button which, bool visible, bool enabled) {
    const ButtonLayout& button = kButtons[which];
    const std::wstring caption = button.caption ? Wide(TableText(button.caption)) : std::wstring();
    // Each button is created visible and enabled, then changed by the two lines below where the
    // caller asks for it.
    buttons_[which].Create(caption, WS_VISIBLE | BS_PUSHBUTTON, button.rect, hwnd_, button.id);
    if (!enabled) buttons_[which].Enable(false);
    if (!visible) buttons_[which].Show(SW_HIDE);
  };
  // Start and setup begin disabled. The game lock message with a wParam other than 1 enables the
  // first, and the game configuration message with a nonzero wParam the second.
  create(kStartGame, true, false);
  create(kNextPage, false, true);
  create(kManualUpdate, true, true);
  create(kDecoration1, false, true);
  create(kDecoration2, false, true);
  create(kDecoration3, false, true);
  create(kDecoration4, false, true);
  create(kGameSetup, true, false);
  create(kQuit, true, true);
  create(kMinimize, true, true);
  create(kIntro, false, true);
  create(kMusicOn, false, true);
  create(kMusicOff, false, true);
  for (int i = 0; i < kBarCount; ++i) bars_[i].Create(kBarRects[i], hwnd_, 0);
  bars_[kFileBar].SetRange(100);
  bars_[kStageBar].SetRange(102);
  bars_[kFileBar].SetPos(0);
  bars_[kStageBar].SetPos(0);
  for (int i = 0; i < kLabelCount; ++i) {
    labels_[i].Create(std::wstring(), WS_VISIBLE | BS_PUSHBUTTON, kLabelRects[i], hwnd_, kIdLabel);
    // Labels are button windows kept disabled, so they take no clicks and use the disabled picture
    // chosen above.
    labels_[i].Enable(false);
  }
  log_.Create(hwnd_);
  // Created along with the main window, so that the first press of the setup button finds its
  // controls ready to be filled.
  config_.Create(hwnd_);
}

flash::CMicroEnterprise* CLauncherDlg::introPageWindow(int page) const {
  // Pages are numbered from 1 and stored from 0. The result is also null for a page that was not
  // created, while a page that has finished is hidden but still returned.
  if (page < 1 || page > 4) return nullptr;
  return pages_[page - 1].get();
}

void CLauncherDlg::SetLabel(Label which, const std::wstring& text) {
  labels_[which].SetText(text);
  labels_[which].Invalidate(false);
}

void CLauncherDlg::OnEngineMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  // Taken for each message, but used only in the cases whose wParam is a text; in the others
  // wParam is a number and this pointer must not be read.
  const wchar_t* text = platform::NotificationText(wparam);
  switch (message) {
    case engine::kWmLauncherStatus:
      SetLabel(kStatus1, text ? text : L"");
      // An lParam of 1 keeps the second status text; any other value clears it along with the new
      // status.
      if (lparam != 1) SetLabel(kStatus2, L"");
      break;
    case engine::kWmLauncherProgressRange:
      // Takes the low 32 bits as unsigned before widening, so a size such as 3000000000 does not
      // turn negative.
      bars_[kFileBar].SetRange(static_cast<int64_t>(static_cast<uint32_t>(wparam)));
      break;
    case engine::kWmLauncherProgressPos:
      bars_[kFileBar].SetPos(static_cast<int64_t>(static_cast<uint32_t>(wparam)));
      break;
    case engine::kWmLauncherSpeed:
      // Fills the table text with both numbers: 2097152 bytes per second and 5120 KiB remaining
      // give 2048 and 5.
      SetLabel(kStatus2, Wide(SpeedText(TableText("DownloadProgress"), static_cast<uint32_t>(wparam),
                                        static_cast<int32_t>(lparam))));
      break;
    case engine::kWmLauncherLog:
      if (text != nullptr) log_.Append(text);
      break;
    case engine::kWmLauncherFailed:
      buttons_[kManualUpdate].Enable(true);
      break;
    case engine::kWmLauncherGameLock: {
      CPicButtion& start = buttons_[kStartGame];
      if (wparam == 1) {
        // Both states get the same picture, so the locked look does not depend on whether the
        // button is enabled at the moment. The branch below restores the pair from the button
        // table.
        start.SetNormalPicture(178);
        start.SetDisabledPicture(178);
      } else {
        start.SetNormalPicture(152);
        start.SetDisabledPicture(153);
        start.Enable(true);
      }
      start.Invalidate(false);
      break;
    }
    case engine::kWmLauncherLocalGame:
      SetLabel(kLocalGame, Wide(engine::FillTextFormat(TableText("GameVersion"), {Narrow(text)})));
      break;
    case engine::kWmLauncherLocalLauncher:
      SetLabel(kLocalLauncher, Wide(engine::FillTextFormat(TableText("LauncherVersion"), {Narrow(text)})));
      break;
    case engine::kWmLauncherLatestGame:
      SetLabel(kLatestGame, Wide(engine::FillTextFormat(TableText("LatestGameVersion"), {Narrow(text)})));
      break;
    case engine::kWmLauncherLatestLauncher:
      SetLabel(kLatestLauncher, Wide(engine::FillTextFormat(TableText("LatestLauncherVersion"), {Narrow(text)})));
      break;
    case engine::kWmLauncherStreamPending: {
      const int show = lparam != 0 ? SW_SHOW : SW_HIDE;
      // lParam switches the decorations and the intro button, and wParam independently starts the
      // intro pages.
      for (Button which : {kDecoration1, kDecoration2, kDecoration3, kDecoration4, kIntro}) buttons_[which].Show(show);
      if (wparam != 0) ShowIntroPage();
      break;
    }
    case engine::kWmLauncherStartGame:
      // A pop-up's enter button queued while the launcher closes starts nothing twice.
      if (!closing_) LaunchGame();
      break;
    case engine::kWmLauncherGameConfig:
      // The first run with a game configuration file writes the game's defaults into it.
      if (wparam != 0 && lparam != 0) config_.ResetGameConfig(engine_->settings().gameConfigPath);
      // A zero wParam disables the setup button again.
      buttons_[kGameSetup].Enable(wparam != 0);
      break;
    case engine::kWmLauncherStage:
      bars_[kStageBar].SetPos(static_cast<int64_t>(static_cast<uint32_t>(wparam)));
      break;
    default:
      break;
  }
}

LRESULT CLauncherDlg::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  if (IsEngineMessage(message)) {
    OnEngineMessage(message, wparam, lparam);
    // Freed only after the handler has copied the text into a label or the log.
    if (CarriesPostedText(message)) platform::FreeNotificationText(wparam);
    return Default();
  }
  if (message == kTrayCallback) {
    // For this tray icon lParam is the mouse message itself. Reacting to the press alone gives one
    // toggle per click; the release that follows is ignored.
    if (lparam == WM_LBUTTONDOWN || lparam == WM_RBUTTONDOWN) ToggleVisibility();
    return 0;
  }
  return CStandardDialog::OnMessage(message, wparam, lparam);
}

bool CLauncherDlg::OnCommand(UINT id, UINT code, HWND control) {
  // Windows reports the second of two quick clicks as a double click for some button styles;
  // counting it keeps fast presses from being lost.
  const bool click = code == BN_CLICKED || code == BN_DOUBLECLICKED;
  switch (id) {
    case kIdManualUpdate:
      if (!click) return false;
      {
        // Only web addresses go to the shell: a setting naming a program or a file is refused.
        const std::string& address = engine_->settings().manualUrl;
        if (IsWebAddress(address)) {
          platform::GetEnv()->ShellOpen(address);
        } else {
          log_.Append(Wide("ManualURL is not a web address and was not opened: " + address + "\r\n"));
        }
      }
      // The launcher closes in both cases, whether the address was opened or refused.
      CloseLauncher();
      return true;
    case kIdStartGame:
      if (!click) return false;
      LaunchGame();
      return true;
    case kIdGameSetup:
      if (!click) return false;
      // Each press fills the dialog afresh from the registry and the configuration file.
      config_.LoadGameSetup(engine_.get(), engine_->settings().gameConfigPath);
      // Loading comes before showing, so the dialog does not appear with the values of the
      // previous opening.
      config_.Show(config_.IsVisible() ? SW_HIDE : SW_SHOW);
      return true;
    case kIdUpdateLog:
      if (!click) return false;
      log_.Show(log_.IsVisible() ? SW_HIDE : SW_SHOW);
      return true;
    case kIdQuit:
      if (!click) return false;
      CloseLauncher();
      return true;
    case kIdMinimize:
      if (!click) return false;
      ToggleVisibility();
      return true;
    case kIdMusic:
      if (!click) return false;
      ToggleMusic();
      return true;
    case kIdIntro:
      if (!click) return false;
      ShowIntroPage();
      return true;
    case kIdNextPage:
      // Unlike the other buttons, a double click is not counted, so it does not skip a second
      // page.
      if (code != BN_CLICKED) return false;
      NextIntroPage();
      return true;
    case engine::kLauncherActivateCommand:
      if (code != 0) return false;
      // The command may only bring the launcher forward: without this test a second activation
      // would hide a visible window.
      if (!visible_) ToggleVisibility();
      if (HWND host = ui::Application::Get() ? ui::Application::Get()->mainWindow() : nullptr) {
        SetActiveWindow(host);
        SetForegroundWindow(host);
      }
      return true;
    default:
      return CStandardDialog::OnCommand(id, code, control);
  }
}

void CLauncherDlg::OnClose() { CloseLauncher(); }

// Windows dialogs turn Escape into IDCANCEL and Enter into the default button; returning true for
// these key presses stops them before that.
bool CLauncherDlg::PreTranslateMessage(MSG* message) {
  // Neither key closes the launcher.
  return message->message == WM_KEYDOWN && (message->wParam == VK_ESCAPE || message->wParam == VK_RETURN);
}

void CLauncherDlg::OnLButtonDown(UINT flags, POINT point) {
  // Kept in client coordinates as the fixed point of the drag. The capture keeps mouse moves
  // coming when the cursor leaves the window.
  dragPoint_ = point;
  dragging_ = true;
  SetCapture(hwnd_);
}

void CLauncherDlg::OnMouseMove(UINT flags, POINT point) {
  if (dragging_ && (flags & MK_LBUTTON) != 0) {
    POINT cursor = point;
    ClientToScreen(hwnd_, &cursor);
    HWND host = GetWindow(hwnd_, GW_OWNER);
    if (host != nullptr) {
      // The host is the window that moves. Pressed at (100, 50) and with the cursor now at (500,
      // 300) on the screen, its corner goes to (400, 250), so the grabbed point stays under the
      // cursor.
      SetWindowPos(host, HWND_TOP, cursor.x - dragPoint_.x, cursor.y - dragPoint_.y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    }
  }
  CStandardDialog::OnMouseMove(flags, point);
}

void CLauncherDlg::OnLButtonUp(UINT flags, POINT point) {
  dragging_ = false;
  ReleaseCapture();
}

BOOL CLauncherDlg::OnEraseBkgnd(HDC dc) {
  // The default processing does the erasing; TRUE then tells Windows that the background needs no
  // further work.
  Default();
  return TRUE;
}

void CLauncherDlg::OnPaint() {
  if (IsIconic(hwnd_)) {
    PAINTSTRUCT paint;
    // BeginPaint and EndPaint also mark the area as painted; without them Windows would keep
    // sending WM_PAINT.
    HDC dc = BeginPaint(hwnd_, &paint);
    Send(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const RECT client = ClientRect();
    // Centres the icon, with the added 1 rounding up: a client area of 37 and an icon of 32 give
    // (37 - 32 + 1) / 2 = 3.
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, icon_);
    EndPaint(hwnd_, &paint);
    return;
  }
  CStandardDialog::OnPaint();
  // Checked after the base class has painted, so the time noted includes the drawing. Painting as
  // an icon does not count.
  if (!painted_) {
    painted_ = true;
    NoteFirstPaint();
  }
}

HCURSOR CLauncherDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(icon_); }

void CLauncherDlg::OnTimer(UINT_PTR id) {
  if (id == kMusicTimer) {
    music_.LoopIfCompleted();
  } else if (id == kIntroTimer) {
    // A duration of 0 means that no page is timed. Otherwise the page changes at the first tick
    // after its time is exceeded: page 1, with 15000 ms, stays until more than 15000 have passed.
    if (pageDuration_ != 0 && platform::GetEnv()->TickMs() - pageStart_ > pageDuration_) NextIntroPage();
  } else {
    CStandardDialog::OnTimer(id);
  }
}

void CLauncherDlg::DropQueuedNotifications() {
  // Posted texts still in the queue would lose their only pointer with the window. Each loop
  // filters for a single message, so other queued messages stay where they are.
  MSG message;
  for (UINT text : {engine::kWmLauncherStatus, engine::kWmLauncherLog}) {
    while (PeekMessageW(&message, hwnd_, text, text, PM_REMOVE)) platform::FreeNotificationText(message.wParam);
  }
}

void CLauncherDlg::CloseLauncher() {
  // A second request, for instance a WM_CLOSE that arrives while the first is being worked off,
  // must not repeat the shutdown.
  if (closing_) return;
  closing_ = true;
  // Asked before the waiting starts, so that the update thread can wind down while the pop-ups are
  // being closed.
  engine_->RequestStop();
  // No advertisement starts any more: every pop-up is closed and its thread waited for, so none
  // reports to this window once it is gone.
  popups_.CloseAll();
  // The update thread may be sending a version text to this window right now: the wait keeps
  // handling sent messages, or both threads would wait for each other.
  while (!engine_->UpdateThreadEnded()) {
    // Wakes for a sent message or after 20 ms, so the loop condition is tested again even when
    // nothing arrives. The PeekMessageW below is what lets Windows deliver the sent message; with
    // PM_NOREMOVE, posted messages stay queued for DropQueuedNotifications.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_SENDMESSAGE);
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  engine_->WaitForUpdateThread();
  // Saved only after the update thread has ended, so that thread can no longer change the state
  // while it is written.
  engine_->SaveStreamingState();
  DestroyWindow();
}

// Replaces the plain window destruction with the launcher's own ending: the host is told to close,
// the dialog ends and the tray icon goes. The Win32 DestroyWindow is not called here directly; the
// destructor does that if the window still exists.
bool CLauncherDlg::DestroyWindow() {
  closed_ = true;
  if (HWND host = GetWindow(hwnd_, GW_OWNER)) SendMessageW(host, WM_CLOSE, 0, 0);
  EndDialog(0);
  if (trayAdded_) {
    Shell_NotifyIconW(NIM_DELETE, &tray_);
    trayAdded_ = false;
  }
  // Comes last, when CloseLauncher has already waited for the update thread, so that thread posts
  // no further text behind it.
  DropQueuedNotifications();
  return true;
}

void CLauncherDlg::LaunchGame() {
  platform::Env* env = platform::GetEnv();
  const engine::LauncherSettings& settings = engine_->settings();
  if (engine::IsStreamingMode()) {
    // In streaming mode the launcher shuts down first, so the streaming state is saved before the
    // game starts. The settings reference stays valid across this call because engine_ is released
    // only in the destructor.
    CloseLauncher();
    platform::WriteProfileString(settings.settingsPath, "Launcher", "EnteredGame", "1");
    env->StartProcess(settings.gameExePath, std::string(), settings.root, nullptr);
  } else {
    // Outside streaming mode the game receives arguments derived from the launcher's own command
    // line, and is started before the launcher closes.
    const std::string arguments =
        ArgumentText(platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(GetCommandLineW())));
    env->StartProcess(settings.gameExePath, arguments, settings.root, nullptr);
    CloseLauncher();
  }
}

bool CLauncherDlg::StartPicturePopup(int kind) {
  // Kinds outside the picture range are refused, so a caller cannot open a web pop-up through this
  // path.
  if (kind < CPopDlg::kFirstPictureKind || kind > CPopDlg::kLastPictureKind) return false;
  // Passing hwnd_ makes this window the one the pop-up reports to. Any start result other than
  // kStarted counts as a failure.
  return popups_.Start(kind, hwnd_, std::string()) == PopupThreads::StartResult::kStarted;
}

bool CLauncherDlg::PicturePopupShown(int kind) { return popups_.running(kind) != 0; }

void CLauncherDlg::ToggleVisibility() {
  visible_ = !visible_;
  HWND host = GetWindow(hwnd_, GW_OWNER);
  if (!visible_) {
    if (host != nullptr) ShowWindow(host, SW_HIDE);
    Show(SW_HIDE);
    if (page_ >= 1 && page_ <= 4 && pages_[page_ - 1]) pages_[page_ - 1]->Hide();
    // Hiding ends the intro run: with page_ back at 0, ShowIntroPage begins again at page 1.
    page_ = 0;
  } else {
    if (host != nullptr) ShowWindow(host, SW_SHOWNORMAL);
    Show(SW_SHOW);
    // Once the player has brought the window up, a hidden or delayed start no longer applies.
    engine_->SetStartMode(false, 0);
    engine_->ClearStartDelay();
  }
}

void CLauncherDlg::CreateIntroPage(int page) {
  // Expects a page from 1 to 4; callers have to keep to that, as nothing here checks it. With the
  // window at (100, 50), page 2 appears at (100 - 65, 50 + 225) = (35, 275).
  const PageLayout& layout = kPages[page - 1];
  const RECT rect = WindowRect();
  pages_[page - 1] = std::make_unique<flash::CMicroEnterprise>(layout.movie);
  flash::CMicroEnterprise& window = *pages_[page - 1];
  window.Create(hwnd_, rect.left + layout.dx, rect.top + layout.dy, layout.width, layout.height);
  window.Show(SW_SHOW);
  UpdateWindow(window.hwnd());
  window.SetForwardWindow(GetWindow(hwnd_, GW_OWNER));
  // The time starts after the page has been created and drawn, so slow loading does not shorten
  // its display.
  pageStart_ = platform::GetEnv()->TickMs();
  pageDuration_ = layout.durationMs;
  page_ = page;
}

void CLauncherDlg::ShowIntroPage() {
  // A run in progress is left alone, so a repeated press or notification does not restart it.
  if (page_ != 0) return;
  // Releases the pages of the previous run, which NextIntroPage had only hidden.
  for (auto& page : pages_) page.reset();
  CreateIntroPage(1);
  buttons_[kNextPage].Show(SW_SHOW);
}

void CLauncherDlg::NextIntroPage() {
  // ToggleVisibility sets page_ to 0 but leaves pageDuration_ as it was, so the timer can still
  // call this without a page; the index below would then be -1.
  if (page_ == 0) return;
  if (pages_[page_ - 1]) pages_[page_ - 1]->Hide();
  if (page_ == 4) {
    // After the fourth page the run is over. The zero duration stops the timer's check and page_ 0
    // allows a new run.
    buttons_[kNextPage].Show(SW_HIDE);
    pageStart_ = 0;
    pageDuration_ = 0;
    page_ = 0;
    return;
  }
  CreateIntroPage(page_ + 1);
}

void CLauncherDlg::OnHostMoved() {
  // Also covers a page whose window has gone although its object remains.
  if (page_ < 1 || page_ > 4 || !pages_[page_ - 1] || !pages_[page_ - 1]->IsWindow()) return;
  const PageLayout& layout = kPages[page_ - 1];
  const RECT rect = WindowRect();
  HWND page = pages_[page_ - 1]->hwnd();
  // The same offsets as in CreateIntroPage, applied to the new window position, so the page
  // follows the dialog.
  SetWindowPos(page, hwnd_, rect.left + layout.dx, rect.top + layout.dy, layout.width, layout.height,
               SWP_NOACTIVATE | SWP_NOREDRAW);
  SetFocus(page);
}

void CLauncherDlg::ToggleMusic() {
  const std::string path = SettingsPath();
  if (musicPlaying_) {
    music_.Pause();
    buttons_[kMusicOff].Show(SW_HIDE);
    buttons_[kMusicOn].Show(SW_SHOW);
    // Stored at each switch, so that OnInitDialog finds the player's last choice at the next
    // start.
    platform::WriteProfileString(path, "Launcher", "PlayMusic", "0");
    musicPlaying_ = 0;
  } else {
    music_.Run();
    buttons_[kMusicOff].Show(SW_SHOW);
    buttons_[kMusicOn].Show(SW_HIDE);
    platform::WriteProfileString(path, "Launcher", "PlayMusic", "1");
    musicPlaying_ = 1;
  }
}

}  // namespace shell
