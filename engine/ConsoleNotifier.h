// The console sink of the engine's notifications: status lines, a progress bar with speed and
// remaining size, the overall stage, versions and the end of the run, written to a terminal or a
// log, or as one JSON object per line for programs that read it. Used by the console launcher;
// the window sink and the test sink implement the same interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/Notifier.h"

namespace engine {

class ConsoleNotifier : public platform::Notifier {
 public:
  enum class Mode {
    kText,   // lines for people
    kQuiet,  // nothing: the caller reports the outcome
    kJson,   // one JSON object per line: {"event": ..., ...}
  };
  struct Options {
    Mode mode = Mode::kText;
    // Redraw the progress bar in place (a terminal); otherwise the bar is printed as a line at
    // every tenth of the range.
    bool interactive = false;
    // Also print the download log (the HTTP exchange).
    bool verbose = false;
    // Width of the terminal; the bar line is kept shorter than this (0: 80).
    int columns = 0;
  };

  ConsoleNotifier(FILE* out, const Options& options);
  ConsoleNotifier(FILE* out, bool interactive, bool verbose);
  ~ConsoleNotifier() override;

  // Thread-safe; lines from several senders never interleave.
  void Post(uint32_t message, uint32_t wparam, int32_t lparam) override;
  void PostText(uint32_t message, const std::string& text, int32_t lparam) override;
  void SendText(uint32_t message, const std::string& text) override;

  // Ends a bar drawn in place so that the next output starts on a fresh line.
  void Finish();
  // Writes a line of the caller's own (text mode) or a JSON event {"event": event, "text": text}.
  void Message(const std::string& event, const std::string& text);

  // The last overall stage posted, or -1 before the first; and whether the run reported failure.
  int lastStage();
  bool failed();

 private:
  void Line(const std::string& text);                             // mutex_ held
  void Json(const std::string& event, const std::string& fields);  // mutex_ held
  void DrawBar(bool force);                                       // mutex_ held
  static std::string Size(double bytes);

  std::mutex mutex_;  // guards everything below and the output stream
  FILE* out_;
  const Options options_;
  bool barShown_ = false;       // a bar is on the current line (interactive only)
  size_t barLength_ = 0;        // characters of the bar line drawn last
  uint32_t range_ = 0;          // upper end of the progress range
  uint32_t position_ = 0;
  int lastPrintedTenth_ = -1;   // non-interactive: the last tenth printed for this range
  uint64_t lastDrawMs_ = 0;
  uint32_t speed_ = 0;          // bytes per second of the current download
  int32_t remainingKiB_ = -1;   // -1: no speed report for this range yet
  int stage_ = -1;
  bool failed_ = false;
  // The streaming loop repeats its status, stage and game lock in every pass: each is printed
  // when it changes.
  std::string lastStatus_;
  int lastLock_ = -1;
};

}  // namespace engine
