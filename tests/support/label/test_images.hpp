#pragma once
// Small encoders for building image fixtures inside tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// The PNG with the ancillary chunks (type, data) put right after its header chunk, before the
// image data, where the text and profile chunks of real files sit.
Bytes with_chunks(const Bytes& png, const std::vector<std::pair<std::string, Bytes>>& chunks);
// The data of a compressed chunk (zTXt, iCCP): a keyword, its NUL, the method 0 and `content`
// deflated. A few kilobytes inflate to megabytes when the content repeats.
Bytes compressed_chunk_data(const std::string& keyword, const std::string& content);

// A PNG of any colour type and bit depth, its samples from a fixed hash; with tRNS (a palette's
// alphas, or one transparent grey or colour) and a gAMA chunk when asked. For holding a
// decoder to libpng's own whole-image reader on every kind of file.
struct PngKind {
  int colour_type = 6;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  bool interlaced = false;
  bool transparency = false;
  double gamma = 0;  // none when 0
};
Bytes png_of_kind(std::uint32_t width, std::uint32_t height, const PngKind& kind);

// Each row of an image on demand: fills width * 4 bytes of R, G, B, A for row y. Large
// fixtures are built from rows, so they never sit whole in memory.
using RowSource = std::function<void(std::uint32_t y, std::uint8_t* rgba)>;

// A PNG (RGBA, 8 bits per channel), optionally Adam7-interlaced.
Bytes png_from_rows(std::uint32_t width, std::uint32_t height, const RowSource& row,
                    bool interlaced = false);
// A JPEG in YCbCr with 4:2:0 chroma, as cameras write it; baseline or progressive.
Bytes jpeg_from_rows(std::uint32_t width, std::uint32_t height, const RowSource& row, int quality,
                     bool progressive = false);
// A logo: on a transparent ground, a dark ring, a red bar and thin lines, all hard-edged
// flat colour (it compresses as well as a real logo, whatever its size).
RowSource logo_like(std::uint32_t width, std::uint32_t height);
// A photo: smooth shading, a few hard-edged shapes and a little grain, the same every time.
RowSource photo_like(std::uint32_t width, std::uint32_t height);
// A one-channel progressive JPEG: a scan of the DC coefficients, then `empty_scans` scans of
// the AC coefficients that each code nothing (one end-of-band run over every block). Each
// empty scan is a dozen bytes, yet a decoder walks every block of the image for it.
Bytes progressive_jpeg_with_empty_scans(std::uint16_t width, std::uint16_t height,
                                        std::uint32_t empty_scans);

std::string base64(const Bytes& bytes);
std::string data_url(const std::string& media_type, const Bytes& bytes);

// A PNG as libpng's own whole-image reader gives it in 8-bit RGBA.
RgbaImage png_whole_image(const Bytes& png);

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
