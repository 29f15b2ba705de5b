// The game setup dialog: display mode, quality preset and resolution of the game's configuration
// file, the streaming speed limit (streaming installations only) and the log-on start of the
// launcher. The main dialog owns one, creates it hidden and fills it each time the player opens
// it; OK hides it and writes what it shows, Cancel only hides it. The decisions live in
// shell/GameSetup.h: this class moves values between the controls and those functions.
//
// User-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/GameSetup.h"
#include "shell/ui/Direct3DModes.h"
#include "ui/Dialog.h"

namespace engine {
class Process;
}

namespace shell {

// The machine-wide key and value of the log-on entry.
extern const char kRunKey[];        // Software\Microsoft\Windows\CurrentVersion\Run
extern const char kLogonValue[];    // orin

class CConfig : public ui::Dialog {
 public:
  static constexpr int kTemplate = 132;
  // Control identifiers of the template.
  enum : int {
    kIdAutoStartUp = 1027,
    kIdSpeedLabel = 1028,
    kIdSpeed = 1029,
    kIdWindowMode = 1030,
    kIdSpeedUnit = 1031,
    kIdSpeedTip = 1032,
    kIdFullScreenMode = 1033,
    kIdPreferPerformance = 1034,
    kIdPreferQuality = 1035,
    kIdResolution = 1038,
    kIdDisplayModeLabel = 1044,
    kIdResolutionLabel = 1045,
    kIdDisplaySettingLabel = 1046,
  };

  CConfig();
  ~CConfig() override;

  // Fills the dialog: the log-on entry from the registry, the speed field from the engine
  // (streaming mode; otherwise the speed controls are hidden), the radio buttons from the game
  // configuration file at `path` and the resolution list from the adapter's display modes. A
  // file that cannot be read leaves the radio buttons unchecked and the list as it was.
  void LoadGameSetup(engine::Process* engine, const std::string& path);
  // What OK writes: the game configuration items, the log-on entry and the speed limit. True
  // when the configuration file was written.
  bool SaveGameSetup();
  // Writes the first-run defaults into the configuration file at `path`, with the screen size.
  bool ResetGameConfig(const std::string& path);

  // --- state, for the main dialog and tests ---------------------------------------------------
  bool registered() const { return registered_ != 0; }
  bool loaded() const { return setup_.loaded(); }
  const std::vector<DisplayMode>& modes() const { return setup_.modes(); }
  bool direct3DCreated() const { return d3d_.created(); }
  // The text the log-on entry holds when it starts the launcher of this installation.
  static std::string ExpectedLogonEntry();

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  bool IsChecked(int id) const;
  void SetChecked(int id, bool checked);
  void SetItemText(int id, const std::string& utf8);
  std::string ItemText(int id) const;
  GameSetupControls ReadControls() const;
  void FillModeList();

  GameSetup setup_;
  engine::Process* engine_ = nullptr;  // not owned
  int32_t registered_ = 0;  // the log-on entry named the starter when the dialog was filled
  Direct3DModes d3d_;
};

}  // namespace shell
