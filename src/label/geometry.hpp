#pragma once
// The label's arithmetic: single-precision products, integer conversions that round halves
// away from zero and saturate, and where a logo lands. Header-only, so that the SVG helper
// program sizes a logo by exactly the rule the renderer draws it with.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace pellora::label {

// Float to integer: nearest, halves away from zero; NaN gives 0 and out-of-range values the
// nearest end of the type.
template <typename Int>
Int round_saturating(float value) {
  if (std::isnan(value)) return 0;
  const float rounded = std::round(value);
  if (rounded <= static_cast<float>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  if (rounded >= static_cast<float>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(rounded);
}

template <typename Int>
Int truncate_saturating(float value) {
  if (std::isnan(value)) return 0;
  return round_saturating<Int>(std::trunc(value));
}

struct LogoFit {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size a logo of width x height is drawn at in a column `column` wide and `available`
// high: scaled by one factor until it meets the column's width or height, at least a pixel.
inline LogoFit fitted_logo_size(std::uint32_t width, std::uint32_t height, std::int64_t column,
                                std::int64_t available) {
  const float by_width = static_cast<float>(column) / static_cast<float>(width);
  const float by_height = static_cast<float>(available) / static_cast<float>(height);
  const float f = std::isnan(by_width)    ? by_height
                  : std::isnan(by_height) ? by_width
                                          : std::min(by_width, by_height);
  return {round_saturating<std::uint32_t>(std::max(static_cast<float>(width) * f, 1.0f)),
          round_saturating<std::uint32_t>(std::max(static_cast<float>(height) * f, 1.0f))};
}

}  // namespace pellora::label
