/*
 * Moves the game setup between the dialog's controls, the registry, the engine and the game's
 * configuration file. LoadGameSetup fills the controls and remembers in registered_ whether the
 * log-on entry matched; SaveGameSetup reads them back and compares the box with that flag, so a
 * load has to come before a save. The resolution list is tied to setup_ by position: FillModeList
 * hands over exactly the modes the combo box accepted, and ReadControls returns the selected
 * position. The engine pointer kept by the last load is used again when the speed limit is saved.
 */
#include "shell/ui/CConfig.h"

#include "engine/Process.h"
#include "engine/StreamingMode.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "text/var_container.h"

namespace shell {

// The extern declarations in the header give these two constants external linkage; a const at
// namespace scope would otherwise be private to this source file.
const char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kLogonValue[] = "orin";

namespace {

// Copies unit by unit, which works because wchar_t has 16 bits on Windows; a surrogate pair stays
// two units.
std::wstring Wide(const std::string& utf8) {
  const std::u16string wide = platform::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string Narrow(const std::wstring& wide) {
  return platform::Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

// Captions from the string table, by control.
struct Caption {
  int id;
  const char* key;
};
// kIdSpeed has no row here, because LoadGameSetup fills it with a value and not a caption.
const Caption kCaptions[] = {
    {CConfig::kIdDisplayModeLabel, "DisplayMode"},
    {CConfig::kIdWindowMode, "WindowMode"},
    {CConfig::kIdFullScreenMode, "FullScreenMode"},
    {CConfig::kIdResolutionLabel, "Resolution"},
    {CConfig::kIdDisplaySettingLabel, "DisplaySetting"},
    {CConfig::kIdPreferPerformance, "PreferPerformance"},
    {CConfig::kIdPreferQuality, "PreferQuality"},
    {CConfig::kIdSpeedLabel, "DownloadSpeed"},
    {CConfig::kIdSpeedUnit, "DownloadSpeedUnit"},
    {CConfig::kIdSpeedTip, "DownloadTip"},
    {CConfig::kIdAutoStartUp, "AutoStartUp"},
};

// The fixed captions of the buttons and of the log-on box outside streaming mode.
const char kOkCaption[] = "\xE7\xA1\xAE\xE5\xAE\x9A";      // 确定
const char kCancelCaption[] = "\xE5\x8F\x96\xE6\xB6\x88";  // 取消
const char kAutoStartCaption[] = "\xE5\xBC\x80\xE6\x9C\xBA\xE8\x87\xAA\xE5\x8A\xA8\xE5\x90\xAF\xE5\x8A\xA8";  // 开机自动启动

const int kSpeedControls[] = {CConfig::kIdSpeed, CConfig::kIdSpeedLabel, CConfig::kIdSpeedUnit, CConfig::kIdSpeedTip};

}  // namespace

CConfig::CConfig() : ui::Dialog(kTemplate) {}

// The base class wrapper is bypassed with the Win32 call, and the check keeps a dialog that was
// not created, or is already gone, from being destroyed.
CConfig::~CConfig() {
  if (IsWindow()) ::DestroyWindow(hwnd_);
}

std::string CConfig::ExpectedLogonEntry() { return ExpectedLogonText(platform::GetEnv()->ModulePath()); }

BOOL CConfig::OnInitDialog() {
  const BOOL result = ui::Dialog::OnInitDialog();
  SetText(Wide(TableText("GameVideoSetup")));
  for (const Caption& caption : kCaptions) SetItemText(caption.id, TableText(caption.key));
  // A starting state only: LoadGameSetup clears the box and sets it again from the registry.
  SetChecked(kIdAutoStartUp, true);
  SetItemText(IDOK, kOkCaption);
  SetItemText(IDCANCEL, kCancelCaption);
  return result;
}

bool CConfig::IsChecked(int id) const { return IsDlgButtonChecked(hwnd_, id) == BST_CHECKED; }

void CConfig::SetChecked(int id, bool checked) { CheckDlgButton(hwnd_, id, checked ? BST_CHECKED : BST_UNCHECKED); }

void CConfig::SetItemText(int id, const std::string& utf8) { SetDlgItemTextW(hwnd_, id, Wide(utf8).c_str()); }

std::string CConfig::ItemText(int id) const {
  HWND item = GetDlgItem(hwnd_, id);
  if (item == nullptr) return std::string();
  // One unit more than the text, because GetWindowTextW writes a terminator; the resize then keeps
  // just the units it reports as copied. A text of 4 units gets a buffer of 5 and ends with 4.
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(item)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(item, &text[0], static_cast<int>(text.size()))));
  return Narrow(text);
}

void CConfig::LoadGameSetup(engine::Process* engine, const std::string& path) {
  engine_ = engine;
  for (int id : {kIdWindowMode, kIdFullScreenMode, kIdPreferPerformance, kIdPreferQuality, kIdAutoStartUp}) {
    SetChecked(id, false);
  }

  // The log-on entry; a key that cannot be read leaves the box unchecked and the flag as it was.
  std::string stored;
  if (platform::ReadMachineRegistryText(kRunKey, kLogonValue, &stored) != platform::RegistryRead::kKeyNotOpened) {
    const bool matches = LogonTextMatches(stored, ExpectedLogonEntry());
    SetChecked(kIdAutoStartUp, matches);
    // This is the baseline SaveGameSetup compares the box with, so it has to change together with
    // the box.
    registered_ = matches ? 1 : 0;
  }

  // The speed limit belongs to streaming installations only.
  const bool streaming = engine::IsStreamingMode();
  for (int id : kSpeedControls) ShowWindow(GetDlgItem(hwnd_, id), streaming ? SW_SHOW : SW_HIDE);
  if (streaming) {
    if (engine_ != nullptr) SetItemText(kIdSpeed, SpeedText(engine_->ReadSpeedLimit()));
  } else {
    // Replaces the string-table caption set by OnInitDialog.
    SetItemText(kIdAutoStartUp, kAutoStartCaption);
  }

  GameSetupControls controls;
  // Leaving here skips the mode list too, so the combo box and the modes in setup_ still belong
  // together.
  if (!setup_.LoadGameSetup(path, &controls)) return;
  SetChecked(kIdWindowMode, controls.windowMode);
  SetChecked(kIdFullScreenMode, controls.fullScreenMode);
  SetChecked(kIdPreferPerformance, controls.preferPerformance);
  SetChecked(kIdPreferQuality, controls.preferQuality);

  d3d_.Create();
  FillModeList();
}

void CConfig::FillModeList() {
  const std::vector<DisplayMode> modes = BuildModeList(d3d_.Enumerate(kListedModeFormats, 3));
  HWND combo = GetDlgItem(hwnd_, kIdResolution);
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  // A mode the combo box refuses is left out of the list as well, so that position i still
  // names list entry i.
  std::vector<DisplayMode> shown;
  shown.reserve(modes.size());
  for (const DisplayMode& mode : modes) {
    // CB_ADDSTRING appends only in an unsorted combo box. With CBS_SORT in the template, positions
    // would no longer match the entries of shown. The temporary wide string lives until
    // SendMessageW has returned.
    const LRESULT added = SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(ModeText(mode)).c_str()));
    if (added == CB_ERR || added == CB_ERRSPACE) {
      platform::GetPrompter()->Ask({"Cannot add resolution!", "", platform::Buttons::kOk, platform::Icon::kNone});
      continue;
    }
    shown.push_back(mode);
  }
  const int selected = setup_.SetModes(std::move(shown));
  SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

