#include "icon/OverlayPlacement.h"

#include <gtest/gtest.h>

namespace {

using icon::PlaceOverlays;

struct Case {
  int x, y, width, height;
  int bigX, bigY, smallX, smallY, smallMovie;
};

TEST(OverlayPlacementTest, QuartersOfTheScreen) {
  const Case cases[] = {
      // 1024 x 768: halves 512 and 384.
      {100, 100, 1024, 768, 100, 100, 100, 100, 133},   // upper left
      {100, 200, 1024, 768, 100, 50, 100, 200, 133},    // upper left, rises by 150 above 150
      {100, 150, 1024, 768, 100, 150, 100, 150, 133},   // y 150 is not above 150
      {100, 600, 1024, 768, 100, 350, 100, 600, 133},   // lower left, rises by 250 above 300
      {900, 100, 1024, 768, 500, 100, 810, 100, 134},   // upper right
      {900, 600, 1024, 768, 550, 350, 810, 600, 134},   // lower right
      {900, 384, 1024, 768, 500, 234, 810, 384, 134},   // y on the middle line counts as upper
      {900, 385, 1024, 768, 550, 135, 810, 385, 134},   // one below it is lower
      {512, 600, 1024, 768, 512, 350, 512, 600, 133},   // x on the middle line counts as left
      {513, 600, 1024, 768, 163, 350, 423, 600, 134},   // one right of it is right
      // A screen lower than 600 pixels: in the lower half at y 300 or less the big one keeps y.
      {100, 280, 800, 500, 100, 280, 100, 280, 133},
      {700, 300, 800, 500, 350, 300, 610, 300, 134},
      {700, 301, 800, 500, 350, 51, 610, 301, 134},
      // Odd sizes: the halves are truncated (1023 / 2 = 511).
      {511, 100, 1023, 767, 511, 100, 511, 100, 133},
      {512, 100, 1023, 767, 112, 100, 422, 100, 134},
      {0, 0, 1024, 768, 0, 0, 0, 0, 133},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " on " << c.width << "x" << c.height);
    const icon::OverlayPlacement p = PlaceOverlays(c.x, c.y, c.width, c.height);
    EXPECT_EQ(p.bigX, c.bigX);
    EXPECT_EQ(p.bigY, c.bigY);
    EXPECT_EQ(p.smallX, c.smallX);
    EXPECT_EQ(p.smallY, c.smallY);
    EXPECT_EQ(p.smallMovie, c.smallMovie);
  }
}

}  // namespace
