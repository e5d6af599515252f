#pragma once
// Decoding of the raster formats a logo or a label file may come in, and the one rule that
// turns colour with transparency into the label's grey.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "label/gray_image.hpp"
#include "platform/whole_file.hpp"

namespace pellora::label {

// The largest width or height a decoded image may claim. A logo ends up at most a few hundred
// pixels wide, so anything bigger is either a mistake or a file built to exhaust memory
// (a 650 KB PNG can claim 30000 x 30000 pixels, which would be 3.6 GB of RGBA).
inline constexpr std::uint32_t kMaxImageSide = 8192;

// A JPEG coded in several scans (progressive ones are) is held whole as coefficients while
// it decodes, two bytes per sample whatever the output size; above this it is refused. A
// 12-megapixel progressive photo with halved chroma needs 36 MiB.
inline constexpr std::uint64_t kMaxJpegScanBufferBytes = 48ull << 20;
// Real progressive files have about ten scans; every scan walks the whole image again, so a
// file of thousands of empty scans costs minutes. More than this many is refused.
inline constexpr std::uint32_t kMaxJpegScans = 64;

// An image drawn at a size far below its own only needs that much detail: with at least this
// many of its pixels (after averaging) behind each drawn pixel along each side, the drawn
// result stays within one grey level of drawing from every original pixel.
inline constexpr double kSamplesPerDrawnPixel = 6.0;

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size an image of a given size will be drawn at, so that a decoder keeps only the detail
// that can show. Empty: the image is wanted at its own size.
using DrawnSize = std::function<PixelSize(PixelSize own)>;

// An image in grey, whole or reduced by averaging: `image` then spans width x height of the
// image's own pixels at `scale` of their size (its last column and row may stand for less
// when the reduction does not divide the image evenly).
struct DecodedGray {
  std::uint32_t width = 0;  // the image's own size
  std::uint32_t height = 0;
  GrayImage image;
  double scale = 1.0;  // pixels of `image` per pixel of the image's own

  double extent_width() const { return width * scale; }
  double extent_height() const { return height * scale; }
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row-major R, G, B, A; width * height * 4 bytes
};

// PNG or JPEG, told apart by the first bytes, decoded row by row straight to grey (colour as
// luminance, laid over white by its alpha, as flatten_logo_on_white does) without ever
// holding the image in colour. Reduced when `drawn` says it will be drawn small enough.
// The error is the decoder's text.
std::expected<DecodedGray, std::string> decode_gray(std::span<const std::uint8_t> bytes,
                                                    const DrawnSize& drawn = {});
std::expected<DecodedGray, std::string> decode_png_gray(std::span<const std::uint8_t> bytes,
                                                        const DrawnSize& drawn = {});
std::expected<DecodedGray, std::string> decode_jpeg_gray(std::span<const std::uint8_t> bytes,
                                                         const DrawnSize& drawn = {});

// Luminance weighted 54/183/19 out of 256, then laid over white by its alpha.
inline std::uint8_t flatten_pixel(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                                  std::uint32_t a) {
  const std::uint32_t luminance = (54u * r + 183u * g + 19u * b) / 256u;
  return static_cast<std::uint8_t>((luminance * a + (255u - a) * 255u) / 255u);
}
GrayImage flatten_logo_on_white(const RgbaImage& image);

// Kept for the benchmarks' callers; everything else reads through platform::read_whole_file.
inline std::expected<std::vector<std::uint8_t>, int> read_file(const std::string& path) {
  return platform::read_whole_file(path);
}

// The text given when an image claims more than kMaxImageSide pixels on a side.
std::string oversized_image_text(std::uint64_t width, std::uint64_t height);

// The largest whole factor by which an image of size `own` may be averaged down for drawing at
// `drawn` (1: not at all).
std::uint32_t reduction_factor(PixelSize own, PixelSize drawn);

}  // namespace pellora::label