GameSetupControls CConfig::ReadControls() const {
  GameSetupControls controls;
  controls.windowMode = IsChecked(kIdWindowMode);
  controls.fullScreenMode = IsChecked(kIdFullScreenMode);
  controls.preferPerformance = IsChecked(kIdPreferPerformance);
  controls.preferQuality = IsChecked(kIdPreferQuality);
  // CB_GETCURSEL gives CB_ERR (-1) when nothing is selected, so selectedMode can be negative.
  controls.selectedMode = static_cast<int>(SendDlgItemMessageW(hwnd_, kIdResolution, CB_GETCURSEL, 0, 0));
  return controls;
}

bool CConfig::SaveGameSetup() {
  const GameSetupControls controls = ReadControls();

  // The log-on entry changes only when the box differs from what the entry was; a denied write
  // changes nothing and says nothing.
  switch (DecideLogonWrite(IsChecked(kIdAutoStartUp), registered_ != 0)) {
    case LogonWrite::kExpected:
      platform::WriteMachineRegistryText(kRunKey, kLogonValue, ExpectedLogonEntry());
      break;
    case LogonWrite::kEmpty:
      // Switching the log-on start off leaves the value in place with an empty text; it is not
      // deleted.
      platform::WriteMachineRegistryText(kRunKey, kLogonValue, std::string());
      break;
    case LogonWrite::kNone:
      break;
  }

  if (engine::IsStreamingMode() && engine_ != nullptr) {
    int32_t kib = 0;
    // A text that does not parse leaves the engine's speed limit unchanged.
    if (ParseSpeedText(ItemText(kIdSpeed), &kib)) engine_->WriteSpeedLimit(kib);
  }

  // The result speaks for the configuration file alone; the registry and speed writes do not
  // affect it.
  return setup_.SaveGameSetup(controls);
}

void CConfig::OnOK() {
  // The controls are read after this call, so EndDialog must leave the window and its children in
  // existence.
  EndDialog(IDOK);
  SaveGameSetup();
}

bool CConfig::ResetGameConfig(const std::string& path) {
  // SM_CXSCREEN and SM_CYSCREEN give the size of the primary monitor.
  return setup_.ResetGameConfig(path, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
}

}  // namespace shell
