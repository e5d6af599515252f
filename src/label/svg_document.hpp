#pragma once
// Drawing one SVG document into pixels, in the calling process. Only the helper program
// (pellora-svg-raster) calls this in production: it runs under the helper's own limits there.
// The parser fuzz target calls it directly, so that the library meets many documents a second.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "label/geometry.hpp"
#include "label/svg_raster.hpp"

namespace pellora::label {

struct SvgRaster {
  SvgRasterHeader header{};
  // R, G, B, A per pixel, row by row, colour premultiplied by alpha.
  std::vector<std::uint8_t> rgba;
};

// The document drawn no larger than kSvgMaxRasterPixels (and, given the column it is drawn in,
// no finer than that can show). The error is the library's reason or one of the helper's texts.
std::expected<SvgRaster, std::string> draw_svg_document(std::span<const std::uint8_t> document,
                                                        std::optional<LogoFit> column);

}  // namespace pellora::label
