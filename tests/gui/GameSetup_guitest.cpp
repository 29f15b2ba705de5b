// The game setup dialog in this process, under Wine on a real display: its template read back
// through the window API, the game configuration file it reads and writes, the log-on entry in
// the machine-wide registry, the speed limit of a streaming installation, the display modes that
// Direct3D lists, and the launcher's button and message that open and reset it.
#include "platform/win32/Win32.h"

#include <d3d9.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/Notifications.h"
#include "engine/Process.h"
#include "engine/StreamingMode.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "shell/GameSetup.h"
#include "shell/ui/CConfig.h"
#include "shell/ui/CLauncherStdDlg.h"
#include "text/var_container.h"
#include "tests/support/TestSupport.h"
#include "ui/Application.h"

namespace {

using shell::CConfig;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

std::wstring W(const std::string& utf8) {
  const std::u16string wide = platform::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string U(const std::wstring& wide) { return platform::Utf16ToUtf8(std::u16string(wide.begin(), wide.end())); }

// The sample installation's string table as the process-wide table (the one other window tests
// of this program installed, if any).
void LoadTable() {
  if (LauncherTable() != nullptr && LauncherTableLoaded()) return;
  static var_container table;
  static bool loaded = [] {
    SetLauncherTable(&table);
    const bool ok = table.LoadFromXml(std::string(LAUNCHER_SOURCE_DIR) + "/scripts/demo/launcher_table.xml");
    SetLauncherTableLoaded(ok);
    return ok;
  }();
  ASSERT_TRUE(loaded);
}

constexpr wchar_t kRunKeyW[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The log-on value as the system holds it: present or not, its type and text.
struct RunValue {
  bool present = false;
  DWORD type = 0;
  std::wstring text;
  DWORD bytes = 0;
};

RunValue ReadRunValue() {
  RunValue value;
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKeyW, 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
  wchar_t buffer[1024] = {};
  DWORD bytes = sizeof buffer - sizeof(wchar_t);
  if (RegQueryValueExW(key, L"orin", nullptr, &value.type, reinterpret_cast<BYTE*>(buffer), &bytes) == ERROR_SUCCESS) {
    value.present = true;
    value.bytes = bytes;
    value.text = buffer;
  }
  RegCloseKey(key);
  return value;
}

void SetRunValue(const std::wstring& text) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKeyW, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  RegSetValueExW(key, L"orin", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

void DeleteRunValue() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKeyW, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, L"orin");
  RegCloseKey(key);
}

// A configuration with every item the dialog reads and two it never touches.
std::string Config(int windowed, int hwSkin, int terrainSpecular, int normalMap, int texDetail, int terrainDetail,
                   int width = 1280, int height = 1024, int bits = 32) {
  auto item = [](const char* name, int value) {
    return std::string("<item name=\"") + name + "\" value=\"" + std::to_string(value) + "\"/>";
  };
  return "<root>" + item("Windowed", windowed) + item("HWSkin", hwSkin) + item("TerrainSpecular", terrainSpecular) +
         item("NormalMap", normalMap) + item("TexDetail", texDetail) + item("TerrainDetail", terrainDetail) +
         item("PelsWidth", width) + item("PelsHeight", height) + item("BitsPerPel", bits) +
         item("DisplayFrequency", 75) + "<item name=\"Music\" value=\"1\" min=\"0\"/>" + item("SceneDetal", 8) +
         "</root>";
}

class GameSetupDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine makes its installation the current folder: put back what the test began with.
    wchar_t folder[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, folder);
    folder_ = folder;
    LoadTable();
    DeleteRunValue();
    engine::SetStreamingMode(false);
    dialog_ = std::make_unique<CConfig>();
    ASSERT_TRUE(dialog_->Create(nullptr));
  }
  void TearDown() override {
    dialog_.reset();
    engine_.reset();
    engine::SetStreamingMode(false);
    DeleteRunValue();
    SetCurrentDirectoryW(folder_.c_str());
  }

