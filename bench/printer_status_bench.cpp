// What the window's watch over the print system costs, against a private scheduler:
// - StatusRound/N: one round as the open window makes it each second (the printer's health
//   and the job list) with N of our labels waiting in a stopped queue;
// - IdleRound: the job list check and the tray's check with every label of ours final, which
//   must ask the scheduler nothing at all (the "asked" counter).
// Run from the release build: build/bench/printer_status_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>

#include "cups_fixture.hpp"
#include "db/store.hpp"
#include "main/linked_print_port.hpp"
#include "platform/process_runner.hpp"
#include "platform/temp_dir.hpp"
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
  std::atomic<long> asked{0};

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
    ++asked;
    return real_.printer_status(printer, paper);
  }
  std::expected<std::vector<std::optional<protocol::SpoolerJob>>, std::string> spooler_jobs(
      const std::vector<std::string>& references) override {
    asked += static_cast<long>(references.size());
    return real_.spooler_jobs(references);
  }
  std::expected<void, std::string> cancel_spooled(
      const std::vector<std::string>& references) override {
    return real_.cancel_spooled(references);
  }
  std::expected<std::vector<std::uint8_t>, std::string> preview_label(
      std::string_view code, const protocol::AppSettings& settings) override {
    return real_.preview_label(code, settings);
  }

 private:
  LinkedPrintPort real_;
};

struct Scheduler {
  std::unique_ptr<pellora::test_support::CupsServer> cups;
  pellora::platform::TempDir files{"pellora-bench-status"};
  fs::path document;
};

Scheduler& scheduler() {
  static Scheduler s = [] {
    Scheduler made;
    auto cups = pellora::test_support::CupsServer::start({.queues = {}, .default_queue = {}});
    if (!cups) {
      std::fprintf(stderr, "%s\n", cups.error().c_str());
      std::abort();
    }
    made.cups = std::move(*cups);
    made.document = made.files.path() / "label.txt";
    std::ofstream(made.document) << "label\n";
    return made;
  }();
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
  char tmpl[] = "/tmp/pellora-bench-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  auto db = pellora::db::Database::open_in(home / ".local/share/pellora");
  if (!db) std::abort();
  protocol::AppSettings settings;
  settings.printerName = queue;
  if (!db->save_settings(settings)) std::abort();
  for (int i = 0; i < labels; ++i) {
    auto lp = pellora::platform::run_process(
        "/usr/bin/lp", std::vector<std::string>{"-d", queue, "--", s.document.string()});
    if (!lp || !lp->succeeded()) std::abort();
    const std::string id = "S1:F" + std::to_string(i + 1);
    (void)db->register_job({id, "S1", "L1", "F", std::to_string(i + 1), "F" + std::to_string(i + 1),
                            "2025-03-01T18:04:05Z"});
    (void)db->update_job(id, "submitted", std::nullopt, lp->stdout_trimmed());
  }
  return home;
}

void use_home(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
}

void StatusRound(benchmark::State& state) {
  const int waiting = static_cast<int>(state.range(0));
  static std::map<int, fs::path> homes;
  if (!homes.contains(waiting)) {
    homes.emplace(waiting, home_with("Stopped_" + std::to_string(waiting), waiting, true));
  }
  use_home(homes.at(waiting));
  CountingPort port;
  JobsWatch watch(port);
  std::string seen;
  for (auto _ : state) {
    auto status = watch.printer_status(std::nullopt, std::nullopt);
    if (!status || status->waiting != waiting) state.SkipWithError("the status was not had");
    auto jobs = watch.recent_jobs_since(seen);
    if (!jobs) state.SkipWithError("the job list was not had");
    seen = jobs->version;
  }
  state.counters["asked"] = benchmark::Counter(static_cast<double>(port.asked.load()),
                                               benchmark::Counter::kAvgIterations);
}

void IdleRound(benchmark::State& state) {
  static const fs::path home = [] {
    const fs::path made = home_with("Printing", 10, false);
    if (!scheduler().cups->wait_until_idle()) std::abort();
    return made;
  }();
  use_home(home);
  CountingPort port;
  JobsWatch watch(port);
  // The first look learns that every label is final; nothing after it asks again.
  auto first = watch.recent_jobs_since("");
  if (!first) state.SkipWithError("the job list was not had");
  port.asked = 0;
  std::string seen = first ? first->version : "";
  for (auto _ : state) {
    auto jobs = watch.recent_jobs_since(seen);
    if (!jobs || jobs->recent_jobs) state.SkipWithError("the job list changed while idle");
    auto tray = watch.printer_watch();
    if (!tray || tray->status) state.SkipWithError("the tray asked while idle");
  }
  state.counters["asked"] = benchmark::Counter(static_cast<double>(port.asked.load()),
                                               benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(StatusRound)->Arg(0)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(IdleRound)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
