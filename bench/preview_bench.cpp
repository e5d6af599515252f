// A label preview as the setup page asks for it - the "preview_label" command through the
// bridge, answered with a PNG data URL - side by side with a warm render_label of the same
// label, which is the render plus its PNG encoding and nothing else. The preview adds a
// private folder, reading the file back and the data URL; for a P21, also the raster and its
// picture. Compare each Preview with the Render of the same case in one run.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "desktop/command_bridge.hpp"
#include "label/gray_image.hpp"
#include "label/label.hpp"
#include "label/raster.hpp"
#include "label/test_images.hpp"
#include "main/linked_print_port.hpp"
#include "p21/encoding.hpp"
#include "platform/temp_dir.hpp"
#include "protocol/json_io.hpp"

namespace {

namespace fs = std::filesystem;
using pellora::protocol::AppSettings;

// A 300 x 200 logo with soft edges, as the page would have reduced an upload.
std::string logo() {
  pellora::label::RgbaImage image{300, 200, {}};
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const bool inside = (x - 150.0) * (x - 150.0) / 19600 + (y - 100.0) * (y - 100.0) / 8100 < 1;
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x * 255 / 300),
                                               static_cast<std::uint8_t>(y * 255 / 200), 90,
                                               static_cast<std::uint8_t>(inside ? 255 : 0)});
    }
  }
  return pellora::label::testing::data_url("image/png",
                                           pellora::label::testing::encode_rgba_png(image));
}

AppSettings settings_for(int which) {
  AppSettings settings;
  settings.printerName = "Office";
  settings.logoData = logo();
  switch (which) {
    case 1:  // the largest label
      settings.paperWidthIn = 4;
      settings.paperHeightIn = 2;
      settings.dpi = 300;
      break;
    case 2:  // a P21: the preview also builds the raster and draws it back
      settings.printerName = "p21:AA:BB:CC:DD:EE:FF";
      settings.paperWidthIn = 40.0f / 25.4f;
      settings.paperHeightIn = 14.0f / 25.4f;
      break;
    default:  // 2 x 1 in at 203 dpi
      break;
  }
  return settings;
}

const char* case_name(int which) {
  static const char* names[] = {"2x1in_203dpi_logo", "4x2in_300dpi_logo", "p21_logo"};
  return names[which];
}

void BM_Render(benchmark::State& state) {
  const AppSettings settings = settings_for(static_cast<int>(state.range(0)));
  state.SetLabel(case_name(static_cast<int>(state.range(0))));
  pellora::platform::TempDir dir("pellora-bench");
  for (auto _ : state) {
    auto path = pellora::label::render_label("F24", settings, dir.path());
    if (!path) {
      state.SkipWithError(path.error().display().c_str());
      break;
    }
    fs::remove(*path);
  }
}
BENCHMARK(BM_Render)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Preview(benchmark::State& state) {
  const AppSettings settings = settings_for(static_cast<int>(state.range(0)));
  state.SetLabel(case_name(static_cast<int>(state.range(0))));
  const nlohmann::json args = {
      {"settings", nlohmann::json::parse(pellora::protocol::to_json(settings))}, {"code", "F24"}};
  // The pool thread's work, run where it is handed over.
  pellora::main::LinkedPrintPort port;
  const pellora::desktop::CommandBridge bridge(pellora::desktop::service_operations(port),
                                               [](std::function<void()> task) { task(); });
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    bool ok = false;
    bridge.handle("preview_label", args,
                  pellora::desktop::Reply([&](bool resolved, std::string json) {
                    ok = resolved;
                    answer_bytes = json.size();
                    if (!resolved) state.SkipWithError(json.c_str());
                  }));
    if (!ok) break;
  }
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}
BENCHMARK(BM_Preview)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Where a P21 preview's extra time goes: from the rendered label file to the picture's PNG
// bytes (reading the label back, the raster, drawing it and encoding that picture).
void BM_P21PictureOfRenderedLabel(benchmark::State& state) {
  const AppSettings settings = settings_for(2);
  pellora::platform::TempDir dir("pellora-bench");
  auto label = pellora::label::render_label("F24", settings, dir.path());
  if (!label) {
    state.SkipWithError(label.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto stream = pellora::p21::encode_label_file(*label, settings);
    auto picture = pellora::p21::decode_job_stream(*stream);
    (void)pellora::label::write_gray_png(dir.path() / "p21.png", *picture);
    benchmark::DoNotOptimize(pellora::label::read_file((dir.path() / "p21.png").string()));
  }
}
BENCHMARK(BM_P21PictureOfRenderedLabel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