  std::string ConfigPath() const { return dir_.Path("ClientCfg.xml"); }
  HWND Item(int id) const { return GetDlgItem(dialog_->hwnd(), id); }
  bool Checked(int id) const { return IsDlgButtonChecked(dialog_->hwnd(), id) == BST_CHECKED; }
  std::string ItemText(int id) const {
    wchar_t text[256] = {};
    GetWindowTextW(Item(id), text, 256);
    return U(text);
  }
  // A click as the player makes it: on the shown dialog's control.
  void Click(int id) {
    dialog_->Show(SW_SHOW);
    SendMessageW(Item(id), BM_CLICK, 0, 0);
    ui::Application::PumpPending();
  }
  void Load(const std::string& path) {
    dialog_->LoadGameSetup(engine_.get(), path);
    ui::Application::PumpPending();
  }
  std::vector<std::string> ComboTexts() const {
    std::vector<std::string> texts;
    const LRESULT n = SendMessageW(Item(CConfig::kIdResolution), CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      wchar_t text[64] = {};
      SendMessageW(Item(CConfig::kIdResolution), CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
      texts.push_back(U(text));
    }
    return texts;
  }
  int Selected() const {
    return static_cast<int>(SendMessageW(Item(CConfig::kIdResolution), CB_GETCURSEL, 0, 0));
  }
  // An installation with a settings file, and its engine (its update run never starts).
  void MakeEngine(const std::string& extra = "") {
    platform::GetEnv()->CreateDirectory(dir_.Path("launcher"));
    WriteFileBytes(dir_.Path("launcher/launcher.ini"),
                   "[Launcher]\r\nPatchInfo=http://127.0.0.1:9/p.ini\r\nGameExe=bin\\game.exe\r\n"
                   "GameConfig=ClientCfg.xml\r\nLocalLauncher=1.0\r\nLocalGame=1.0\r\n" + extra);
    engine_ = std::make_unique<engine::Process>(dir_.path());
    ASSERT_TRUE(engine_->settingsLoaded());
  }

  std::wstring folder_;
  testing_support::TempDir dir_;
  std::unique_ptr<engine::Process> engine_;
  std::unique_ptr<CConfig> dialog_;
};

// Dialog template 132 as the program carries it (an extended template).
struct TemplateItem {
  DWORD style = 0;
  RECT units{};  // x, y, width, height
  DWORD id = 0;
  WORD classAtom = 0;  // 0x80 button, 0x81 edit, 0x82 static, 0x85 combo box
  std::wstring title;
};
struct DialogTemplate {
  DWORD style = 0;
  RECT units{};
  std::wstring className, title, font;
  WORD pointSize = 0;
  std::vector<TemplateItem> items;
};

bool ParseTemplate(int id, DialogTemplate* out) {
  HRSRC found = FindResourceW(ui::Application::Instance(), MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));
  if (found == nullptr) return false;
  const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(ui::Application::Instance(), found)));
  const BYTE* const begin = p;
  auto word = [&] { WORD w; memcpy(&w, p, 2); p += 2; return w; };
  auto dword = [&] { DWORD d; memcpy(&d, p, 4); p += 4; return d; };
  auto text = [&] {
    std::wstring t;
    for (WORD c = word(); c != 0; c = word()) t.push_back(static_cast<wchar_t>(c));
    return t;
  };
  auto nameOrAtom = [&](WORD* atom) {
    if (*reinterpret_cast<const WORD*>(p) == 0xFFFF) {
      p += 2;
      *atom = word();
      return std::wstring();
    }
    return text();
  };
  if (word() != 1 || word() != 0xFFFF) return false;  // DLGTEMPLATEEX
  dword();                                             // help id
  dword();                                             // extended style
  out->style = dword();
  const WORD count = word();
  for (LONG* v : {&out->units.left, &out->units.top, &out->units.right, &out->units.bottom}) *v = static_cast<short>(word());
  WORD atom = 0;
  nameOrAtom(&atom);  // menu
  out->className = nameOrAtom(&atom);
  out->title = text();
  out->pointSize = word();
  word();  // weight
  word();  // italic, character set
  out->font = text();
  for (WORD i = 0; i < count; ++i) {
    p = begin + ((p - begin + 3) & ~3);
    TemplateItem item;
    dword();  // help id
    dword();  // extended style
    item.style = dword();
    for (LONG* v : {&item.units.left, &item.units.top, &item.units.right, &item.units.bottom}) *v = static_cast<short>(word());
    item.id = dword();
    item.title = nameOrAtom(&atom);  // the class: always an atom here
    item.classAtom = atom;
    atom = 0;
    item.title = nameOrAtom(&atom);
    p += word();  // creation data
    out->items.push_back(item);
  }
  return true;
}

