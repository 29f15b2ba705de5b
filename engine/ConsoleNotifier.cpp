#include "engine/ConsoleNotifier.h"

#include "engine/Notifications.h"
#include "platform/Env.h"
#include "platform/Text.h"

namespace engine {

namespace {
constexpr int kBarWidth = 30;
constexpr uint64_t kRedrawMs = 100;

// Texts meant for a message box or the log window end lines with CR LF; a console wants LF.
std::string Trimmed(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
}  // namespace

ConsoleNotifier::ConsoleNotifier(FILE* out, bool interactive, bool verbose)
    : out_(out), interactive_(interactive), verbose_(verbose) {}

ConsoleNotifier::~ConsoleNotifier() { Finish(); }

std::string ConsoleNotifier::Size(double bytes) {
  if (bytes < 1024) return platform::StringPrintf("%.0f B", bytes);
  if (bytes < 1024.0 * 1024) return platform::StringPrintf("%.1f KiB", bytes / 1024);
  if (bytes < 1024.0 * 1024 * 1024) return platform::StringPrintf("%.1f MiB", bytes / (1024.0 * 1024));
  return platform::StringPrintf("%.2f GiB", bytes / (1024.0 * 1024 * 1024));
}

void ConsoleNotifier::Line(const std::string& text) {
  if (barShown_) {
    std::fputs("\n", out_);
    barShown_ = false;
  }
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ConsoleNotifier::DrawBar(bool force) {
  if (range_ == 0) return;
  const uint32_t pos = position_ > range_ ? range_ : position_;
  const double fraction = static_cast<double>(pos) / range_;
  const int percent = static_cast<int>(fraction * 100);
  if (!interactive_) {
    const int tenth = static_cast<int>(fraction * 10);
    if (tenth == lastPrintedTenth_) return;
    lastPrintedTenth_ = tenth;
  } else {
    const uint64_t now = platform::GetEnv()->TickMs();
    if (!force && now - lastDrawMs_ < kRedrawMs && pos != range_) return;
    lastDrawMs_ = now;
  }
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
  std::string text = platform::StringPrintf("%s %3d%%", bar.c_str(), percent);
  if (remainingKiB_ >= 0) {
    text += "  " + Size(speed_) + "/s  " + Size(static_cast<double>(remainingKiB_) * 1024) + " left";
  }
  if (interactive_) {
    std::fprintf(out_, "\r%-78s", text.c_str());
    barShown_ = true;
  } else {
    std::fprintf(out_, "%s\n", text.c_str());
  }
  std::fflush(out_);
}

void ConsoleNotifier::Post(uint32_t message, uint32_t wparam, int32_t lparam) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (message) {
    case kWmLauncherProgressRange:
      range_ = wparam;
      position_ = 0;
      lastPrintedTenth_ = -1;
      remainingKiB_ = -1;
      break;
    case kWmLauncherProgressPos:
      // Positions outside the range are ignored, as the window's bar does.
      if (wparam > range_) break;
      position_ = wparam;
      DrawBar(false);
      break;
    case kWmLauncherSpeed:
      speed_ = wparam;
      remainingKiB_ = lparam < 0 ? 0 : lparam;
      break;
    case kWmLauncherFailed:
      failed_ = true;
      Line("update failed");
      break;
    case kWmLauncherGameLock:
      Line(wparam ? "game start locked" : "game may be started");
      break;
    case kWmLauncherStage:
      if (wparam > 102) break;
      stage_ = static_cast<int>(wparam);
      Line(platform::StringPrintf("stage %u", wparam));
      break;
    case kWmLauncherGameConfig:
      Line(wparam ? "game configuration found" : "game configuration missing");
      break;
    case kWmLauncherStreamPending:
      break;
    default:
      break;
  }
}

void ConsoleNotifier::PostText(uint32_t message, const std::string& text, int32_t lparam) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (message == kWmLauncherStatus) {
    Line("status: " + Trimmed(text));
  } else if (message == kWmLauncherLog) {
    if (verbose_) Line("log: " + Trimmed(text));
  } else {
    Line(Trimmed(text));
  }
}

void ConsoleNotifier::SendText(uint32_t message, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (message) {
    case kWmLauncherLocalGame: Line("installed game version: " + text); break;
    case kWmLauncherLocalLauncher: Line("installed launcher version: " + text); break;
    case kWmLauncherLatestGame: Line("latest game version: " + text); break;
    case kWmLauncherLatestLauncher: Line("latest launcher version: " + text); break;
    default: Line(text); break;
  }
}

void ConsoleNotifier::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (barShown_) {
    std::fputs("\n", out_);
    std::fflush(out_);
    barShown_ = false;
  }
}

int ConsoleNotifier::lastStage() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stage_;
}

bool ConsoleNotifier::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

}  // namespace engine
