#pragma once
// Small encoders for building image fixtures inside tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "label/raster.hpp"

namespace pellora::label::testing {

using Bytes = std::vector<std::uint8_t>;

// A PNG with colour type RGBA, 8 bits per channel.
Bytes encode_rgba_png(const RgbaImage& image);
// A baseline JPEG (RGB, quality 95).
Bytes encode_rgb_jpeg(const RgbaImage& image);
// An image of one colour.
RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                std::uint8_t b, std::uint8_t a);
// A valid PNG whose header claims width x height while its data is a few hundred bytes:
// the shape of a decompression bomb, cheap to build.
Bytes png_claiming(std::uint32_t width, std::uint32_t height);
// A small JPEG whose frame header has been rewritten to claim width x height.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height);

std::string base64(const Bytes& bytes);
std::string data_url(const std::string& media_type, const Bytes& bytes);

// Decodes an 8-bit greyscale PNG file exactly as stored; fails the test otherwise.
struct PngFile {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = -1;
  std::vector<std::uint8_t> pixels;
  // The pHYs chunk, when the file has one.
  struct Resolution {
    std::uint32_t x = 0, y = 0;  // pixels per unit
    int unit = 0;                // 1: the metre
  };
  std::optional<Resolution> resolution;
};
PngFile read_png_file(const std::string& path);

}  // namespace pellora::label::testing
