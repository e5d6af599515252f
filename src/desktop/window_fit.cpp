#include "desktop/window_fit.hpp"

#include <algorithm>

namespace pellora::desktop {

namespace {

struct Span {
  int start;
  int length;
};

// One direction: the inner length and start, with `before` and `after` of frame around it.
Span fit_span(int wanted, int free_start, int free_length, int before, int after) {
  const int frame = std::max(0, before) + std::max(0, after);
  const int length = std::max(1, std::min(wanted, free_length - frame));
  // Centred as a whole, frame included; a frame larger than the free length keeps the title
  // bar's side (the start) inside.
  const int outer_start = free_start + std::max(0, (free_length - (length + frame)) / 2);
  return {outer_start + std::max(0, before), length};
}

}  // namespace

ScreenBox fit_window(int wanted_width, int wanted_height, const ScreenBox& available,
                     const FrameMargins& frame) {
  const Span across = fit_span(wanted_width, available.x, available.width, frame.left, frame.right);
  const Span down = fit_span(wanted_height, available.y, available.height, frame.top, frame.bottom);
  return {across.start, down.start, across.length, down.length};
}

}  // namespace pellora::desktop