// The template as the table gives it, the controls made from it read back (class, rectangle in
// dialog units converted with the dialog's own font) and the captions after initialisation.
TEST_F(GameSetupDialog, TemplateAndControls) {
  DialogTemplate t;
  ASSERT_TRUE(ParseTemplate(CConfig::kTemplate, &t));
  EXPECT_EQ(t.style & ~static_cast<DWORD>(DS_SETFONT),
            static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_MODALFRAME));
  EXPECT_EQ(t.units.right, 235);
  EXPECT_EQ(t.units.bottom, 150);
  EXPECT_EQ(t.font, L"MS Shell Dlg");
  EXPECT_EQ(t.pointSize, 8);
  EXPECT_EQ(_wcsicmp(t.className.c_str(), ui::kDialogClass), 0);  // class names are not case-sensitive

  constexpr DWORD kGroup = WS_GROUP, kTab = WS_TABSTOP, kVisible = WS_VISIBLE | WS_CHILD;
  const struct {
    DWORD id;
    WORD atom;
    DWORD style;
    RECT units;
    const char* templateTitle;
    const char* caption;  // after initialisation
  } rows[] = {
      {1044, 0x82, SS_LEFT | kGroup, {7, 15, 41, 8}, "", "Screen"},
      {1030, 0x80, BS_AUTORADIOBUTTON | kTab, {70, 14, 59, 10}, "", "Window"},
      {1033, 0x80, BS_AUTORADIOBUTTON | kTab, {157, 14, 66, 10}, "", "Full screen"},
      {1045, 0x82, SS_LEFT | kGroup, {7, 38, 34, 8}, "", "Resolution"},
      {1038, 0x85, CBS_DROPDOWN | WS_VSCROLL | kTab, {70, 36, 146, 88}, "", ""},
      {1046, 0x82, SS_LEFT | kGroup, {7, 61, 46, 8}, "", "Detail"},
      {1034, 0x80, BS_AUTORADIOBUTTON | kTab, {70, 60, 77, 10}, "", "Performance"},
      {1035, 0x80, BS_AUTORADIOBUTTON | kTab, {157, 60, 59, 10}, "", "Quality"},
      {1028, 0x82, SS_LEFT | kGroup, {7, 84, 62, 8}, "", "Download speed"},
      {1029, 0x81, ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | kTab, {70, 82, 36, 12}, "", ""},
      {1031, 0x82, SS_LEFT, {108, 84, 20, 8}, "", "KiB/s"},
      {1032, 0x82, SS_LEFT, {136, 79, 66, 40}, "", "Limits the background download."},
      {1027, 0x80, BS_AUTOCHECKBOX | kTab, {7, 107, 94, 10}, "", "Start with Windows"},
      {IDOK, 0x80, BS_DEFPUSHBUTTON | kTab, {119, 129, 50, 14}, "\xE7\xA1\xAE\xE5\xAE\x9A", "\xE7\xA1\xAE\xE5\xAE\x9A"},
      {IDCANCEL, 0x80, BS_PUSHBUTTON | kTab, {178, 129, 50, 14}, "\xE5\x8F\x96\xE6\xB6\x88", "\xE5\x8F\x96\xE6\xB6\x88"},
  };
  ASSERT_EQ(t.items.size(), sizeof rows / sizeof rows[0]);
  HWND dlg = dialog_->hwnd();
  const wchar_t* classNames[] = {L"Button", L"Edit", L"Static", L"", L"", L"ComboBox"};
  for (size_t i = 0; i < t.items.size(); ++i) {
    const auto& row = rows[i];
    const TemplateItem& item = t.items[i];
    SCOPED_TRACE(row.id);
    // In the template, in this order.
    EXPECT_EQ(item.id, row.id);
    EXPECT_EQ(item.classAtom, row.atom);
    EXPECT_EQ(item.style, row.style | kVisible);
    EXPECT_EQ(item.units.left, row.units.left);
    EXPECT_EQ(item.units.top, row.units.top);
    EXPECT_EQ(item.units.right, row.units.right);
    EXPECT_EQ(item.units.bottom, row.units.bottom);
    EXPECT_EQ(U(item.title), row.templateTitle);
    // On the screen.
    HWND control = Item(static_cast<int>(row.id));
    ASSERT_NE(control, nullptr);
    wchar_t className[32] = {};
    GetClassNameW(control, className, 32);
    EXPECT_EQ(_wcsicmp(className, classNames[row.atom - 0x80]), 0);
    // Position and size are converted each on its own, as the dialog manager does.
    RECT expected = row.units;
    MapDialogRect(dlg, &expected);
    RECT rect{};
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&rect), 2);
    EXPECT_EQ(rect.left, expected.left);
    EXPECT_EQ(rect.top, expected.top);
    EXPECT_EQ(rect.right - rect.left, expected.right);
    // A drop-down combo box is as high as its edit field (the template's height is the list's).
    if (row.atom != 0x85) EXPECT_EQ(rect.bottom - rect.top, expected.bottom);
    EXPECT_EQ(ItemText(static_cast<int>(row.id)), row.caption);
  }

  EXPECT_FALSE(IsWindowVisible(dlg));
  EXPECT_EQ(U(dialog_->Text()), "Game setup");
  RECT size{0, 0, 235, 150};
  MapDialogRect(dlg, &size);
  const RECT client = dialog_->ClientRect();
  EXPECT_EQ(client.right, size.right);
  EXPECT_EQ(client.bottom, size.bottom);
  const RECT window = dialog_->WindowRect();
  EXPECT_NEAR((window.left + window.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
  EXPECT_NEAR((window.top + window.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
  // A new dialog ticks the log-on box until it is filled.
  EXPECT_TRUE(Checked(CConfig::kIdAutoStartUp));

  // The radio pairs are separate groups: a click changes only its own pair.
  Click(CConfig::kIdWindowMode);
  Click(CConfig::kIdPreferQuality);
  Click(CConfig::kIdFullScreenMode);
  EXPECT_FALSE(Checked(CConfig::kIdWindowMode));
  EXPECT_TRUE(Checked(CConfig::kIdFullScreenMode));
  EXPECT_TRUE(Checked(CConfig::kIdPreferQuality));
  Click(CConfig::kIdPreferPerformance);
  EXPECT_FALSE(Checked(CConfig::kIdPreferQuality));
  EXPECT_TRUE(Checked(CConfig::kIdFullScreenMode));
}

TEST_F(GameSetupDialog, TheFileChecksModeAndPreset) {
  const struct {
    const char* what;
    std::string file;
    bool window, fullScreen, performance, quality;
  } cases[] = {
      {"Windowed 0", Config(0, 1, 1, 1, 2, 3), false, true, false, true},
      {"Windowed 2", Config(2, 1, 1, 1, 2, 3), true, false, false, true},
      {"Windowed 1", Config(1, 0, 0, 0, 0, 0), false, true, true, false},
      {"quality with TexDetail 1", Config(0, 1, 1, 1, 1, 3), false, true, false, true},
      {"HWSkin 0, TerrainDetail 3", Config(2, 0, 0, 0, 0, 3), true, false, false, false},
      {"HWSkin 1, TerrainDetail 2", Config(2, 1, 1, 1, 2, 2), true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(ConfigPath(), c.file);
    // Every press starts from unchecked buttons.
    for (int id : {CConfig::kIdWindowMode, CConfig::kIdFullScreenMode, CConfig::kIdPreferPerformance,
                   CConfig::kIdPreferQuality}) {
      CheckDlgButton(dialog_->hwnd(), id, BST_CHECKED);
    }
    Load(ConfigPath());
    EXPECT_TRUE(dialog_->loaded());
    EXPECT_EQ(Checked(CConfig::kIdWindowMode), c.window);
    EXPECT_EQ(Checked(CConfig::kIdFullScreenMode), c.fullScreen);
    EXPECT_EQ(Checked(CConfig::kIdPreferPerformance), c.performance);
    EXPECT_EQ(Checked(CConfig::kIdPreferQuality), c.quality);
  }
}

// OK writes the edited items and keeps every other item, in the table saver's form; Cancel and
// a file that could not be read write nothing.
TEST_F(GameSetupDialog, OkWritesTheFileCancelWritesNothing) {
  const std::string original = Config(0, 1, 1, 1, 1, 3, 1280, 1024, 32);
  WriteFileBytes(ConfigPath(), original);
  Load(ConfigPath());
  ASSERT_TRUE(Checked(CConfig::kIdPreferQuality));
  // Cancel: hidden, nothing written, whatever was changed.
  Click(CConfig::kIdWindowMode);
  Click(CConfig::kIdPreferPerformance);
  Click(IDCANCEL);
  EXPECT_FALSE(dialog_->IsVisible());
  EXPECT_EQ(ReadFileBytes(ConfigPath()), original);
  EXPECT_FALSE(ReadRunValue().present);

  // OK with what the file showed (full screen, quality): Windowed 1, TexDetail 2.
  Load(ConfigPath());
  ASSERT_FALSE(Checked(CConfig::kIdAutoStartUp));  // no log-on entry
  Click(IDOK);
  EXPECT_FALSE(dialog_->IsVisible());
  const std::vector<shell::DisplayMode>& modes = dialog_->modes();
  const shell::DisplayMode first =
      modes.empty() ? shell::DisplayMode{1280, 1024, 32, 0}
                    : modes[static_cast<size_t>(shell::SelectModeIndex(modes, 1280, 1024, 32))];
  // The resolution items: the selected entry (the first when the file's mode is not listed), or
  // as they were when no mode is listed.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
      "<root>\r\n"
      // Items in the order of their first key ("min Music" before every "value" key).
      "    <item name=\"Music\" min=\"0\" value=\"1\" />\r\n"
      "    <item name=\"BitsPerPel\" value=\"" + std::to_string(first.bitsPerPixel) + "\" />\r\n"
      "    <item name=\"DisplayFrequency\" value=\"75\" />\r\n"
      "    <item name=\"HWSkin\" value=\"1\" />\r\n"
      "    <item name=\"NormalMap\" value=\"1\" />\r\n"
      "    <item name=\"PelsHeight\" value=\"" + std::to_string(first.height) + "\" />\r\n"
      "    <item name=\"PelsWidth\" value=\"" + std::to_string(first.width) + "\" />\r\n"
      "    <item name=\"SceneDetal\" value=\"8\" />\r\n"
      "    <item name=\"TerrainDetail\" value=\"3\" />\r\n"
      "    <item name=\"TerrainSpecular\" value=\"1\" />\r\n"
      "    <item name=\"TexDetail\" value=\"2\" />\r\n"
      "    <item name=\"Windowed\" value=\"1\" />\r\n"
      "</root>\r\n";
  EXPECT_EQ(ReadFileBytes(ConfigPath()), expected);
  EXPECT_FALSE(ReadRunValue().present);

  // Window mode and the performance preset.
  Load(ConfigPath());
  Click(CConfig::kIdWindowMode);
  Click(CConfig::kIdPreferPerformance);
  Click(IDOK);
  var_container back;
  ASSERT_TRUE(back.LoadFromXml(ConfigPath()));
  EXPECT_EQ(back.LookupInt("Windowed"), 2);
  for (const char* item : {"HWSkin", "TerrainSpecular", "NormalMap", "TexDetail", "TerrainDetail"}) {
    EXPECT_EQ(back.LookupInt(item), 0) << item;
  }
  EXPECT_EQ(back.LookupInt("SceneDetal"), 8);

  // A file that cannot be read: nothing checked, and OK writes no file over it.
  WriteFileBytes(ConfigPath(), "<root><item name=\"Windowed\"");
  Load(ConfigPath());
  EXPECT_FALSE(dialog_->loaded());
  for (int id : {CConfig::kIdWindowMode, CConfig::kIdFullScreenMode, CConfig::kIdPreferPerformance,
                 CConfig::kIdPreferQuality}) {
    EXPECT_FALSE(Checked(id)) << id;
  }
  Click(CConfig::kIdWindowMode);
  Click(IDOK);
  EXPECT_EQ(ReadFileBytes(ConfigPath()), "<root><item name=\"Windowed\"");
  // A missing file alike.
  Load(dir_.Path("missing.xml"));
  Click(IDOK);
  EXPECT_EQ(platform::GetEnv()->GetPathKind(dir_.Path("missing.xml")), platform::PathKind::kNone);
}

TEST_F(GameSetupDialog, MissingItemsArePromptedForEach) {
  WriteFileBytes(ConfigPath(), "<root><item name=\"Windowed\" value=\"2\"/><item name=\"HWSkin\" value=\"1\"/></root>");
  testing_support::ScriptedPrompter prompter;
  prompter.SetDefault(platform::Answer::kYes);
  Load(ConfigPath());
  std::vector<std::string> missing;
  for (const auto& p : prompter.prompts()) {
    const size_t open = p.text.find('<'), close = p.text.find('>');
    if (open != std::string::npos && close != std::string::npos) missing.push_back(p.text.substr(open + 1, close - open - 1));
  }
  EXPECT_EQ(missing, (std::vector<std::string>{"TerrainSpecular", "NormalMap", "TexDetail", "TerrainDetail", "PelsWidth",
                                               "PelsHeight", "BitsPerPel", "DisplayFrequency"}));
  EXPECT_TRUE(Checked(CConfig::kIdWindowMode));
  EXPECT_FALSE(Checked(CConfig::kIdPreferQuality));
  EXPECT_FALSE(Checked(CConfig::kIdPreferPerformance));
}

// The log-on entry: read back with the registry API after each OK.
TEST_F(GameSetupDialog, LogOnEntryIsWrittenAndCleared) {
  WriteFileBytes(ConfigPath(), Config(2, 1, 1, 1, 2, 3));
  const std::string expected = CConfig::ExpectedLogonEntry();
  ASSERT_NE(expected.find("launcher\\kickstartS.exe"), std::string::npos);

  // No value: unticked; ticking it writes the starter's path.
  Load(ConfigPath());
  EXPECT_FALSE(Checked(CConfig::kIdAutoStartUp));
  EXPECT_FALSE(dialog_->registered());
  Click(CConfig::kIdAutoStartUp);
  Click(IDOK);
  RunValue value = ReadRunValue();
  ASSERT_TRUE(value.present);
  EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(U(value.text), expected);
  EXPECT_EQ(value.bytes, (value.text.size() + 1) * sizeof(wchar_t));  // with its terminating zero

  // The path in upper case counts as the same entry; OK with the box ticked writes nothing.
  std::wstring upper = W(expected);
  CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
  SetRunValue(upper);
  Load(ConfigPath());
  EXPECT_TRUE(Checked(CConfig::kIdAutoStartUp));
  EXPECT_TRUE(dialog_->registered());
  Click(IDOK);
  EXPECT_EQ(ReadRunValue().text, upper);

  // Unticking leaves the value in place with empty text.
  Load(ConfigPath());
  Click(CConfig::kIdAutoStartUp);
  Click(IDOK);
  value = ReadRunValue();
  EXPECT_TRUE(value.present);
  EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(value.text, L"");

  // Another program's path is not ours: unticked, and an unticked OK leaves it alone.
  SetRunValue(L"c:\\other\\launcher\\kickstartS.exe");
  Load(ConfigPath());
  EXPECT_FALSE(Checked(CConfig::kIdAutoStartUp));
  Click(IDOK);
  EXPECT_EQ(ReadRunValue().text, L"c:\\other\\launcher\\kickstartS.exe");

  // A path longer than any fixed buffer is compared whole.
  const std::string longer = expected + std::string(300, 'x');
  SetRunValue(W(longer));
  Load(ConfigPath());
  EXPECT_FALSE(Checked(CConfig::kIdAutoStartUp));
}

// The speed field belongs to streaming installations; outside them it is hidden and the log-on
// box gets its fixed caption.
TEST_F(GameSetupDialog, SpeedLimitOnlyInStreamingMode) {
  WriteFileBytes(ConfigPath(), Config(2, 1, 1, 1, 2, 3));
  MakeEngine("VSpeed=300\r\n");
  Load(ConfigPath());
  for (int id : {CConfig::kIdSpeed, CConfig::kIdSpeedLabel, CConfig::kIdSpeedUnit, CConfig::kIdSpeedTip}) {
    EXPECT_EQ(GetWindowLongW(Item(id), GWL_STYLE) & WS_VISIBLE, 0) << id;
  }
  EXPECT_EQ(ItemText(CConfig::kIdAutoStartUp), "\xE5\xBC\x80\xE6\x9C\xBA\xE8\x87\xAA\xE5\x8A\xA8\xE5\x90\xAF\xE5\x8A\xA8");
  SetDlgItemTextW(dialog_->hwnd(), CConfig::kIdSpeed, L"64");
  Click(IDOK);
  const std::string ini = dir_.Path("launcher/launcher.ini");
  EXPECT_EQ(platform::ReadProfileString(ini, "Launcher", "VSpeed"), "300");

  engine::SetStreamingMode(true);
  const struct {
    const char* text;
    const char* stored;
  } cases[] = {{"0", "300"}, {"-5", "300"}, {"abc", "300"}, {"", "300"}, {"99999999999", "300"}, {"64", "64"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Load(ConfigPath());
    for (int id : {CConfig::kIdSpeed, CConfig::kIdSpeedLabel, CConfig::kIdSpeedUnit, CConfig::kIdSpeedTip}) {
      EXPECT_NE(GetWindowLongW(Item(id), GWL_STYLE) & WS_VISIBLE, 0) << id;
    }
    EXPECT_EQ(ItemText(CConfig::kIdSpeed), "300");
    // The field takes digits only from the keyboard; a pasted or set text reaches OK as it is.
    SetDlgItemTextW(dialog_->hwnd(), CConfig::kIdSpeed, W(c.text).c_str());
    Click(IDOK);
    EXPECT_EQ(platform::ReadProfileString(ini, "Launcher", "VSpeed"), c.stored);
    platform::WriteProfileString(ini, "Launcher", "VSpeed", "300");
  }
}

// The resolution list: what Direct3D lists on this display, filtered, in order, position i
// naming entry i; the file's mode selected; OK writes the selected entry. LAUNCHER_GUI_MODES
// names the entries expected on the test display ("none" for an empty list); without it the list
// is compared with the adapter's modes read here.
std::vector<std::string> ExpectedModeTexts() {
  std::vector<std::string> texts;
  if (const char* given = std::getenv("LAUNCHER_GUI_MODES")) {
    const std::string list = given;
    if (list == "none") return texts;
    size_t at = 0;
    while (at <= list.size()) {
      const size_t end = list.find(';', at) == std::string::npos ? list.size() : list.find(';', at);
      texts.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    return texts;
  }
  std::vector<shell::AdapterMode> enumerated;
  if (HMODULE library = LoadLibraryW(L"d3d9.dll")) {
    using Create = IDirect3D9*(WINAPI*)(UINT);
    auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(library, "Direct3DCreate9")));
    if (IDirect3D9* d3d = create ? create(D3D_SDK_VERSION) : nullptr) {
      for (D3DFORMAT format : {D3DFMT_R5G6B5, D3DFMT_A8R8G8B8, D3DFMT_X8R8G8B8}) {
        for (UINT i = 0; i < d3d->GetAdapterModeCount(D3DADAPTER_DEFAULT, format); ++i) {
          D3DDISPLAYMODE m{};
          if (d3d->EnumAdapterModes(D3DADAPTER_DEFAULT, format, i, &m) == D3D_OK) {
            enumerated.push_back({m.Width, m.Height, m.RefreshRate, static_cast<uint32_t>(m.Format)});
          }
        }
      }
      d3d->Release();
    }
  }
  return shell::ModeTexts(shell::BuildModeList(enumerated));
}

TEST_F(GameSetupDialog, ModeListFromTheAdapter) {
  const std::vector<std::string> expected = ExpectedModeTexts();
  WriteFileBytes(ConfigPath(), Config(2, 1, 1, 1, 2, 3, 1, 2, 3));
  Load(ConfigPath());
  ASSERT_EQ(ComboTexts(), expected);
  const std::vector<shell::DisplayMode>& modes = dialog_->modes();
  ASSERT_EQ(modes.size(), expected.size());
  for (size_t i = 0; i < modes.size(); ++i) EXPECT_EQ(shell::ModeText(modes[i]), expected[i]) << i;

  if (expected.empty()) {
    // No mode qualifies: an empty list, and OK leaves the resolution items as they were.
    EXPECT_EQ(Selected(), CB_ERR);
    Click(IDOK);
    var_container back;
    ASSERT_TRUE(back.LoadFromXml(ConfigPath()));
    EXPECT_EQ(back.LookupInt("PelsWidth"), 1);
    EXPECT_EQ(back.LookupInt("PelsHeight"), 2);
    EXPECT_EQ(back.LookupInt("BitsPerPel"), 3);
    return;
  }
  // The file's mode is not listed: the first entry. Each entry, when listed in the file, is the
  // one selected; and OK writes the entry at the chosen position.
  EXPECT_EQ(Selected(), 0);
  for (size_t i = 0; i < modes.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    WriteFileBytes(ConfigPath(), Config(2, 1, 1, 1, 2, 3, static_cast<int>(modes[i].width),
                                        static_cast<int>(modes[i].height), static_cast<int>(modes[i].bitsPerPixel)));
    Load(ConfigPath());
    EXPECT_EQ(Selected(), static_cast<int>(i));
    const size_t other = (i + 1) % modes.size();
    SendMessageW(Item(CConfig::kIdResolution), CB_SETCURSEL, other, 0);
    Click(IDOK);
    var_container back;
    ASSERT_TRUE(back.LoadFromXml(ConfigPath()));
    const std::string written = std::to_string(back.LookupInt("PelsWidth")) + "x" +
                                std::to_string(back.LookupInt("PelsHeight")) + " " +
                                std::to_string(back.LookupInt("BitsPerPel")) + "Bit";
    EXPECT_EQ(written, expected[other]);
  }
}

// A combo box that refuses an entry: the prompt, and the entry left out of the list too, so that
// the positions still name the list's entries.
WNDPROC g_comboProc = nullptr;
std::wstring g_refused;
LRESULT CALLBACK RefusingCombo(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == CB_ADDSTRING && g_refused == reinterpret_cast<const wchar_t*>(lparam)) return CB_ERRSPACE;
  return CallWindowProcW(g_comboProc, window, message, wparam, lparam);
}

TEST_F(GameSetupDialog, RefusedModeIsLeftOut) {
  const std::vector<std::string> expected = ExpectedModeTexts();
  if (expected.size() < 2) GTEST_SKIP() << "fewer than two display modes qualify on this display";
  HWND combo = Item(CConfig::kIdResolution);
  g_refused = W(expected[0]);
  g_comboProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(combo, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RefusingCombo)));
  testing_support::ScriptedPrompter prompter;
  prompter.Expect(platform::Answer::kOk);
  WriteFileBytes(ConfigPath(), Config(2, 1, 1, 1, 2, 3));
  Load(ConfigPath());
  SetWindowLongPtrW(combo, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_comboProc));
  ASSERT_EQ(prompter.prompts().size(), 1u);
  EXPECT_EQ(prompter.prompts()[0].text, "Cannot add resolution!");
  EXPECT_EQ(prompter.prompts()[0].caption, "");
  EXPECT_EQ(prompter.prompts()[0].buttons, platform::Buttons::kOk);
  const std::vector<std::string> rest(expected.begin() + 1, expected.end());
  EXPECT_EQ(ComboTexts(), rest);
  ASSERT_EQ(dialog_->modes().size(), rest.size());
  EXPECT_EQ(shell::ModeText(dialog_->modes()[0]), rest[0]);
}

