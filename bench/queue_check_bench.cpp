// What the queue check adds to a print: before lp, the printer module asks the queue over IPP
// (and, for a driver queue on a scheduler that leaves the custom margins out of its answer, reads
// its PPD as far as its margins) whether lp needs print-scaling=none. Measured on each kind of
// queue of a private scheduler, beside a bare lp of a label to the raw queue, the cost it adds
// to. Then the same check against a print server that answers it badly
// (tests/support/misbehaving_ipp_server.hpp): each costs at most the check's 500 ms, whatever
// the server does, and the written arguments follow.
//
//   build/bench/queue_check_bench      (root: the private cupsd needs it)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>

#include "cups_fixture.hpp"
#include "label/label.hpp"
#include "misbehaving_ipp_server.hpp"
#include "platform/temp_dir.hpp"
#include "printer/cups_commands.hpp"

extern char** environ;

namespace {

struct Setup {
  std::unique_ptr<pellora::test_support::CupsServer> cups;
  std::unique_ptr<pellora::test_support::MisbehavingIppServer> misbehaving;
  pellora::platform::TempDir dir{"pellora-bench-queue"};
  std::filesystem::path label;
};

Setup& setup() {
  static Setup* s = [] {
    auto* made = new Setup;
    auto cups = pellora::test_support::CupsServer::start();
    if (!cups) std::abort();
    made->cups = std::move(*cups);
    const std::pair<const char*, const char*> drivers[] = {
        {"Zebra", "drv:///sample.drv/zebra.ppd"},
        {"DYMO_450", "dymo:0/cups/model/lw450.ppd"},
        {"Brother_QL", "ptouch:0/ppd/ptouch-driver/Brother-QL-800-ptouch-ql.ppd"}};
    for (const auto& [name, model] : drivers) {
      if (!made->cups->add_driver_queue(name, model)) std::abort();
    }
    pellora::protocol::AppSettings settings;
    settings.printerName = "Office";
    auto label = pellora::label::render_label("F24", settings, made->dir.path());
    if (!label) std::abort();
    made->label = *label;
    auto server = pellora::test_support::MisbehavingIppServer::start(made->cups->socket_path());
    if (!server) std::abort();
    made->misbehaving = std::move(*server);
    return made;
  }();
  return *s;
}

void QueueCheck(benchmark::State& state, const char* queue, pellora::printer::LpLayout expected) {
  setup();
  pellora::protocol::AppSettings settings;
  settings.printerName = queue;
  for (auto _ : state) {
    if (pellora::printer::queue_layout(queue, settings) != expected) {
      state.SkipWithError("the queue check answered otherwise");
      break;
    }
  }
}

// The check of the raw queue asked through a server that answers it as `how` says.
void MisbehavingCheck(benchmark::State& state, pellora::test_support::Misbehaviour how) {
  auto& s = setup();
  const std::string scheduler = s.cups->socket_path().string();
  ::setenv("CUPS_SERVER", s.misbehaving->address().c_str(), 1);
  s.misbehaving->misbehave(how);
  pellora::protocol::AppSettings settings;
  settings.printerName = "Office";
  for (auto _ : state) {
    if (pellora::printer::queue_layout("Office", settings) != pellora::printer::LpLayout::Written) {
      state.SkipWithError("the queue check answered otherwise");
      break;
    }
  }
  s.misbehaving->misbehave(pellora::test_support::Misbehaviour::None);
  ::setenv("CUPS_SERVER", scheduler.c_str(), 1);
}

void BareLp(benchmark::State& state) {
  auto& s = setup();
  const std::string path = s.label.string();
  const char* argv[] = {"/usr/bin/lp",       "-d", "Office",     "-o",   "media=Custom.2x1in", "-o",
                        "fit-to-page=false", "--", path.c_str(), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("lp did not start");
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("lp failed");
  }
}

using pellora::printer::LpLayout;

}  // namespace

BENCHMARK(BareLp)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
// A raw queue: one IPP request, no sizes in the answer.
BENCHMARK_CAPTURE(QueueCheck, raw, "Office", LpLayout::Written)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();
// Driver queues: the request, then the PPD as far as its margins.
BENCHMARK_CAPTURE(QueueCheck, zebra_sample, "Zebra", LpLayout::Written)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(QueueCheck, dymo_lw450, "DYMO_450", LpLayout::Written)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(QueueCheck, brother_ql, "Brother_QL", LpLayout::Unscaled)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();
using pellora::test_support::Misbehaviour;
BENCHMARK_CAPTURE(MisbehavingCheck, sane_through_the_server, Misbehaviour::None)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(MisbehavingCheck, redirect_to_itself, Misbehaviour::RedirectToItself)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(MisbehavingCheck, one_byte_every_50_ms, Misbehaviour::Trickle)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(MisbehavingCheck, gigabyte, Misbehaviour::Gigabyte)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(MisbehavingCheck, endless_chunks, Misbehaviour::EndlessChunks)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(MisbehavingCheck, nested_collections, Misbehaviour::NestedCollections)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(MisbehavingCheck, password, Misbehaviour::Password)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_MAIN();
