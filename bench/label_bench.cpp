// Rendering one 2 x 1 in label at 203 dpi with a PNG logo, warm: the font lookup, logo
// decoding, layout, resampling and PNG writing of every call, in one long-lived process.
// The parts are timed too, to show where the time goes.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "label/font.hpp"
#include "label/gray_image.hpp"
#include "label/label.hpp"
#include "label/logo.hpp"
#include "label/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pellora::label;

// A 300 x 200 RGBA logo with soft edges, as an upload from the extension would be.
std::string logo_data_url() {
  const std::uint32_t w = 300, h = 200;
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    // The 0 is the PNG filter type that opens each row and means unfiltered, so raw grows to 200 x
    // (1 + 300 x 4) = 240200 bytes.
    raw += '\0';
    for (std::uint32_t x = 0; x < w; ++x) {
      const double dx = (x - 150.0) / 140.0, dy = (y - 100.0) / 90.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      // r is 1 on an ellipse with half axes 140 and 90, and the factor 40 squeezes the fade into
      // the outer 2.5 % of the radius. On the row y = 100, x = 150 gives 255, x = 288 gives 0.571
      // x 255 = 145 and x = 290 gives 0.
      const auto alpha = static_cast<unsigned char>(std::clamp((1.0 - r) * 40.0, 0.0, 1.0) * 255);
      raw += static_cast<char>(x * 255 / w);
      raw += static_cast<char>(y * 255 / h);
      raw += static_cast<char>(90);
      raw += static_cast<char>(alpha);
    }
  }
  // size goes in as the buffer's capacity, enough even for data that does not compress, and comes
  // back as the packed length, so the resize must follow compress2.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
  packed.resize(size);

  // PNG numbers are big-endian; shifting gives that order on any machine, so 300 becomes 00 00 01
  // 2C.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](const char* type, const std::string& data) {
    std::string body = std::string(type, 4) + data;
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    // The length counts the data alone, while the CRC also covers the four type letters but not
    // the length.
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc));
  };
  // The explicit length 5 matters: the IHDR tail holds zero bytes, which would otherwise end the
  // string early.
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n", 8) +
      chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5)) +
      chunk("IDAT", packed) + chunk("IEND", "");

  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  std::size_t i = 0;
  for (; i + 2 < png.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(png[i]) << 16) |
                            (static_cast<unsigned char>(png[i + 1]) << 8) |
                            static_cast<unsigned char>(png[i + 2]);
    for (int k = 18; k >= 0; k -= 6) b64 += kAlphabet[(v >> k) & 63];
  }
  // One byte left over gives two characters and two pads, two bytes give three and one pad: a lone
  // 0x4D splits into 19 and 16, so "TQ==".
  if (png.size() - i == 1) {
    const std::uint32_t v = static_cast<unsigned char>(png[i]) << 16;
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += "==";
  } else if (png.size() - i == 2) {
    const std::uint32_t v =
        (static_cast<unsigned char>(png[i]) << 16) | (static_cast<unsigned char>(png[i + 1]) << 8);
    for (int k = 18; k >= 6; k -= 6) b64 += kAlphabet[(v >> k) & 63];
    b64 += '=';
  }
  return "data:image/png;base64," + b64;
}

fs::path scratch_dir() {
  std::string pattern = (fs::temp_directory_path() / "pellora-bench-XXXXXX").string();
  // mkdtemp fills in the X's inside pattern itself and returns that buffer, which is copied into
  // the path before pattern goes away. The caller removes the directory.
  return ::mkdtemp(pattern.data());
}

void BM_RenderLabel2x1WithPngLogo(benchmark::State& state) {
  pellora::protocol::AppSettings settings;
  settings.logoData = logo_data_url();
  const fs::path dir = scratch_dir();
  for (auto _ : state) {
    auto path = render_label("F24", settings, dir);
    if (!path) {
      state.SkipWithError(path.error().display().c_str());
      break;
    }
    // Deleting the label is kept out of the measured time.
    state.PauseTiming();
    fs::remove(*path);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_RenderLabel2x1WithPngLogo)->Unit(benchmark::kMillisecond);

void BM_SystemFont(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(system_font());
}
BENCHMARK(BM_SystemFont)->Unit(benchmark::kMillisecond);

void BM_DecodeLogo(benchmark::State& state) {
  // Built once before the loop, so that only the decoding is timed.
  const std::string url = logo_data_url();
  for (auto _ : state) benchmark::DoNotOptimize(decode_logo(url));
}
BENCHMARK(BM_DecodeLogo)->Unit(benchmark::kMillisecond);

void BM_FitAndDrawCode(benchmark::State& state) {
  auto font = LabelFont::load(*system_font());
  // 406 x 203 is 2 x 1 in at 203 dpi. The canvas is not cleared between rounds, so the glyphs land
  // on themselves and only fitting and drawing are timed.
  GrayImage canvas = GrayImage::filled(406, 203, 255);
  const TextBox box{113, 16, 277, 171};
  for (auto _ : state) draw_glyphs(canvas, font->fit("F24", box, 0.82f * 171.0f, 406));
}
BENCHMARK(BM_FitAndDrawCode)->Unit(benchmark::kMillisecond);

void BM_ResizeLabelTo95Percent(benchmark::State& state) {
  const GrayImage label = GrayImage::filled(406, 203, 200);
  // 95 % of 406 x 203 is 385.7 x 192.85, rounded to 386 x 193.
  for (auto _ : state) benchmark::DoNotOptimize(resize_lanczos3(label, 386, 193));
}
BENCHMARK(BM_ResizeLabelTo95Percent)->Unit(benchmark::kMillisecond);

void BM_WriteLabelPng(benchmark::State& state) {
  GrayImage label = GrayImage::filled(406, 203, 255);
  for (std::size_t i = 0; i < label.pixels.size(); i += 7) label.pixels[i] = 0;
  const fs::path dir = scratch_dir();
  // Each round writes to the same file name, so the time includes the file write but the folder
  // does not fill up.
  for (auto _ : state) benchmark::DoNotOptimize(write_gray_png(dir / "label.png", label));
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteLabelPng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
