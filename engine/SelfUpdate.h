// The engine's side of the launcher self-update: once the update run has downloaded the launcher
// that the patch information document names, the new program is checked and started in
// replacement mode with the running launcher's path and process id, the new version is recorded,
// and this process ends at once. The new program waits for this process to end, copies itself
// over the old program file and starts it (shell/Startup.h).
//
// The new launcher is downloaded code: it is started only when its Authenticode signature is
// intact and its signer is the running launcher's own signer or one of the thumbprints of the
// settings key kTrustedSignersKey (platform/CodeSignature.h). A refused program ends the run as a
// failed download does; the player can still update by hand.
//
// Runs on the update thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {
class Notifier;
}

namespace engine {

// Section and key of the settings file that list further trusted signer certificates: SHA-256
// thumbprints in hexadecimal, separated by ";" (so that a renewed certificate can be announced
// before the first launcher signed with it is published).
constexpr const char* kLauncherSection = "Launcher";
constexpr const char* kTrustedSignersKey = "TrustedSigners";
// The buffer for that key: room for dozens of thumbprints, unlike the 511 characters of others.
constexpr size_t kTrustedSignersChars = 8192;

// The trusted thumbprints listed in the settings file (empty when the key is missing).
std::vector<std::string> ReadTrustedSigners(const std::string& settingsPath);

// The replacement command line " %s,%d": a blank, the running launcher's full path, a comma and
// its process id. The blank leaves the program name empty, so the whole text after it is the new
// program's argument text, even when the path holds blanks.
std::string ReplacementCommandLine(const std::string& launcherPath, uint32_t processId);

struct SelfUpdatePaths {
  std::string settingsPath;     // root + "launcher\launcher.ini"
  std::string documentPath;     // local copy of the patch information document
  std::string newLauncherPath;  // local copy of the downloaded launcher
  std::string root;             // the game root: the new launcher's working directory
};

// Reads version/latest_launch from the local document again, writes it as LocalLauncher to the
// settings file, stores it in *installedLauncher and sends it with kWmLauncherLocalLauncher.
void RecordLauncherVersion(const std::string& settingsPath, const std::string& documentPath,
                           platform::Notifier* notifier, std::string* installedLauncher);

// Starts a program after its checks (platform::StartVerifiedProgram's contract); tests replace it.
using ProgramStarter =
    std::function<bool(const std::string& program, const std::string& commandLine, const std::string& workingDirectory,
                       const std::vector<std::string>& extraSigners, uint32_t* pid, std::string* why)>;

// Starts the downloaded launcher with ReplacementCommandLine(own path, own id) in the root,
// trusting the running launcher's signer and ReadTrustedSigners(settings). When it started:
// RecordLauncherVersion, then the process ends at once with exit code 0 (this does not return).
// When it was refused or could not be started: posts the reason as a kWmLauncherLog line and
// returns false with LocalLauncher unchanged; the caller then fails the run (kWmLauncherFailed).
bool StartNewLauncher(const SelfUpdatePaths& paths, platform::Notifier* notifier, std::string* installedLauncher,
                      const ProgramStarter& starter = ProgramStarter());

}  // namespace engine
