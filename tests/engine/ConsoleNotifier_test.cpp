#include "engine/ConsoleNotifier.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/Notifications.h"

namespace {

std::string Drawn(const std::function<void(engine::ConsoleNotifier*)>& send, bool interactive = false) {
  FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  {
    engine::ConsoleNotifier console(out, interactive, false);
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

TEST(ConsoleNotifierTest, DrawsStatusBarSpeedStageAndVersions) {
  const std::string text = Drawn([](engine::ConsoleNotifier* c) {
    c->SendText(engine::kWmLauncherLocalGame, "1.0");
    c->Post(engine::kWmLauncherStage, 0, 0);
    c->PostText(engine::kWmLauncherStatus, "Downloading launcher\\1.cpk", 0);
    c->Post(engine::kWmLauncherProgressRange, 4 * 1024 * 1024, 0);
    c->Post(engine::kWmLauncherSpeed, 512 * 1024, 3 * 1024);
    c->Post(engine::kWmLauncherProgressPos, 1024 * 1024, 0);
    c->Post(engine::kWmLauncherProgressPos, 4 * 1024 * 1024 + 1, 0);  // outside the range: ignored
    c->Post(engine::kWmLauncherProgressPos, 4 * 1024 * 1024, 0);
    c->PostText(engine::kWmLauncherLog, "GET /1.cpk HTTP/1.1\r\n", 0);  // only when verbose
    c->Post(engine::kWmLauncherStage, 35, 0);
    c->Post(engine::kWmLauncherStage, 103, 0);  // not a stage
    c->Post(engine::kWmLauncherFailed, 0, 0);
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
  EXPECT_EQ(text.find('\r'), 0u) << text;
  EXPECT_NE(text.find("100%"), std::string::npos) << text;
  EXPECT_NE(text.find("\nstatus: Applying the update...\n"), std::string::npos) << text;
}

}  // namespace
