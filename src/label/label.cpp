#include "label/label.hpp"

#include <algorithm>
#include <system_error>

#include "label/font.hpp"
#include "label/geometry.hpp"
#include "label/logo.hpp"
#include "label/text.hpp"
#include "platform/os_error.hpp"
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

bool is_valid_code(std::string_view code) {
  if (code.size() < 2 || code[0] < 'A' || code[0] > 'Z') return false;
  for (std::size_t i = 1; i < code.size(); ++i) {
    if (code[i] < '0' || code[i] > '9') return false;
  }
  return true;
}

std::expected<std::filesystem::path, LabelError> render_label(
    std::string_view code, const protocol::AppSettings& settings,
    const std::filesystem::path& output_dir) {
  if (!is_valid_code(code)) return std::unexpected(LabelError{LabelError::Kind::InvalidCode, {}});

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

  std::error_code ec;
  std::filesystem::create_directories(output_dir, ec);
  if (ec) {
    return std::unexpected(
        LabelError{LabelError::Kind::FileSystem, platform::os_error_text(ec.value())});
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

  if (auto saved = write_gray_png(path, final_canvas); !saved) {
    return std::unexpected(LabelError{LabelError::Kind::Image, saved.error()});
  }
  return path;
}

}  // namespace pellora::label