// The launcher's GameSetup button fills and toggles the dialog; the game configuration message
// enables the button and, on the first run, writes the defaults.
TEST_F(GameSetupDialog, OpensFromTheLauncherButton) {
  dialog_.reset();
  platform::GetEnv()->CreateDirectory(dir_.Path("launcher"));
  platform::GetEnv()->CreateDirectory(dir_.Path("config"));
  WriteFileBytes(dir_.Path("launcher/launcher.ini"),
                 "[Launcher]\r\nPatchInfo=http://127.0.0.1:9/patchinfo.ini\r\nServerInfo=http://127.0.0.1:9/s.xml\r\n"
                 "URL=about:blank\r\nGameExe=bin\\game.exe\r\nGameConfig=config\\ClientCfg.xml\r\n"
                 "LocalLauncher=1.0\r\nLocalGame=1.0\r\n");
  const std::string config = dir_.Path("config/ClientCfg.xml");
  WriteFileBytes(config, Config(2, 0, 0, 0, 0, 0));
  auto host = std::make_unique<shell::CLauncherStdDlg>(std::make_unique<engine::Process>(dir_.path()));
  shell::CLauncherDlg* launcher = host->launcherDialog();
  launcher->SetStartMode(false, 0);
  launcher->engine()->SetStartMode(true, 600000);  // the update run waits and posts nothing
  ASSERT_TRUE(host->Create(nullptr));
  host->Show(SW_SHOW);
  ui::Application::PumpPending();

  CConfig& setup = launcher->gameSetup();
  ASSERT_TRUE(setup.IsWindow());
  EXPECT_FALSE(setup.IsVisible());
  EXPECT_EQ(GetWindow(setup.hwnd(), GW_OWNER), launcher->hwnd());
  auto press = [&] {
    SendMessageW(launcher->hwnd(), WM_COMMAND, MAKEWPARAM(shell::CLauncherDlg::kIdGameSetup, BN_CLICKED), 0);
    ui::Application::PumpPending();
  };
  auto checked = [&](int id) { return IsDlgButtonChecked(setup.hwnd(), id) == BST_CHECKED; };
  press();
  EXPECT_TRUE(setup.IsVisible());
  EXPECT_TRUE(checked(CConfig::kIdWindowMode));
  EXPECT_TRUE(checked(CConfig::kIdPreferPerformance));
  press();
  EXPECT_FALSE(setup.IsVisible());
  // Each press reads the file again.
  WriteFileBytes(config, Config(0, 1, 1, 1, 2, 3));
  press();
  EXPECT_TRUE(setup.IsVisible());
  EXPECT_TRUE(checked(CConfig::kIdFullScreenMode));
  EXPECT_TRUE(checked(CConfig::kIdPreferQuality));
  SendMessageW(GetDlgItem(setup.hwnd(), IDCANCEL), BM_CLICK, 0, 0);
  EXPECT_FALSE(setup.IsVisible());

  // Not the first run: the button is enabled, the file untouched. First run: the defaults.
  auto post = [&](WPARAM w, LPARAM l) {
    PostMessageW(launcher->hwnd(), engine::kWmLauncherGameConfig, w, l);
    ui::Application::PumpPending();
  };
  const std::string before = ReadFileBytes(config);
  post(1, 0);
  EXPECT_TRUE(launcher->button(shell::CLauncherDlg::kGameSetup).IsEnabled());
  EXPECT_EQ(ReadFileBytes(config), before);
  post(0, 1);
  EXPECT_FALSE(launcher->button(shell::CLauncherDlg::kGameSetup).IsEnabled());
  EXPECT_EQ(ReadFileBytes(config), before);
  post(1, 1);
  EXPECT_TRUE(launcher->button(shell::CLauncherDlg::kGameSetup).IsEnabled());
  var_container back;
  ASSERT_TRUE(back.LoadFromXml(config));
  for (const shell::DefaultItem& item : shell::kDefaultGameItems) EXPECT_EQ(back.LookupInt(item.name), item.value) << item.name;
  EXPECT_EQ(back.LookupInt("PelsWidth"), GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(back.LookupInt("PelsHeight"), GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(back.LookupInt("BitsPerPel"), 32);  // not a default: as it was
  EXPECT_EQ(back.LookupInt("DisplayFrequency"), 75);
  host.reset();
}

}  // namespace
