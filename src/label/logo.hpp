#pragma once
// Turning the profile's logo data URL into a greyscale image.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "label/gray_image.hpp"
#include "label/label.hpp"
#include "label/raster.hpp"

namespace pellora::label {

// "%XY" becomes the byte 0xXY ("%+X" is read as 0x0X); everything else, including a "%"
// among the last two bytes and "+", stays as it is. None for a "%" followed by two bytes
// that are not a hexadecimal number.
std::optional<std::vector<std::uint8_t>> percent_decode(std::string_view text);

// The column of the label a logo is fitted into, in label pixels.
struct LogoColumn {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Decodes a "data:" URL holding a PNG, a JPEG or (media type image/svg+xml) an SVG, in grey.
// Given the column it will be drawn in, a logo far larger than the column can show comes
// reduced (see DecodedGray); without one, whole. An SVG is drawn by the helper program in a
// process of its own, so whatever the document does costs at most that process.
std::expected<DecodedGray, LabelError> decode_logo(std::string_view data_url,
                                                   std::optional<LogoColumn> column = {});

// The logo as a label draws it (in grey, laid over white) as PNG bytes, no larger than
// `longest_side` pixels on its longer side and never enlarged: what the setup window shows in
// place of a logo it must not load as it is. An SVG is drawn by the helper, under its limits.
std::expected<std::vector<std::uint8_t>, LabelError> logo_picture(std::string_view data_url,
                                                                  std::uint32_t longest_side);

}  // namespace pellora::label
