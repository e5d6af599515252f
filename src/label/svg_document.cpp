// The drawing half of pellora-svg-raster: librsvg parses and draws, cairo holds the pixels.

#include "label/svg_document.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "label/raster.hpp"

namespace pellora::label {
namespace {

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

}  // namespace

std::expected<SvgRaster, std::string> draw_svg_document(std::span<const std::uint8_t> document,
                                                        std::optional<LogoFit> column) {
  const auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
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
  if (own_width > kMaxImageSide || own_height > kMaxImageSide) {
    return fail(kSvgInvalidDimensions);
  }
  SvgRasterHeader header{};
  std::memcpy(header.magic, kSvgRasterMagic, sizeof header.magic);
  header.own_width = static_cast<std::uint32_t>(own_width);
  header.own_height = static_cast<std::uint32_t>(own_height);
  header.scale =
      std::min(1.0, std::sqrt(static_cast<double>(kSvgMaxRasterPixels) / (own_width * own_height)));
  if (column) {
    // Drawn small, a large document needs no more detail than the label can show: the same
    // rule as for PNG and JPEG logos, with any scale instead of whole steps.
    const auto fit =
        fitted_logo_size(header.own_width, header.own_height, column->width, column->height);
    const double needed =
        kSamplesPerDrawnPixel * std::max(fit.width / own_width, fit.height / own_height);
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
  SvgRaster raster;
  raster.header = header;
  raster.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    const unsigned char* from = data + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      // cairo keeps each pixel as one native-endian word: alpha, red, green, blue from the
      // top byte down, colour already multiplied by alpha.
      std::uint32_t pixel;
      std::memcpy(&pixel, from + static_cast<std::ptrdiff_t>(x) * 4, sizeof pixel);
      std::uint8_t* p =
          raster.rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                static_cast<std::size_t>(x)) *
                                   4;
      p[0] = static_cast<std::uint8_t>(pixel >> 16);
      p[1] = static_cast<std::uint8_t>(pixel >> 8);
      p[2] = static_cast<std::uint8_t>(pixel);
      p[3] = static_cast<std::uint8_t>(pixel >> 24);
    }
  }
  return raster;
}

}  // namespace pellora::label
