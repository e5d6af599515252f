#pragma once
// 8-bit single-channel rasters and the operations the renderer and the P21 encoder share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellora::label {

struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row-major, width * height bytes

  static GrayImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t value);
  std::uint8_t at(std::uint32_t x, std::uint32_t y) const {
    return pixels[std::size_t{y} * width + x];
  }
};

// Separable Lanczos-3; the kernel widens when shrinking. Same size gives an exact copy.
GrayImage resize_lanczos3(const GrayImage& source, std::uint32_t width, std::uint32_t height);

// The same filter for a source that stands for a larger original reduced by averaging: it
// spans extent_width x extent_height of its own pixels (a reduction that does not divide the
// original evenly leaves its last column and row standing for less than a whole pixel), and
// each sample is taken where the original's would be.
GrayImage resize_lanczos3(const GrayImage& source, double extent_width, double extent_height,
                          std::uint32_t width, std::uint32_t height);

// An 8-bit grayscale PNG of the image, as bytes. With `pixels_per_metre`, the file states its
// resolution (the same across and down) in a pHYs chunk. The error is the encoder's text.
std::expected<std::vector<std::uint8_t>, std::string> encode_gray_png(
    const GrayImage& image, std::optional<std::uint32_t> pixels_per_metre = std::nullopt);

// Writes an 8-bit grayscale PNG. With `pixels_per_metre`, the file states its resolution (the
// same across and down) in a pHYs chunk; without, it states none. The error is the encoder's or
// the system's text.
std::expected<void, std::string> write_gray_png(
    const std::filesystem::path& path, const GrayImage& image,
    std::optional<std::uint32_t> pixels_per_metre = std::nullopt);

// Reads a PNG or JPEG file (recognised by the file name's extension) as 8-bit grey; colour
// becomes luminance and transparency is laid over white, as for a logo. Images wider or
// taller than 8192 pixels are refused before they are decoded.
// The error is the decoder's text, or the system's text when the file cannot be opened.
std::expected<GrayImage, std::string> load_gray_image(const std::filesystem::path& path);

}  // namespace pellora::label
