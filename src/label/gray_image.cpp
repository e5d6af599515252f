#include "label/gray_image.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

#include "label/raster.hpp"
#include "platform/os_error.hpp"
#include "platform/whole_file.hpp"

namespace pellora::label {
namespace {

constexpr double kLobes = 3.0;

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= kLobes) return 0.0;
  const double px = std::numbers::pi * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// The source samples that make up one destination sample, and their normalised weights.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// One axis of the separable filter, from `source` samples that span `extent` sample widths
// (the count itself, unless the samples stand for a larger original reduced by averaging).
// When shrinking, the kernel is stretched by the ratio so that every source sample still
// contributes (otherwise thin lines alias away).
std::vector<Taps> axis_taps(std::uint32_t source, double extent, std::uint32_t target) {
  const double ratio = extent / target;
  const double stretch = std::max(ratio, 1.0);
  const double support = kLobes * stretch;
  std::vector<Taps> taps(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t first = std::max<std::int64_t>(lo, 0);
    const std::int64_t last = std::min<std::int64_t>(hi, std::int64_t{source} - 1);
    std::vector<double> raw;
    double sum = 0.0;
    for (std::int64_t s = first; s <= last; ++s) {
      const double w = lanczos3((static_cast<double>(s) + 0.5 - centre) / stretch);
      raw.push_back(w);
      sum += w;
    }
    // Drop zero weights at both ends so the inner loops stay short.
    std::size_t begin = 0, end = raw.size();
    while (begin < end && raw[begin] == 0.0) ++begin;
    while (end > begin && raw[end - 1] == 0.0) --end;
    taps[i].first = static_cast<std::uint32_t>(first + static_cast<std::int64_t>(begin));
    if (sum == 0.0) sum = 1.0;
    for (std::size_t k = begin; k < end; ++k) {
      taps[i].weights.push_back(static_cast<float>(raw[k] / sum));
    }
    if (taps[i].weights.empty()) {
      // Only possible with a degenerate kernel; take the nearest sample.
      taps[i].first = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, source - 1));
      taps[i].weights.push_back(1.0f);
    }
  }
  return taps;
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The simplified libpng writer has no way to add ancillary chunks, so the pHYs chunk is put in
// by hand, right after the header chunk where readers look for it.
void insert_phys_chunk(std::vector<std::uint8_t>& png, std::uint32_t pixels_per_metre) {
  constexpr std::size_t kAfterHeader = 8 + 4 + 4 + 13 + 4;  // signature, IHDR chunk
  std::vector<std::uint8_t> chunk;
  append_be32(chunk, 9);
  const std::size_t typed = chunk.size();
  for (char c : {'p', 'H', 'Y', 's'}) chunk.push_back(static_cast<std::uint8_t>(c));
  append_be32(chunk, pixels_per_metre);
  append_be32(chunk, pixels_per_metre);
  chunk.push_back(1);  // the unit is the metre
  const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), chunk.data() + typed,
                            static_cast<uInt>(chunk.size() - typed));
  append_be32(chunk, static_cast<std::uint32_t>(crc));
  png.insert(png.begin() + kAfterHeader, chunk.begin(), chunk.end());
}

std::uint8_t to_byte(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(value));
}

}  // namespace

GrayImage GrayImage::filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  GrayImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(std::size_t{width} * height, value);
  return image;
}

GrayImage resize_lanczos3(const GrayImage& source, std::uint32_t width, std::uint32_t height) {
  if (source.width == width && source.height == height) return source;
  return resize_lanczos3(source, source.width, source.height, width, height);
}

GrayImage resize_lanczos3(const GrayImage& source, double extent_width, double extent_height,
                          std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0) {
    return GrayImage::filled(width, height, 255);
  }

  // Horizontal pass into floats (no rounding between the passes), then vertical.
  const std::uint32_t sw = source.width;
  const std::uint32_t sh = source.height;
  std::vector<float> wide(std::size_t{width} * sh);
  if (sw == width && extent_width == sw) {
    std::copy(source.pixels.begin(), source.pixels.end(), wide.begin());
  } else {
    const auto taps = axis_taps(sw, extent_width, width);
    for (std::uint32_t y = 0; y < sh; ++y) {
      const std::uint8_t* row = source.pixels.data() + std::size_t{y} * sw;
      float* out = wide.data() + std::size_t{y} * width;
      for (std::uint32_t x = 0; x < width; ++x) {
        const Taps& t = taps[x];
        const std::uint8_t* in = row + t.first;
        float acc = 0.0f;
        for (std::size_t k = 0; k < t.weights.size(); ++k) acc += t.weights[k] * in[k];
        out[x] = acc;
      }
    }
  }

  GrayImage result;
  result.width = width;
  result.height = height;
  result.pixels.resize(std::size_t{width} * height);
  if (sh == height && extent_height == sh) {
    std::transform(wide.begin(), wide.end(), result.pixels.begin(), to_byte);
    return result;
  }
  const auto taps = axis_taps(sh, extent_height, height);
  std::vector<float> acc(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = taps[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* in = wide.data() + (std::size_t{t.first} + k) * width;
      for (std::uint32_t x = 0; x < width; ++x) acc[x] += w * in[x];
    }
    std::transform(acc.begin(), acc.end(), result.pixels.begin() + std::size_t{y} * width, to_byte);
  }
  return result;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_gray_png(
    const GrayImage& image, std::optional<std::uint32_t> pixels_per_metre) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height) {
    return std::unexpected(std::string("image has no pixels to write"));
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_GRAY;
  // Labels are written once and read once, moments later: speed matters more than size.
  png.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::vector<std::uint8_t> encoded(size);
  if (png_image_write_to_memory(&png, encoded.data(), &size, 0, image.pixels.data(), 0, nullptr) ==
      0) {
    std::string why = png.message;
    png_image_free(&png);
    return std::unexpected(why);
  }
  encoded.resize(size);
  if (pixels_per_metre) insert_phys_chunk(encoded, *pixels_per_metre);
  return encoded;
}

std::expected<void, std::string> write_gray_png(const std::filesystem::path& path,
                                                const GrayImage& image,
                                                std::optional<std::uint32_t> pixels_per_metre) {
  auto encoded = encode_gray_png(image, pixels_per_metre);
  if (!encoded) return std::unexpected(encoded.error());
  // A label lies in the seller's data folder until it is printed: theirs alone to read.
  if (auto written = platform::write_whole_file(path, *encoded, platform::OnWriteFailure::Remove,
                                                platform::FileAccess::Owner);
      !written) {
    return std::unexpected(platform::os_error_text(written.error()));
  }
  return {};
}

std::expected<GrayImage, std::string> load_gray_image(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool png = extension == ".png";
  const bool jpeg = extension == ".jpg" || extension == ".jpeg";
  if (!png && !jpeg) {
    return std::unexpected("unsupported image file extension \"" + extension + "\"");
  }

  auto bytes = platform::read_whole_file(path);
  if (!bytes) return std::unexpected(platform::os_error_text(bytes.error()));
  auto decoded = png ? decode_png_gray(*bytes) : decode_jpeg_gray(*bytes);
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(decoded->image);
}

}  // namespace pellora::label
