// The message vocabulary between the update engine, the downloader, the pop-ups and the main
// window. Every message is listed once here; the numbers are window-message identifiers in the
// application range (WM_USER = 0x400), spaced by ten. Texts travel as copies through
// platform::Notifier (PostText/SendText); the window sink turns them into wide-text pointers.
// The list sits beside the sink rather than in the engine because the downloader, which lies
// below the engine, reports in it too; the names stay the engine's, as everyone spells them.
#pragma once

#include <cstdint>

namespace engine {

constexpr uint32_t kWmUser = 0x400;

// Status line text. lparam: 0 ordinary step, 1 digest check or streaming progress (keeps the
// speed line), 2 applying a package, 3 run finished. The downloader always uses 0. Posted.
constexpr uint32_t kWmLauncherStatus = kWmUser + 10;
// Upper end of the upper progress bar's range in wparam. Posted.
constexpr uint32_t kWmLauncherProgressRange = kWmUser + 20;
// Position of the upper progress bar in wparam. Posted.
constexpr uint32_t kWmLauncherProgressPos = kWmUser + 30;
// Speed: wparam bytes per second, lparam remaining KiB. Posted.
constexpr uint32_t kWmLauncherSpeed = kWmUser + 40;
// One line of the download log (request and response lines, "download ok\r\n"). lparam 1: the
// line says why a download attempt or the run failed (its address and cause); lparam 2: a note on
// how far the run can be trusted (updates that are not signed, or a good signature). Posted.
constexpr uint32_t kWmLauncherLog = kWmUser + 50;
// The update run failed; the manual update button becomes available. Posted, last of a run.
constexpr uint32_t kWmLauncherFailed = kWmUser + 60;
// wparam 1: the game may not be started yet; 0: it may. Posted.
constexpr uint32_t kWmLauncherGameLock = kWmUser + 70;
// Installed game version text. Sent synchronously.
constexpr uint32_t kWmLauncherLocalGame = kWmUser + 80;
// Installed launcher version text. Sent synchronously.
constexpr uint32_t kWmLauncherLocalLauncher = kWmUser + 90;
// Latest game version text from the patch information document. Sent synchronously.
constexpr uint32_t kWmLauncherLatestGame = kWmUser + 100;
// Latest launcher version text from the patch information document. Sent synchronously.
constexpr uint32_t kWmLauncherLatestLauncher = kWmUser + 110;
// Streaming introduction: wparam 1 when the first-init text was empty at start; lparam 1. Posted.
constexpr uint32_t kWmLauncherStreamPending = kWmUser + 120;
// Tray icon callback from the shell: wparam icon id, lparam mouse message. Not sent by the engine.
constexpr uint32_t kWmLauncherTrayIcon = kWmUser + 130;
// Command identifier (not a message) of the activation request a second launcher sends with
// WM_COMMAND to the running one.
constexpr uint32_t kLauncherActivateCommand = kWmUser + 140;
// wparam 1: the game configuration file exists; lparam 1: first run (reported once). Posted.
constexpr uint32_t kWmLauncherGameConfig = kWmUser + 150;
// The advertisement pop-up's enter-game button: start the game. Posted.
constexpr uint32_t kWmLauncherStartGame = kWmUser + 160;
// Overall stage in wparam: 0 start, 1 patching begins, 2..102 percentage, 102 finished. Posted.
constexpr uint32_t kWmLauncherStage = kWmUser + 170;

}  // namespace engine
