/*
 * Hands over from the running launcher to a downloaded one. StartNewLauncher gathers this
 * process's path and id and the extra signers from the settings file, then passes them to a
 * starter. Success leads to RecordLauncherVersion and the end of the process, while a failure logs
 * the reason and returns to the caller.
 */
#include "engine/SelfUpdate.h"

#include "engine/Notifications.h"
#include "platform/CodeSignature.h"
#include "platform/Env.h"
#include "platform/Notifier.h"
#include "platform/Profile.h"
#include "platform/Prompter.h"
#include "platform/Text.h"

namespace engine {

namespace {
// The module path buffer of the replacement command line holds 511 characters.
constexpr size_t kModulePathChars = 511;
}  // namespace

std::vector<std::string> ReadTrustedSigners(const std::string& settingsPath) {
  return platform::ParseThumbprintList(
      platform::ReadProfileString(settingsPath, kLauncherSection, kTrustedSignersKey, kTrustedSignersChars));
}

std::string ReplacementCommandLine(const std::string& launcherPath, uint32_t processId) {
  // The path is cut by UTF-16 units, not UTF-8 bytes, and before formatting, so the id follows
  // whole even after a cut path. Path C:\Game\l.exe with id 1234 gives " C:\Game\l.exe,1234".
  return platform::StringPrintf(" %s,%u", platform::CutToUtf16Units(launcherPath, kModulePathChars).c_str(), processId);
}

void RecordLauncherVersion(const std::string& settingsPath, const std::string& documentPath,
                           platform::Notifier* notifier, std::string* installedLauncher) {
  const std::string latest = platform::ReadProfileString(documentPath, "version", "latest_launch");
  platform::WriteProfileString(settingsPath, kLauncherSection, "LocalLauncher", latest);
  *installedLauncher = latest;
  notifier->SendText(kWmLauncherLocalLauncher, latest);
}

bool StartNewLauncher(const SelfUpdatePaths& paths, platform::Notifier* notifier, std::string* installedLauncher,
                      const ProgramStarter& starter) {
  platform::Env* env = platform::GetEnv();
  const std::string commandLine = ReplacementCommandLine(env->ModulePath(), env->CurrentProcessId());
  const std::vector<std::string> trusted = ReadTrustedSigners(paths.settingsPath);
  std::string why;
  uint32_t pid = 0;
  // An empty std::function tests false, so the default argument selects the real checked start. A
  // starter that is passed in replaces the checks as well as the start.
  const bool started = starter ? starter(paths.newLauncherPath, commandLine, paths.root, trusted, &pid, &why)
                               : platform::StartVerifiedProgram(paths.newLauncherPath, commandLine, paths.root,
                                                                trusted, &pid, &why);
  if (!started) {
    // The version is recorded only for a launcher that runs, so the next run tries again.
    notifier->PostText(kWmLauncherLog, "new launcher not started: " + why + "\r\n", 0);
    return false;
  }
  // Must stay before EndProcessNow, because nothing after that call runs.
  RecordLauncherVersion(paths.settingsPath, paths.documentPath, notifier, installedLauncher);
  platform::EndProcessNow(0);
}

}  // namespace engine
