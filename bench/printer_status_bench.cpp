// What the window's watch over the print system costs, against a private scheduler:
// - StatusRound/N: one round as the open window makes it each second (the printer's health
//   and the job list, each asking the scheduler afresh) with N of our labels waiting in a
//   stopped queue;
// - IdleRound: the job list check and the tray's check with every label of ours final, which
//   must ask about no label at all (the tray's check reads only the saved queue's health).
// Counters per round: "asks", the port's calls that reach the scheduler (a queue's health, or
// one batch of labels), and "labels", the labels asked about.
// Run from the release build: build/bench/printer_status_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "cups_fixture.hpp"
#include "db/store.hpp"
#include "main/linked_print_port.hpp"
#include "platform/process_runner.hpp"
#include "platform/temp_dir.hpp"
#include "platform/uuid.hpp"
#include "service/service.hpp"

namespace {

namespace fs = std::filesystem;
using pellora::main::LinkedPrintPort;
using pellora::service::JobsWatch;
using pellora::service::PrintPort;
namespace protocol = pellora::protocol;

// The print port, counting what is asked of the print system.
class CountingPort final : public PrintPort {
 public:
  std::atomic<long> asks{0};
  std::atomic<long> labels{0};

  std::expected<fs::path, std::string> render_label(std::string_view code,
                                                    const protocol::AppSettings& settings,
                                                    const fs::path& dir) override {
    return real_.render_label(code, settings, dir);
  }
  std::expected<std::vector<protocol::PrinterInfo>, std::string> list_printers() override {
    return real_.list_printers();
  }
  std::expected<std::string, std::string> submit(const fs::path& label,
                                                 const protocol::AppSettings& settings) override {
    return real_.submit(label, settings);
  }
  std::expected<protocol::PrinterStatus, std::string> printer_status(
      std::string_view printer, const std::optional<protocol::PaperQuery>& paper) override {
    ++asks;
    return real_.printer_status(printer, paper);
  }
  std::expected<std::vector<std::optional<protocol::SpoolerJob>>, std::string> spooler_jobs(
      const std::vector<protocol::SpooledLabel>& asked) override {
    ++asks;
    labels += static_cast<long>(asked.size());
    return real_.spooler_jobs(asked);
  }
  std::expected<void, std::string> cancel_spooled(
      const std::vector<protocol::SpooledLabel>& asked) override {
    return real_.cancel_spooled(asked);
  }
  std::expected<std::vector<std::uint8_t>, std::string> preview_label(
      std::string_view code, const protocol::AppSettings& settings) override {
    return real_.preview_label(code, settings);
  }
  std::expected<std::vector<std::uint8_t>, std::string> logo_picture(
      std::string_view logo_data, std::uint32_t longest_side) override {
    return real_.logo_picture(logo_data, longest_side);
  }

 private:
  LinkedPrintPort real_;
};

struct Scheduler {
  Scheduler() {
    auto started = pellora::test_support::CupsServer::start({.queues = {}, .default_queue = {}});
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      std::abort();
    }
    cups = std::move(*started);
    std::ofstream(document) << "label\n";
  }

  std::unique_ptr<pellora::test_support::CupsServer> cups;
  pellora::platform::TempDir files{"pellora-bench-status"};
  // Named as the renderer names a label: the window follows only jobs that carry such a name.
  fs::path document =
      files.path() / ("label-" + pellora::platform::Uuid::random_v4().hyphenated() + ".png");
};

Scheduler& scheduler() {
  static Scheduler s;
  return s;
}

// A home whose store holds `labels` of our jobs, each handed by lp to the queue `queue`, which
// is stopped when `stopped` (so they all wait) and left to print otherwise.
fs::path home_with(const std::string& queue, int labels, bool stopped) {
  Scheduler& s = scheduler();
  if (!s.cups->add_queue(queue)) std::abort();
  if (stopped) {
    (void)pellora::platform::run_process("/usr/sbin/cupsdisable", std::vector<std::string>{queue});
  }
  const fs::path home = s.files.path() / ("home-" + queue);
  auto db = pellora::db::Database::open_in(home / ".local/share/pellora");
  if (!db) std::abort();
  protocol::AppSettings settings;
  settings.printerName = queue;
  if (!db->save_settings(settings)) std::abort();
  for (int i = 0; i < labels; ++i) {
    // Registered before lp, as a print does: the job is made within the row's times.
    const std::string id = "S1:F" + std::to_string(i + 1);
    (void)db->register_job({id, "S1", "L1", "F", std::to_string(i + 1), "F" + std::to_string(i + 1),
                            "2025-03-01T18:04:05Z"});
    auto lp = pellora::platform::run_process(
        "/usr/bin/lp", std::vector<std::string>{"-d", queue, "--", s.document.string()});
    if (!lp || !lp->succeeded()) std::abort();
    (void)db->update_job(id, "submitted", std::nullopt, lp->stdout_trimmed());
  }
  return home;
}

void use_home(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
}

void count(benchmark::State& state, const CountingPort& port) {
  state.counters["asks"] =
      benchmark::Counter(static_cast<double>(port.asks.load()), benchmark::Counter::kAvgIterations);
  state.counters["labels"] = benchmark::Counter(static_cast<double>(port.labels.load()),
                                                benchmark::Counter::kAvgIterations);
}

void StatusRound(benchmark::State& state) {
  const int waiting = static_cast<int>(state.range(0));
  static std::map<int, fs::path> homes;
  if (!homes.contains(waiting)) {
    homes.emplace(waiting, home_with("Stopped_" + std::to_string(waiting), waiting, true));
  }
  use_home(homes.at(waiting));
  CountingPort port;
  // Each look asks afresh, as looks a second apart do.
  JobsWatch watch(port, std::chrono::milliseconds(0));
  std::string seen;
  for (auto _ : state) {
    auto status = watch.printer_status(std::nullopt, std::nullopt);
    if (!status || status->waiting != waiting) state.SkipWithError("the status was not had");
    auto jobs = watch.recent_jobs_since(seen);
    if (!jobs) state.SkipWithError("the job list was not had");
    seen = jobs->version;
  }
  count(state, port);
}

void IdleRound(benchmark::State& state) {
  static const fs::path home = home_with("Printing", 10, false);
  use_home(home);
  CountingPort port;
  JobsWatch watch(port);
  // The first looks learn that every label printed; nothing after them asks again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto tray = watch.printer_watch();
    if (tray && tray->pending == 0) break;
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto first = watch.recent_jobs_since("");
  if (!first) state.SkipWithError("the job list was not had");
  port.asks = 0;
  port.labels = 0;
  std::string seen = first ? first->version : "";
  for (auto _ : state) {
    auto jobs = watch.recent_jobs_since(seen);
    if (!jobs || jobs->recent_jobs) state.SkipWithError("the job list changed while idle");
    auto tray = watch.printer_watch();
    if (!tray || tray->pending != 0) state.SkipWithError("a label was pending while idle");
  }
  if (port.labels != 0) state.SkipWithError("labels were asked about while idle");
  count(state, port);
}

}  // namespace

BENCHMARK(StatusRound)->Arg(0)->Arg(1)->Arg(10)->Arg(50)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(IdleRound)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
