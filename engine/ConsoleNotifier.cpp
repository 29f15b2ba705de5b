/*
 * Turns the launcher's notifications into console output: readable lines with a progress bar, one
 * JSON object per line, or nothing in quiet mode. The public entry points take mutex_ and then
 * call Line, Json and DrawBar, which do not lock and rely on the caller holding it. Line and Json
 * each check the mode themselves, so callers simply call both and at most one writes. The bar's
 * state is shared between them, because a bar redrawn in place has to be closed before other text
 * is printed. A range must arrive before positions have any effect.
 */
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
  // Inner line feeds stay and trailing ones go: "a\r\nb\r\n" becomes "a", a line feed, "b".
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
}  // namespace

ConsoleNotifier::ConsoleNotifier(FILE* out, const Options& options) : out_(out), options_(options) {}

ConsoleNotifier::ConsoleNotifier(FILE* out, bool interactive, bool verbose)
    : ConsoleNotifier(out, [&] {
        Options o;
        o.interactive = interactive;
        o.verbose = verbose;
        return o;
      }()) {}

// Closes an open bar line, so the output stream must still be open when the notifier is destroyed.
ConsoleNotifier::~ConsoleNotifier() { Finish(); }

// The unit is chosen before rounding, so a value just below a limit can print as "1024.0 KiB".
std::string ConsoleNotifier::Size(double bytes) {
  if (bytes < 1024) return platform::StringPrintf("%.0f B", bytes);
  if (bytes < 1024.0 * 1024) return platform::StringPrintf("%.1f KiB", bytes / 1024);
  if (bytes < 1024.0 * 1024 * 1024) return platform::StringPrintf("%.1f MiB", bytes / (1024.0 * 1024));
  return platform::StringPrintf("%.2f GiB", bytes / (1024.0 * 1024 * 1024));
}

void ConsoleNotifier::Line(const std::string& text) {
  if (options_.mode != Mode::kText) return;
  // The cursor still stands at the end of the bar; without this line feed the text would be
  // appended to it. Resetting the length keeps the next bar from padding over a line that is
  // already finished.
  if (barShown_) {
    std::fputs("\n", out_);
    barShown_ = false;
    barLength_ = 0;
  }
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

// The fields are inserted as they are, so callers must pass finished JSON members with texts
// already quoted. Empty fields also drop the comma, giving {"event":"failed"}.
void ConsoleNotifier::Json(const std::string& event, const std::string& fields) {
  if (options_.mode != Mode::kJson) return;
  std::fprintf(out_, "{\"event\":%s%s%s}\n", platform::JsonString(event).c_str(), fields.empty() ? "" : ",",
               fields.c_str());
  std::fflush(out_);
}

// Takes the mutex itself, so it must not be called from a method that already holds it.
void ConsoleNotifier::Message(const std::string& event, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  Line(text);
  Json(event, "\"text\":" + platform::JsonString(text));
}

void ConsoleNotifier::DrawBar(bool force) {
  // A range of 0 means there is nothing to measure, and it would be the divisor below.
  if (range_ == 0 || options_.mode == Mode::kQuiet) return;
  const bool interactive = options_.interactive && options_.mode == Mode::kText;
  const uint32_t pos = position_ > range_ ? range_ : position_;
  const double fraction = static_cast<double>(pos) / range_;
  const int percent = static_cast<int>(fraction * 100);
  if (!interactive) {
    const int tenth = static_cast<int>(fraction * 10);
    // Logs and JSON get a line only when the tenth changes. With a range of 200, position 19 is
    // still tenth 0 and position 20 prints again. A new range resets the stored tenth to -1, so 0%
    // is printed too.
    if (tenth == lastPrintedTenth_) return;
    lastPrintedTenth_ = tenth;
  } else {
    const uint64_t now = platform::GetEnv()->TickMs();
    // The final position is exempt from the redraw spacing, otherwise the bar could stop short of
    // 100%.
    if (!force && now - lastDrawMs_ < kRedrawMs && pos != range_) return;
    lastDrawMs_ = now;
  }
  if (options_.mode == Mode::kJson) {
    std::string fields = platform::StringPrintf("\"position\":%u,\"range\":%u,\"percent\":%d", pos, range_, percent);
    if (remainingKiB_ >= 0) {
      // Widened before multiplying: 3145728 KiB are 3221225472 bytes, more than a signed 32-bit
      // number holds.
      fields += platform::StringPrintf(",\"bytes_per_second\":%u,\"bytes_left\":%lld", speed_,
                                       static_cast<long long>(remainingKiB_) * 1024);
    }
    Json("progress", fields);
    return;
  }
  std::string speed;
  if (remainingKiB_ >= 0) {
    speed = "  " + Size(speed_) + "/s  " + Size(static_cast<double>(remainingKiB_) * 1024) + " left";
  }
  // A line redrawn in place must never wrap, or every redraw starts a new line: the speed goes
  // first, then the bar gets narrower.
  const size_t columns = static_cast<size_t>(options_.columns > 0 ? options_.columns : 80);
  // One column stays free, as many terminals wrap once the last one is filled.
  const size_t limit = columns > 1 ? columns - 1 : 1;
  int barWidth = kBarWidth;
  if (interactive) {
    // Two brackets, the bar, and five characters for the space and percentage make 37. A speed
    // text of 27 characters needs 64, which fits in 80 columns but is dropped at 60.
    if (2 + kBarWidth + 5 + speed.size() > limit) speed.clear();
    // The 7 are the brackets, space and percentage. At 30 columns the limit is 29 and the bar
    // shrinks to 22.
    const size_t room = limit > 7 ? limit - 7 : 0;
    if (static_cast<size_t>(barWidth) > room) barWidth = static_cast<int>(room);
  }
  const int filled = static_cast<int>(fraction * barWidth);
  std::string text;
  // Below three characters the bar is left out and only the percentage remains.
  if (barWidth >= 3) text = "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "] ";
  text += platform::StringPrintf("%3d%%", percent) + speed;
  if (interactive) {
    // Matters only for very narrow widths, where even the percentage is too long.
    if (text.size() > limit) text.resize(limit);
    // Spaces over whatever the previous, longer line left.
    const size_t clear = barLength_ > text.size() ? barLength_ - text.size() : 0;
    std::fprintf(out_, "\r%s%s", text.c_str(), std::string(clear, ' ').c_str());
    barLength_ = text.size();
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
      // Hides the speed until a new speed message arrives, so a new range does not show the
      // figures of the last one.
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
      // Negative amounts become 0 because -1 stands for "no speed known". Nothing is drawn here;
      // the next position shows the new figures.
      remainingKiB_ = lparam < 0 ? 0 : lparam;
      break;
    case kWmLauncherFailed:
      failed_ = true;
      Line("update failed");
      Json("failed", "");
      break;
    case kWmLauncherGameLock:
      // Repeats of the same lock state are dropped; any nonzero wparam counts as locked.
      if (static_cast<int>(wparam != 0) == lastLock_) break;
      lastLock_ = wparam != 0;
      Line(wparam ? "game start locked" : "game may be started");
      Json("game_lock", wparam ? "\"locked\":true" : "\"locked\":false");
      break;
    case kWmLauncherStage:
      if (wparam > 102) break;
      // A repeated stage is dropped, except 102, which is reported each time it arrives.
      if (static_cast<int>(wparam) == stage_ && wparam != 102) break;
      stage_ = static_cast<int>(wparam);
      Line(platform::StringPrintf("stage %u", wparam));
      Json("stage", platform::StringPrintf("\"stage\":%u", wparam));
      break;
    case kWmLauncherGameConfig:
      Line(wparam ? "game configuration found" : "game configuration missing");
      Json("game_configuration", wparam ? "\"found\":true" : "\"found\":false");
      break;
    case kWmLauncherStreamPending:
      Line("streaming installation: the game arrives in the background");
      Json("streaming", wparam ? "\"first_run\":true" : "\"first_run\":false");
      break;
    default:
      break;
  }
}

