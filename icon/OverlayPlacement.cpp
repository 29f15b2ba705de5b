#include "icon/OverlayPlacement.h"

namespace icon {

OverlayPlacement PlaceOverlays(int x, int y, int screenWidth, int screenHeight) {
  const bool left = x <= screenWidth / 2;
  const bool upper = y <= screenHeight / 2;
  OverlayPlacement placement{};
  // Above an icon in the upper half the big overlay rises by half its height where there is room;
  // in the lower half it rises further, so that it ends near the icon's own line.
  if (upper) {
    placement.bigY = y > 150 ? y - 150 : y;
  } else {
    placement.bigY = y > 300 ? y - 250 : y;
  }
  if (left) {
    placement.bigX = x;
    placement.smallX = x;
    placement.smallMovie = kSmallMovieLeft;
  } else {
    placement.bigX = upper ? x - 400 : x - 350;
    placement.smallX = x - 90;
    placement.smallMovie = kSmallMovieRight;
  }
  placement.smallY = y;
  return placement;
}

}  // namespace icon
