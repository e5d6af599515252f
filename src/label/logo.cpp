/*
 * Turns a logo data URL into grey pixels. decode_logo splits the URL at its first comma, undoes
 * base64 or percent escapes, and then goes by the media type: an SVG is sent to the helper
 * process, anything else to decode_gray. Either way the result keeps the logo's own size beside a
 * raster that may be smaller, with the scale between them. logo_picture builds on that result,
 * resizing it and encoding it as PNG.
 */
#include "label/logo.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>
#include <string>

#include "label/geometry.hpp"
#include "label/raster.hpp"
#include "label/svg_raster.hpp"
#include "platform/base64.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/hex.hpp"
#include "platform/process_runner.hpp"

namespace pellora::label {
namespace {

LabelError invalid_logo() { return {LabelError::Kind::InvalidLogo, {}}; }
LabelError svg_error(std::string message) { return {LabelError::Kind::Svg, std::move(message)}; }

// The most the helper may send: its largest raster, each side rounded up.
constexpr std::size_t kSvgOutputLimit =
    sizeof(SvgRasterHeader) + (kSvgMaxRasterPixels + 2 * kMaxImageSide + 1) * 4;

// The helper gets the document on its standard input and, when there is a column, its width and
// height as two arguments. It answers with a header and then four bytes per pixel.
std::expected<DecodedGray, LabelError> rasterise_svg(std::span<const std::uint8_t> document,
                                                     std::optional<LogoColumn> column) {
  const auto helper = platform::find_installed_file(kSvgHelperName);
  std::vector<std::string> arguments;
  if (column) {
    arguments.push_back(std::to_string(column->width));
    arguments.push_back(std::to_string(column->height));
  }
  platform::RunOptions options;
  options.deadline = std::chrono::milliseconds(kSvgDeadlineMs);
  options.output_limit = kSvgOutputLimit;
  options.input = std::string_view(reinterpret_cast<const char*>(document.data()), document.size());
  auto run = platform::run_process(helper, arguments, options);
  if (!run) return std::unexpected(svg_error("SVG support is not available: " + run.error()));
  // Exit code 1 with text on stderr is how the helper refuses a document. Exit code 1 without text
  // falls through to the general message below.
  if (run->end == platform::ProcessEnd::Exited && run->exit_code == 1 &&
      !run->stderr_trimmed().empty()) {
    return std::unexpected(svg_error(run->stderr_trimmed()));  // the library's own reason
  }
  if (!run->succeeded()) {
    // Aborted, out of its CPU time or memory, or stopped at the deadline: the document
    // cannot be drawn, and only the helper paid for it.
    std::string why = "the SVG renderer " + platform::describe_end(*run, options);
    const std::string said = run->stderr_trimmed();
    // Keeps the first line only, at most 200 characters. Without a newline find() gives npos, and
    // the minimum is then 200.
    if (!said.empty()) why += ": " + said.substr(0, std::min(said.find('\n'), std::size_t{200}));
    return std::unexpected(svg_error(why));
  }

  const std::string& out = run->stdout_bytes;
  SvgRasterHeader header{};
  // Has to come before the copy and before the subtraction further down, which would wrap around
  // for shorter output. The header is copied out because the string's bytes need not be aligned
  // for it.
  if (out.size() < sizeof header) return std::unexpected(svg_error(kSvgInvalidBuffer));
  std::memcpy(&header, out.data(), sizeof header);
  const std::uint64_t expected = std::uint64_t{header.width} * header.height * 4;
  // The scale is tested as a negated range so that NaN is refused too.
  if (std::memcmp(header.magic, kSvgRasterMagic, sizeof header.magic) != 0 ||
      out.size() - sizeof header < expected || header.own_width == 0 || header.own_height == 0 ||
      !(header.scale > 0 && header.scale <= 1)) {
    return std::unexpected(svg_error(kSvgInvalidBuffer));
  }
  DecodedGray logo;
  // The document's own size, which can be larger than the raster; the raster's size goes into
  // logo.image.
  logo.width = header.own_width;
  logo.height = header.own_height;
  logo.scale = header.scale;
  logo.image.width = header.width;
  logo.image.height = header.height;
  logo.image.pixels.resize(std::size_t{header.width} * header.height);
  const auto* p = reinterpret_cast<const std::uint8_t*>(out.data()) + sizeof header;
  for (std::uint8_t& grey : logo.image.pixels) {
    // The helper's colours are already multiplied by alpha and are used as they come, so
    // half-transparent white ends as 191 and not 255.
    grey = flatten_pixel(p[0], p[1], p[2], p[3]);
    p += 4;
  }
  return logo;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> percent_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Enough for any input, since an escape turns three bytes into one.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // In "%41" i + 2 is 2, below 3, so it is an escape; in "50%" it is 4, not below 3, so the "%"
    // is copied.
    if (text[i] == '%' && i + 2 < text.size()) {
      // A sign before one digit ("%+F") reads as that digit.
      const auto value = platform::parse_hex_byte(text[i + 1] == '+' ? text.substr(i + 2, 1)
                                                                     : text.substr(i + 1, 2));
      if (!value) return std::nullopt;
      out.push_back(*value);
      i += 3;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(text[i]));
    ++i;
  }
  return out;
}

std::expected<DecodedGray, LabelError> decode_logo(std::string_view data_url,
                                                   std::optional<LogoColumn> column) {
  // Only the first comma separates; later ones belong to the payload, as in unescaped SVG text.
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::unexpected(invalid_logo());
  const std::string_view header = data_url.substr(0, comma);
  const std::string_view payload = data_url.substr(comma + 1);
  if (header.size() < 5 || !header.starts_with("data:")) return std::unexpected(invalid_logo());
  const std::string_view after_scheme = header.substr(5);
  // Without a ";" find() gives npos and the whole rest is the type. Parameters such as a charset
  // are cut off.
  const std::string_view media_type = after_scheme.substr(0, after_scheme.find(';'));

  // The marker counts only in lower case and at the very end of the header. Otherwise the payload
  // is read as percent escapes.
  std::optional<std::vector<std::uint8_t>> bytes = header.size() >= 7 && header.ends_with(";base64")
                                                       ? platform::decode_base64(payload)
                                                       : percent_decode(payload);
  if (!bytes) return std::unexpected(invalid_logo());

  if (media_type == "image/svg+xml") return rasterise_svg(*bytes, column);
  DrawnSize drawn;
  if (column) {
    // Passed as a function because the image's own size is known only once the decoder has read
    // it. Without a column it stays empty and the image is decoded whole.
    drawn = [column](PixelSize own) {
      const auto fit = fitted_logo_size(own.width, own.height, column->width, column->height);
      return PixelSize{fit.width, fit.height};
    };
  }
  auto decoded = decode_gray(*bytes, drawn);
  if (!decoded) return std::unexpected(LabelError{LabelError::Kind::Image, decoded.error()});
  return std::move(*decoded);
}

std::expected<std::vector<std::uint8_t>, LabelError> logo_picture(std::string_view data_url,
                                                                  std::uint32_t longest_side) {
  // A requested side of 0 is treated as 1, so the column is not empty.
  const auto side = std::int64_t{std::max<std::uint32_t>(longest_side, 1)};
  auto logo = decode_logo(data_url, LogoColumn{side, side});
  if (!logo) return std::unexpected(logo.error());
  LogoFit shown{logo->width, logo->height};
  // Shrinks only: with a side of 64 a 40 x 20 logo stays 40 x 20.
  if (std::max(shown.width, shown.height) > side) {
    shown = fitted_logo_size(logo->width, logo->height, side, side);
  }
  // A reduced raster can be rounded up to whole pixels, so the resize gets the logo's extent
  // within it and not the pixel counts.
  const GrayImage picture = resize_lanczos3(logo->image, logo->extent_width(),
                                            logo->extent_height(), shown.width, shown.height);
  auto png = encode_gray_png(picture);
  if (!png) return std::unexpected(LabelError{LabelError::Kind::Image, png.error()});
  return std::move(*png);
}

}  // namespace pellora::label
