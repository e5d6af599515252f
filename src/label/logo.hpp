#pragma once
// Turning the profile's logo data URL into a greyscale image.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "label/gray_image.hpp"
#include "label/label.hpp"

namespace pellora::label {

// Standard alphabet, "=" padding required, canonical (unused bits zero), no white space.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// "%XY" becomes the byte 0xXY ("%+X" is read as 0x0X); everything else, including a "%"
// among the last two bytes and "+", stays as it is. None for a "%" followed by two bytes
// that are not a hexadecimal number.
std::optional<std::vector<std::uint8_t>> percent_decode(std::string_view text);

// Decodes a "data:" URL holding a PNG, a JPEG or (media type image/svg+xml) an SVG.
std::expected<GrayImage, LabelError> decode_logo(std::string_view data_url);

}  // namespace pellora::label
