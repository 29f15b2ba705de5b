/*
 * Checks the exact text that engine::ConsoleNotifier writes for the messages an update run sends
 * it. Each test hands a lambda of Post, PostText and SendText calls to a Drawn overload, which
 * runs it against a notifier on a temporary file and returns what was written. The tests compare
 * plain, in-place, JSON and quiet output, mostly as whole strings, so order and line ends count
 * too.
 */
#include "engine/ConsoleNotifier.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/Notifications.h"

namespace {

std::string Drawn(const std::function<void(engine::ConsoleNotifier*)>& send,
                  const engine::ConsoleNotifier::Options& options) {
  // A real temporary file stands in for the terminal, because the notifier writes to a FILE*.
  FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  {
    // The inner block destroys the notifier before the file is rewound, so anything its destructor
    // writes is part of the returned text.
    engine::ConsoleNotifier console(out, options);
    send(&console);
  }
  std::rewind(out);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  std::fclose(out);
  return text;
}

// Shorthand for tests that vary only the in-place drawing; the other options keep their defaults.
std::string Drawn(const std::function<void(engine::ConsoleNotifier*)>& send, bool interactive = false) {
  engine::ConsoleNotifier::Options options;
  options.interactive = interactive;
  return Drawn(send, options);
}

TEST(ConsoleNotifierTest, DrawsStatusBarSpeedStageAndVersions) {
  const std::string text = Drawn([](engine::ConsoleNotifier* c) {
    c->SendText(engine::kWmLauncherLocalGame, "1.0");
    c->Post(engine::kWmLauncherStage, 0, 0);
    c->PostText(engine::kWmLauncherStatus, "Downloading launcher\\1.cpk", 0);
    // Range and speed messages print nothing themselves; their values show up in the bar drawn at
    // the next position.
    c->Post(engine::kWmLauncherProgressRange, 4 * 1024 * 1024, 0);
    // The first number is bytes per second, the second the remaining amount in KiB: 3 * 1024 KiB
    // prints as "3.0 MiB left".
    c->Post(engine::kWmLauncherSpeed, 512 * 1024, 3 * 1024);
    // 1 MiB of 4 MiB is 25%, and 30 cells * 0.25 = 7.5 is cut to 7 filled cells.
    c->Post(engine::kWmLauncherProgressPos, 1024 * 1024, 0);
    c->Post(engine::kWmLauncherProgressPos, 4 * 1024 * 1024 + 1, 0);  // outside the range: ignored
    // The full bar still says "3.0 MiB left", since that figure comes from the last speed message
    // and not from the position.
    c->Post(engine::kWmLauncherProgressPos, 4 * 1024 * 1024, 0);
    c->PostText(engine::kWmLauncherLog, "GET /1.cpk HTTP/1.1\r\n", 0);  // only when verbose
    c->Post(engine::kWmLauncherStage, 35, 0);
    c->Post(engine::kWmLauncherStage, 103, 0);  // not a stage
    c->Post(engine::kWmLauncherFailed, 0, 0);
    // The rejected 103 must not replace the last valid stage either.
    EXPECT_EQ(c->lastStage(), 35);
    EXPECT_TRUE(c->failed());
  });
  EXPECT_EQ(text,
            "installed game version: 1.0\n"
            "stage 0\n"
            "status: Downloading launcher\\1.cpk\n"
            "[#######.......................]  25%  512.0 KiB/s  3.0 MiB left\n"
            "[##############################] 100%  512.0 KiB/s  3.0 MiB left\n"
            "stage 35\n"
            "update failed\n");
}

TEST(ConsoleNotifierTest, InteractiveBarIsRedrawnInPlaceAndEndedBeforeTheNextLine) {
  const std::string text = Drawn(
      [](engine::ConsoleNotifier* c) {
        c->Post(engine::kWmLauncherProgressRange, 100, 0);
        c->Post(engine::kWmLauncherProgressPos, 100, 0);
        c->PostText(engine::kWmLauncherStatus, "Applying the update...", 2);
      },
      true);
  // The carriage return comes first, so each drawing starts by returning to the beginning of the
  // line.
  EXPECT_EQ(text.find('\r'), 0u) << text;
  EXPECT_NE(text.find("100%"), std::string::npos) << text;
  // The leading newline in the pattern proves that the bar's line was closed before the status
  // text.
  EXPECT_NE(text.find("\nstatus: Applying the update...\n"), std::string::npos) << text;
}

TEST(ConsoleNotifierTest, BarRedrawnInPlaceNeverWrapsANarrowTerminal) {
  for (int columns : {20, 40, 80}) {
    engine::ConsoleNotifier::Options options;
    options.interactive = true;
    options.columns = columns;
    const std::string text = Drawn(
        [](engine::ConsoleNotifier* c) {
          c->Post(engine::kWmLauncherProgressRange, 1000, 0);
          // Large speed and remaining values make the text after the bar long, so narrow widths
          // are really tested.
          c->Post(engine::kWmLauncherSpeed, 900 * 1024 * 1024, 2000000);
          c->Post(engine::kWmLauncherProgressPos, 500, 0);
          // Finish ends the open bar line, which gives the trailing newline checked below.
          c->Finish();
        },
        options);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], '\r') << columns;
    EXPECT_EQ(text.back(), '\n') << columns;
    // The carriage return and the newline take no column, hence the 2: at 80 columns at most 79
    // visible characters are allowed.
    EXPECT_LT(text.size() - 2, static_cast<size_t>(columns)) << text;  // shorter than a line, so it never wraps
    EXPECT_NE(text.find("50%"), std::string::npos) << text;
    // Narrower terminals may lose the remaining amount, but the percentage is required at every
    // width.
    if (columns >= 80) {
      EXPECT_NE(text.find("left"), std::string::npos) << text;
    }
  }
}

