// The P21 path's own costs: turning a rendered label file into its 3515-byte stream, and how
// long a status reply sits in the socket before the waiting link notices it.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <semaphore>
#include <thread>
#include <vector>

#include "label/gray_image.hpp"
#include "label/label.hpp"
#include "p21/encoding.hpp"
#include "p21/socket_link.hpp"
#include "platform/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pellora;
using Clock = std::chrono::steady_clock;

protocol::AppSettings p21_settings() {
  protocol::AppSettings settings;
  settings.paperWidthIn = 1.5748031f;
  settings.paperHeightIn = 0.55118114f;
  settings.dpi = 203;
  return settings;
}

using platform::TempDir;

// PNG file of a rendered label (320 x 112) to stream of 3515 bytes: load, resample, turn,
// pack, wrap.
void BM_EncodeLabelFile(benchmark::State& state) {
  TempDir dir;
  auto file = label::render_label("F24", p21_settings(), dir.path());
  if (!file) {
    state.SkipWithError(file.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto stream = p21::encode_label_file(*file, p21_settings());
    if (!stream) {
      state.SkipWithError(stream.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(stream->data());
  }
  state.SetLabel(std::to_string(p21::kStreamBytes) + " bytes");
}
BENCHMARK(BM_EncodeLabelFile)->Unit(benchmark::kMicrosecond);

// From the moment the printer's reply is written to the moment wait_for_response gives it
// back, with the link already asleep in its wait. Timed by hand: only that span counts.
void BM_ReplyDetection(benchmark::State& state) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  p21::SocketLink link{platform::UniqueFd(fds[0]), 127};
  platform::UniqueFd printer{fds[1]};

  std::binary_semaphore go(0);
  std::atomic<bool> running = true;
  std::atomic<Clock::rep> written_at = 0;
  std::thread replier([&] {
    const std::uint8_t reply[] = {0x00, 0x0D, 0x0A};
    for (;;) {
      go.acquire();
      if (!running) return;
      // Long enough for the link to be asleep in poll() when the bytes land.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      written_at = Clock::now().time_since_epoch().count();
      if (::write(printer.get(), reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return;
    }
  });

  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    link.clear();
    go.release();
    const p21::Bytes got = link.wait_for_response();
    const auto noticed = Clock::now();
    if (got.size() != 3) {
      state.SkipWithError("no reply");
      break;
    }
    const auto latency = noticed - Clock::time_point(Clock::duration(written_at.load()));
    const double seconds = std::chrono::duration<double>(latency).count();
    latencies.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  running = false;
  go.release();
  replier.join();
  if (latencies.empty()) return;
  // The mean hides the scheduler's occasional late wake-up; the spread shows it.
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))] * 1e6;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
}
BENCHMARK(BM_ReplyDetection)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
