// Where the two highlight overlays go for a desktop icon at a given position: a big one beside
// the icon and a small one on it, placed by the quarter of the screen the icon lies in so that
// both stay on the screen.
#pragma once

namespace icon {

// The movies (resources of type "SWF") and sizes of the overlays.
constexpr int kBigMovie = 131;
constexpr int kSmallMovieLeft = 133;   // the small overlay when the icon is in the left half
constexpr int kSmallMovieRight = 134;  // ... in the right half
constexpr int kBigWidth = 400;
constexpr int kBigHeight = 300;
constexpr int kSmallWidth = 120;
constexpr int kSmallHeight = 50;

struct OverlayPlacement {
  int bigX, bigY;      // top-left of the big overlay (movie kBigMovie)
  int smallX, smallY;  // top-left of the small overlay
  int smallMovie;      // kSmallMovieLeft or kSmallMovieRight
};

// The placement for an icon at (x, y) on a screen of screenWidth x screenHeight pixels. The
// middle lines (x == width / 2, y == height / 2, integer halves) count as left and upper.
OverlayPlacement PlaceOverlays(int x, int y, int screenWidth, int screenHeight);

}  // namespace icon
