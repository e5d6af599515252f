#pragma once
// Where the setup window goes on the screen it opens on: its own size where that fits the
// screen's free area (the screen less its panels), else the largest size that fits, centred so
// that the window manager's frame and title bar lie inside that area too.

namespace pellora::desktop {

struct ScreenBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const ScreenBox&, const ScreenBox&) = default;
};

// What the window manager's frame adds around the window's inner area, in logical pixels.
struct FrameMargins {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  friend bool operator==(const FrameMargins&, const FrameMargins&) = default;
};

// The window's inner geometry: `wanted_width` × `wanted_height`, or less in either direction
// where the frame would not fit `available` otherwise (never below one pixel), centred with its
// frame in `available`.
ScreenBox fit_window(int wanted_width, int wanted_height, const ScreenBox& available,
                     const FrameMargins& frame);

}  // namespace pellora::desktop
