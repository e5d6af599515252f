// The job stream decoder of p21-decode and the emulator: whatever it accepts is a label of the
// P21's exact size in pure black and white, and encoding that label again decodes to the same.

#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "p21/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora::p21;
  auto label = decode_job_stream(std::span<const std::uint8_t>(data, size));
  if (!label) {
    FUZZ_CHECK(!label.error().empty());
    return 0;
  }
  FUZZ_CHECK(label->width == kLabelWidth && label->height == kLabelHeight);
  FUZZ_CHECK(label->pixels.size() == std::size_t{kLabelWidth} * kLabelHeight);
  FUZZ_CHECK(std::all_of(label->pixels.begin(), label->pixels.end(),
                         [](std::uint8_t p) { return p == 0 || p == 255; }));
  const JobStream again = build_job_stream(pack_raster(*label));
  auto decoded = decode_job_stream(again);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(decoded->pixels == label->pixels);
  return 0;
}
