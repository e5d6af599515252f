#pragma once
// SVG logos are drawn by a helper program, pellora-svg-raster, in a process of its own: the
// SVG library has aborted, looped and allocated without bound on crafted documents, and none
// of that may cost the process that prints. This is what the helper and the renderer share.
//
//   pellora-svg-raster [COLUMN AVAILABLE]
//
// The document comes on standard input. The optional pair is the logo column the label draws
// the logo in; the helper then rasterises no finer than that can show. On success it writes a
// SvgRasterHeader and the pixels (R, G, B, A per pixel, row by row, colour premultiplied by
// alpha as the library leaves it) and exits 0; on failure it writes the reason as one line on
// standard error and exits 1.

#include <cstdint>

namespace pellora::label {

inline constexpr const char* kSvgHelperName = "pellora-svg-raster";
inline constexpr const char* kSvgInvalidDimensions = "SVG has invalid dimensions";
inline constexpr const char* kSvgInvalidBuffer = "SVG pixel buffer is invalid";

// The helper's own limits, set on itself before it reads the document. The address-space
// limit is this much above what the process has mapped when it starts (its libraries).
inline constexpr int kSvgCpuSeconds = 1;
inline constexpr std::uint64_t kSvgMemoryBudget = 64ull << 20;
// The most pixels the helper draws, whatever the document's size: a logo column of the
// largest label holds about 170,000 pixels, and with several samples behind each (see
// kSamplesPerDrawnPixel) a raster of this size still draws within a few grey levels of one at
// the document's full size. Larger rasters cost more than the memory and CPU budget once a
// filter makes copies of them.
inline constexpr std::uint64_t kSvgMaxRasterPixels = 2'000'000;
// The renderer's wait for the helper, whatever it is doing.
inline constexpr int kSvgDeadlineMs = 3000;

// Both ends are built together and run on one machine: the header is sent as it lies in
// memory.
struct SvgRasterHeader {
  char magic[4];            // "PSR1"
  std::uint32_t own_width;  // the document's size in pixels, each rounded and at least 1
  std::uint32_t own_height;
  std::uint32_t width;  // the raster that follows
  std::uint32_t height;
  double scale;  // raster pixels per document pixel: 1, or less for a document drawn small
};
inline constexpr char kSvgRasterMagic[4] = {'P', 'S', 'R', '1'};

// Sets the limits above on the helper's own process, before it reads the document.
void limit_svg_helper();

}  // namespace pellora::label
