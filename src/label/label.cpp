#include "label/label.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "label/font.hpp"
#include "label/geometry.hpp"
#include "label/logo.hpp"
#include "label/text.hpp"
#include "platform/os_error.hpp"
#include "platform/private_dir.hpp"
#include "platform/uuid.hpp"

namespace pellora::label {
namespace {

// Copies `source` onto `target` with its top-left corner at (x, y), replacing pixels; what
// falls outside the target is cut off.
void paste(GrayImage& target, const GrayImage& source, std::int64_t x, std::int64_t y) {
  for (std::uint32_t row = 0; row < source.height; ++row) {
    const std::int64_t ty = y + row;
    if (ty < 0 || ty >= target.height) continue;
    const std::int64_t first = std::max<std::int64_t>(0, -x);
    const std::int64_t last = std::min<std::int64_t>(source.width, std::int64_t{target.width} - x);
    if (first >= last) continue;
    const auto* from = source.pixels.data() + std::size_t{row} * source.width + first;
    auto* to = target.pixels.data() + static_cast<std::size_t>(ty) * target.width +
               static_cast<std::size_t>(x + first);
    std::copy(from, from + (last - first), to);
  }
}

// The resolution the label PNG states, as pixels per metre. Printing systems take a PNG without
// one to be 200 ppi, so a 203-dpi label comes out larger than its paper; with "fit-to-page=false"
// a label driver then tiles it over several labels. CUPS measures a custom page in whole points,
// truncated (40 x 14 mm is 113 x 39 pt), and tiles an image even a fraction of a point larger, so
// the resolution is the smallest whole pixels per inch, not below the dpi, at which both sides
// fit that page. It is written rounded up, so that readers truncating pixels per metre to pixels
// per inch (as CUPS does) and readers rounding both arrive at that whole number.
std::uint32_t pixels_per_metre(std::uint32_t width, std::uint32_t height, float width_in,
                               float height_in, std::uint32_t dpi) {
  std::uint64_t ppi = dpi;
  const auto fitting = [&](std::uint32_t pixels, float inches) {
    const std::uint64_t points = truncate_saturating<std::uint32_t>(inches * 72.0f);
    if (points == 0) return;  // no resolution makes it fit; keep the dpi
    ppi = std::max(ppi, (std::uint64_t{pixels} * 72 + points - 1) / points);
  };
  fitting(width, width_in);
  fitting(height, height_in);
  const std::uint64_t per_metre = (ppi * 10000 + 253) / 254;  // 1 in = 0.0254 m
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(per_metre, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string LabelError::display() const {
  switch (kind) {
    case Kind::InvalidCode:
      return "label code must be one uppercase letter followed by digits";
    case Kind::InvalidLogo:
      return "logo data is missing or invalid";
    case Kind::FontUnavailable:
      return "unable to load a system sans-serif font";
    case Kind::Image:
      return "image error: " + detail;
    case Kind::FileSystem:
      return "file system error: " + detail;
    case Kind::Svg:
      return "SVG error: " + detail;
  }
  return detail;
}

std::expected<std::filesystem::path, LabelError> render_label(
    std::string_view code, const protocol::AppSettings& settings,
    const std::filesystem::path& output_dir) {
  if (!protocol::is_valid_code(code))
    return std::unexpected(LabelError{LabelError::Kind::InvalidCode, {}});

  const auto dpi = static_cast<float>(settings.dpi);
  const auto W = round_saturating<std::uint32_t>(settings.paperWidthIn * dpi);
  const auto H = round_saturating<std::uint32_t>(settings.paperHeightIn * dpi);
  const auto M = std::int64_t{round_saturating<std::uint32_t>(0.08f * dpi)};
  GrayImage canvas = GrayImage::filled(W, H, 255);
  const std::int64_t A = std::max<std::int64_t>(std::int64_t{H} - 2 * M, 0);

  std::int64_t C = 0;
  if (settings.logoData) {
    C = std::max<std::int64_t>(
        std::int64_t{truncate_saturating<std::uint32_t>(static_cast<float>(W) * 0.28f)} - M, 0);
    auto logo = decode_logo(*settings.logoData, LogoColumn{C, A});
    if (!logo) return std::unexpected(logo.error());
    const auto [w, h] = fitted_logo_size(logo->width, logo->height, C, A);
    const GrayImage fitted =
        resize_lanczos3(logo->image, logo->extent_width(), logo->extent_height(), w, h);
    paste(canvas, fitted, M + std::max<std::int64_t>(C - w, 0) / 2,
          std::max<std::int64_t>(std::int64_t{H} - h, 0) / 2);
  }

  auto font_file = system_font();
  if (!font_file) return std::unexpected(LabelError{LabelError::Kind::FontUnavailable, {}});
  auto font = LabelFont::load(std::move(*font_file));
  if (!font) return std::unexpected(LabelError{LabelError::Kind::FontUnavailable, {}});

  const TextBox box{C + M, M, std::max<std::int64_t>(std::int64_t{W} - C - 2 * M, 0), A};
  draw_glyphs(canvas, font->fit(code, box, 0.82f * static_cast<float>(A), W));

  // The folder of labels waiting to be printed is the seller's alone, like the data folder.
  if (auto made = platform::make_private_dir(output_dir, platform::ExistingFolder::Keep); !made) {
    return std::unexpected(
        LabelError{LabelError::Kind::FileSystem, platform::os_error_text(made.error())});
  }
  const std::filesystem::path path =
      output_dir / ("label-" + platform::Uuid::random_v4().hyphenated() + ".png");

  const float s = settings.scalePercent / 100.0f;
  const auto SW =
      std::max<std::uint32_t>(round_saturating<std::uint32_t>(static_cast<float>(W) * s), 1);
  const auto SH =
      std::max<std::uint32_t>(round_saturating<std::uint32_t>(static_cast<float>(H) * s), 1);
  const auto ox = round_saturating<std::int64_t>(settings.offsetXMm / 25.4f * dpi);
  const auto oy = round_saturating<std::int64_t>(settings.offsetYMm / 25.4f * dpi);
  GrayImage final_canvas = GrayImage::filled(W, H, 255);
  paste(final_canvas, resize_lanczos3(canvas, SW, SH), (std::int64_t{W} - SW) / 2 + ox,
        (std::int64_t{H} - SH) / 2 + oy);

  const std::uint32_t resolution =
      pixels_per_metre(W, H, settings.paperWidthIn, settings.paperHeightIn, settings.dpi);
  if (auto saved = write_gray_png(path, final_canvas, resolution); !saved) {
    return std::unexpected(LabelError{LabelError::Kind::Image, saved.error()});
  }
  return path;
}

}  // namespace pellora::label
