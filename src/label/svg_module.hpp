#pragma once
// The boundary between the renderer and the SVG module, which is loaded only when a logo is
// SVG (its libraries cost more start-up time than the rest of the program together).
// Plain C types only: both sides may be built separately.

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct PelloraSvgRaster {
  // In: the SVG document and the largest width or height the caller accepts.
  const uint8_t* data;
  size_t size;
  uint32_t max_side;
  // Out: the caller's allocator receives the pixel size and returns width * height * 4 bytes
  // for R, G, B, A with the colour premultiplied by alpha, or null.
  void* context;
  uint8_t* (*allocate)(void* context, uint32_t width, uint32_t height);
  // Out, on failure: the reason, NUL-terminated.
  char message[512];
};

// 0 on success; otherwise the message says why.
typedef int (*PelloraSvgRasterise)(struct PelloraSvgRaster* job);
int pellora_svg_rasterise(struct PelloraSvgRaster* job);

}  // extern "C"

namespace pellora::label {
inline constexpr const char* kSvgModuleName = "pellora-svg";
inline constexpr const char* kSvgEntryPoint = "pellora_svg_rasterise";
inline constexpr const char* kSvgInvalidDimensions = "SVG has invalid dimensions";
inline constexpr const char* kSvgInvalidBuffer = "SVG pixel buffer is invalid";
}  // namespace pellora::label
