// pellora-svg-raster: librsvg parses and draws, cairo holds the pixels, in a process that
// limits itself first. See svg_raster.hpp for what goes in and out.

#include "label/svg_raster.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "label/geometry.hpp"
#include "label/raster.hpp"

namespace {

using pellora::label::kSvgInvalidBuffer;
using pellora::label::kSvgInvalidDimensions;

// A logo travels inside a request of at most 1 MiB; anything far larger is not one.
constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

int fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

bool read_all(int fd, std::vector<std::uint8_t>& out) {
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > kMaxDocumentBytes) return false;
    out.insert(out.end(), chunk, chunk + n);
  }
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool parse_length(const char* text, std::int64_t& value) {
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() && value >= 0;
}

// The document's own size in pixels: its width and height, or its viewBox where those are
// missing or relative. False when neither gives a size.
bool document_size(RsvgHandle* handle, double* width, double* height) {
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, width, height)) return true;
  gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
  RsvgLength w{}, h{};
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_viewbox,
                                       &viewbox);
  if (!has_viewbox) return false;
  *width = has_width && w.unit == RSVG_UNIT_PERCENT ? w.length * viewbox.width : viewbox.width;
  *height = has_height && h.unit == RSVG_UNIT_PERCENT ? h.length * viewbox.height : viewbox.height;
  return true;
}

int rasterise(const std::vector<std::uint8_t>& document,
              std::optional<pellora::label::LogoFit> column) {
  // Without a base file no reference inside the document can reach the file system or the
  // network: only the document's own bytes are drawn.
  GError* raw_error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(
      rsvg_handle_new_from_data(document.data(), document.size(), &raw_error));
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (!handle) return fail(error ? error->message : "SVG could not be parsed");
  // Absolute units (in, mm, pt) count as in CSS, 96 pixels to the inch.
  rsvg_handle_set_dpi(handle.get(), 96.0);

  double width = 0, height = 0;
  // A zero or negative size is refused before the library sees it: its filters assert on an
  // empty viewport and abort.
  if (!document_size(handle.get(), &width, &height) || !std::isfinite(width) ||
      !std::isfinite(height) || !(width > 0) || !(height > 0)) {
    return fail(kSvgInvalidDimensions);
  }
  // Rounded, at least one pixel; bounded before cairo is asked for a surface of that size.
  const double own_width = std::max(std::round(width), 1.0);
  const double own_height = std::max(std::round(height), 1.0);
  if (own_width > pellora::label::kMaxImageSide || own_height > pellora::label::kMaxImageSide) {
    return fail(kSvgInvalidDimensions);
  }
  pellora::label::SvgRasterHeader header{};
  std::memcpy(header.magic, pellora::label::kSvgRasterMagic, sizeof header.magic);
  header.own_width = static_cast<std::uint32_t>(own_width);
  header.own_height = static_cast<std::uint32_t>(own_height);
  header.scale = std::min(1.0, std::sqrt(static_cast<double>(pellora::label::kSvgMaxRasterPixels) /
                                         (own_width * own_height)));
  if (column) {
    // Drawn small, a large document needs no more detail than the label can show: the same
    // rule as for PNG and JPEG logos, with any scale instead of whole steps.
    const auto fit = pellora::label::fitted_logo_size(header.own_width, header.own_height,
                                                      column->width, column->height);
    const double needed = pellora::label::kSamplesPerDrawnPixel *
                          std::max(fit.width / own_width, fit.height / own_height);
    header.scale = std::min(header.scale, needed);
  }
  header.width = static_cast<std::uint32_t>(std::max(std::ceil(own_width * header.scale), 1.0));
  header.height = static_cast<std::uint32_t>(std::max(std::ceil(own_height * header.scale), 1.0));

  const auto w = static_cast<int>(header.width);
  const auto h = static_cast<int>(header.height);
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return fail(kSvgInvalidDimensions);
  }
  {
    std::unique_ptr<cairo_t, ContextDestroy> cr(cairo_create(surface.get()));
    cairo_scale(cr.get(), header.scale, header.scale);
    // The viewport is the document's exact size: the drawing is not scaled to the rounding.
    const RsvgRectangle viewport{0, 0, width, height};
    raw_error = nullptr;
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &raw_error)) {
      error.reset(raw_error);
      return fail(error ? error->message : "SVG could not be drawn");
    }
  }
  cairo_surface_flush(surface.get());

  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  if (data == nullptr || stride < w * 4) return fail(kSvgInvalidBuffer);
  if (!write_all(STDOUT_FILENO, &header, sizeof header)) return 1;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 4);
  for (int y = 0; y < h; ++y) {
    const unsigned char* from = data + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      // cairo keeps each pixel as one native-endian word: alpha, red, green, blue from the
      // top byte down, colour already multiplied by alpha.
      std::uint32_t pixel;
      std::memcpy(&pixel, from + static_cast<std::ptrdiff_t>(x) * 4, sizeof pixel);
      std::uint8_t* p = row.data() + static_cast<std::size_t>(x) * 4;
      p[0] = static_cast<std::uint8_t>(pixel >> 16);
      p[1] = static_cast<std::uint8_t>(pixel >> 8);
      p[2] = static_cast<std::uint8_t>(pixel);
      p[3] = static_cast<std::uint8_t>(pixel >> 24);
    }
    if (!write_all(STDOUT_FILENO, row.data(), row.size())) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pellora::label::limit_svg_helper();

  std::optional<pellora::label::LogoFit> column;
  if (argc == 3) {
    std::int64_t width = 0, height = 0;
    if (!parse_length(argv[1], width) || !parse_length(argv[2], height)) {
      return fail("usage: pellora-svg-raster [COLUMN_WIDTH COLUMN_HEIGHT] < document.svg");
    }
    column = pellora::label::LogoFit{
        static_cast<std::uint32_t>(std::min<std::int64_t>(width, 1 << 30)),
        static_cast<std::uint32_t>(std::min<std::int64_t>(height, 1 << 30))};
  } else if (argc != 1) {
    return fail("usage: pellora-svg-raster [COLUMN_WIDTH COLUMN_HEIGHT] < document.svg");
  }
  std::vector<std::uint8_t> document;
  if (!read_all(STDIN_FILENO, document)) return fail("SVG document could not be read");
  return rasterise(document, column);
}