void ConsoleNotifier::PostText(uint32_t message, const std::string& text, int32_t lparam) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string quoted = "\"text\":" + platform::JsonString(Trimmed(text));
  if (message == kWmLauncherStatus) {
    // Progress texts (lparam 1) come again in every pass of the streaming loop.
    if (lparam == 1 && Trimmed(text) == lastStatus_) return;
    lastStatus_ = Trimmed(text);
    Line("status: " + Trimmed(text));
    Json("status", quoted);
  } else if (message == kWmLauncherLog && lparam == 1) {
    // Why an attempt or the run failed: shown even when the exchange itself is not.
    Line("failed: " + Trimmed(text));
    Json("problem", quoted);
  } else if (message == kWmLauncherLog && lparam == 2) {
    // A note about how far the run can be trusted: shown once, like a failure.
    Line("note: " + Trimmed(text));
    Json("note", quoted);
  } else if (message == kWmLauncherLog) {
    // Without verbose, ordinary log texts are dropped from the JSON output as well.
    if (options_.verbose) {
      Line("log: " + Trimmed(text));
      Json("log", quoted);
    }
  } else {
    Line(Trimmed(text));
    Json("message", quoted);
  }
}

void ConsoleNotifier::SendText(uint32_t message, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const char* kind = nullptr;
  switch (message) {
    case kWmLauncherLocalGame: kind = "installed game version"; break;
    case kWmLauncherLocalLauncher: kind = "installed launcher version"; break;
    case kWmLauncherLatestGame: kind = "latest game version"; break;
    case kWmLauncherLatestLauncher: kind = "latest launcher version"; break;
    default: break;
  }
  // Messages that are not one of the four versions are passed on as plain text.
  if (!kind) {
    Line(text);
    Json("message", "\"text\":" + platform::JsonString(text));
    return;
  }
  Line(std::string(kind) + ": " + text);
  std::string name = kind;
  // The JSON name is the readable one with underscores, such as "installed_game_version", so
  // rewording a text above also changes what JSON readers receive.
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  Json("version", "\"kind\":" + platform::JsonString(name) + ",\"version\":" + platform::JsonString(text));
}

// May be called repeatedly: once the bar line is closed, further calls write nothing until a bar
// is drawn again.
void ConsoleNotifier::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (barShown_) {
    std::fputs("\n", out_);
    std::fflush(out_);
    barShown_ = false;
    barLength_ = 0;
  }
}

// Locks so that the stage can be read while another thread is posting.
int ConsoleNotifier::lastStage() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stage_;
}

bool ConsoleNotifier::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

}  // namespace engine
