#pragma once
// Decoding of the raster formats a logo or a label file may come in, and the one rule that
// turns colour with transparency into the label's grey.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "label/gray_image.hpp"

namespace pellora::label {

// The largest width or height a decoded image may claim. A logo ends up at most a few hundred
// pixels wide, so anything bigger is either a mistake or a file built to exhaust memory
// (a 650 KB PNG can claim 30000 x 30000 pixels, which would be 3.6 GB of RGBA).
inline constexpr std::uint32_t kMaxImageSide = 8192;

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row-major R, G, B, A; width * height * 4 bytes
};

// PNG or JPEG, told apart by the first bytes. The error is the decoder's text.
std::expected<RgbaImage, std::string> decode_raster(std::span<const std::uint8_t> bytes);
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes);
std::expected<RgbaImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes);

// Luminance weighted 54/183/19 out of 256, then laid over white by its alpha.
GrayImage flatten_logo_on_white(const RgbaImage& image);

// The whole content of a file, or the errno of the failure.
std::expected<std::vector<std::uint8_t>, int> read_file(const std::string& path);

// The text given when an image claims more than kMaxImageSide pixels on a side.
std::string oversized_image_text(std::uint64_t width, std::uint64_t height);

}  // namespace pellora::label
