// Logo decoding from the profile's data URL down: Base64 or percent-encoding, then PNG, JPEG or
// SVG. Under libFuzzer an SVG is drawn in this process by the same function the helper program
// runs (the helper's process limits are what contain a library abort in the program, so such
// an abort here is a library finding, not a host crash); the replay program goes through the
// helper, exactly as a print does.
//
// Holds: a decoded logo never exceeds its caps: its own size at most 8192 on a side, what is
// kept no larger than the image, reduced when the column cannot show more, and an SVG raster
// no larger than the helper draws.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "label/geometry.hpp"
#include "label/logo.hpp"
#include "label/raster.hpp"
#include "label/svg_raster.hpp"
#include "platform/base64.hpp"
#ifdef PELLORA_FUZZ_LIBFUZZER
#include "label/svg_document.hpp"
#endif

namespace {

using namespace pellora::label;

// A logo column of a 2 x 1 in label at 203 dpi.
constexpr LogoColumn kColumn{96, 160};

// Whole, or reduced to no more than the detail the column can show. One factor serves both
// sides, so the side that needs the most detail sets it: a sliver 8 pixels wide and 8192 tall
// keeps its height to give its one drawn column enough samples. JPEG reduces by eighths and
// PNG by whole factors, so up to twice the finest share plus an eighth, and a pixel of
// rounding.
bool within_drawn_detail(const DecodedGray& logo, LogoFit fit) {
  if (logo.image.width == logo.width && logo.image.height == logo.height) return true;
  if (fit.width == 0 || fit.height == 0) return false;
  const double needed =
      kSamplesPerDrawnPixel * std::max(static_cast<double>(fit.width) / logo.width,
                                       static_cast<double>(fit.height) / logo.height);
  const double share = std::min(1.0, 2 * needed + 0.125);
  return logo.image.width <= share * logo.width + 1 && logo.image.height <= share * logo.height + 1;
}

void check_decoded(const DecodedGray& logo, bool svg) {
  FUZZ_CHECK(logo.width >= 1 && logo.height >= 1);
  FUZZ_CHECK(logo.width <= kMaxImageSide && logo.height <= kMaxImageSide);
  FUZZ_CHECK(logo.image.pixels.size() == std::size_t{logo.image.width} * logo.image.height);
  FUZZ_CHECK(logo.scale > 0 && logo.scale <= 1);
  FUZZ_CHECK(logo.image.width <= logo.width && logo.image.height <= logo.height);
  if (svg) {
    FUZZ_CHECK(std::uint64_t{logo.image.width} * logo.image.height <=
               kSvgMaxRasterPixels + 2 * kMaxImageSide + 1);
    return;
  }
  const auto fit = fitted_logo_size(logo.width, logo.height, kColumn.width, kColumn.height);
  FUZZ_CHECK(within_drawn_detail(logo, fit));
}

bool is_svg_url(std::string_view url) {
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos || !url.starts_with("data:")) return false;
  const std::string_view header = url.substr(5, comma - 5);
  return header.substr(0, header.find(';')) == "image/svg+xml";
}

#ifdef PELLORA_FUZZ_LIBFUZZER
// The SVG branch of decode_logo, with the helper's drawing called in this process.
void draw_in_process(std::string_view url) {
  const std::size_t comma = url.find(',');
  const std::string_view header = url.substr(0, comma);
  const std::string_view payload = url.substr(comma + 1);
  auto bytes = header.size() >= 7 && header.ends_with(";base64")
                   ? pellora::platform::decode_base64(payload)
                   : percent_decode(payload);
  if (!bytes) return;
  auto raster = draw_svg_document(*bytes, LogoFit{static_cast<std::uint32_t>(kColumn.width),
                                                  static_cast<std::uint32_t>(kColumn.height)});
  if (!raster) {
    FUZZ_CHECK(!raster.error().empty());
    return;
  }
  const auto& h = raster->header;
  FUZZ_CHECK(h.own_width >= 1 && h.own_height >= 1);
  FUZZ_CHECK(h.own_width <= kMaxImageSide && h.own_height <= kMaxImageSide);
  FUZZ_CHECK(h.scale > 0 && h.scale <= 1);
  FUZZ_CHECK(std::uint64_t{h.width} * h.height <= kSvgMaxRasterPixels + 2 * kMaxImageSide + 1);
  FUZZ_CHECK(raster->rgba.size() == std::size_t{h.width} * h.height * 4);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = pellora::fuzz::as_text({data, size});
  const bool svg = is_svg_url(url);
#ifdef PELLORA_FUZZ_LIBFUZZER
  if (svg) {
    draw_in_process(url);
    return 0;
  }
#endif
  auto logo = decode_logo(url, kColumn);
  if (logo) {
    check_decoded(*logo, svg);
  } else {
    FUZZ_CHECK(!logo.error().display().empty());
  }
  return 0;
}
