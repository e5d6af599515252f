/*
 * Checks fit_window by running a table of free areas and frame margins against one wanted size,
 * 760 by 720, and comparing the whole resulting box. Rows differ in screen size, panel position
 * and frame, so centring, shrinking and the one-pixel floor are exercised in both directions.
 */
#include "desktop/window_fit.hpp"

#include <gtest/gtest.h>

namespace pellora::desktop {
namespace {

TEST(WindowFit, OwnSizeWhereItFitsElseTheLargestThatFitsWithItsFrameInside) {
  const FrameMargins none{};
  // A typical decorated window: a title bar above and a thin border.
  const FrameMargins titled{.left = 2, .top = 28, .right = 2, .bottom = 2};
  // Boxes are x, y, width, height. In the second row the frame makes the outer size 764 by 750, so
  // the outer corner is at (258, 137) and the inner one at (260, 165).
  struct Case {
    const char* name;
    ScreenBox available;
    FrameMargins frame;
    ScreenBox inner;
  } cases[] = {
      {"large screen, no frame: own size, centred", {0, 0, 1280, 1024}, none, {260, 152, 760, 720}},
      {"large screen with a frame: the frame is centred",
       {0, 0, 1280, 1024},
       titled,
       {260, 165, 760, 720}},
      {"1024 x 600 with a 32-px panel on top: as tall as fits below it",
       {0, 32, 1024, 568},
       titled,
       {132, 60, 760, 538}},
      {"1366 x 768 with a panel at the bottom", {0, 0, 1366, 738}, titled, {303, 28, 760, 708}},
      {"1920 x 1080 at scale 2 (960 x 540 logical)", {0, 0, 960, 540}, titled, {100, 28, 760, 510}},
      {"narrower than the window", {0, 0, 700, 900}, titled, {2, 103, 696, 720}},
      {"a panel on the left, the free area starts right of it",
       {48, 0, 1232, 1024},
       none,
       {284, 152, 760, 720}},
      {"a second screen to the right", {1280, 0, 1920, 1080}, none, {1860, 180, 760, 720}},
      {"exactly the window with its frame", {0, 0, 764, 750}, titled, {2, 28, 760, 720}},
      {"a free area smaller than the frame: one pixel, title bar inside",
       {0, 0, 3, 20},
       titled,
       {2, 28, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScreenBox inner = fit_window(760, 720, c.available, c.frame);
    // The coordinates are streamed by hand because ScreenBox has no stream operator.
    EXPECT_EQ(inner, c.inner) << inner.x << "," << inner.y << " " << inner.width << "x"
                              << inner.height;
  }
}

}  // namespace
}  // namespace pellora::desktop