TEST(ConsoleNotifierTest, JsonLinesAndQuietModeAndFailureCauses) {
  // One sequence is replayed in all three modes. The trailing line breaks of the texts must be
  // dropped, and the last argument of a log message decides whether it is shown.
  auto send = [](engine::ConsoleNotifier* c) {
    c->Post(engine::kWmLauncherStage, 1, 0);
    c->PostText(engine::kWmLauncherStatus, "Say \"hi\"\r\n", 0);
    c->PostText(engine::kWmLauncherLog, "GET / HTTP/1.1\r\n", 0);           // the exchange: hidden
    c->PostText(engine::kWmLauncherLog, "http://h/a.cpk: HTTP 404 Not Found\r\n", 1);  // a cause: shown
    c->Post(engine::kWmLauncherProgressRange, 10, 0);
    c->Post(engine::kWmLauncherProgressPos, 10, 0);
    c->SendText(engine::kWmLauncherLatestGame, "2.0");
  };
  engine::ConsoleNotifier::Options json;
  json.mode = engine::ConsoleNotifier::Mode::kJson;
  EXPECT_EQ(Drawn(send, json),
            "{\"event\":\"stage\",\"stage\":1}\n"
            "{\"event\":\"status\",\"text\":\"Say \\\"hi\\\"\"}\n"
            "{\"event\":\"problem\",\"text\":\"http://h/a.cpk: HTTP 404 Not Found\"}\n"
            "{\"event\":\"progress\",\"position\":10,\"range\":10,\"percent\":100}\n"
            "{\"event\":\"version\",\"kind\":\"latest_game_version\",\"version\":\"2.0\"}\n");
  engine::ConsoleNotifier::Options quiet;
  quiet.mode = engine::ConsoleNotifier::Mode::kQuiet;
  EXPECT_EQ(Drawn(send, quiet), "");
  // No speed message was sent, so the bar ends after the percentage.
  EXPECT_EQ(Drawn(send),
            "stage 1\n"
            "status: Say \"hi\"\n"
            "failed: http://h/a.cpk: HTTP 404 Not Found\n"
            "[##############################] 100%\n"
            "latest game version: 2.0\n");
}

}  // namespace
