// One print_random_label request through the whole host (start, store, lock, render, lp)
// against a bare "/usr/bin/lp" of the same label file, both to the same private scheduler.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "cups_fixture.hpp"
#include "host_process.hpp"
#include "label/label.hpp"
#include "print_frame.hpp"
#include "protocol/messages.hpp"

// Compares the wall time of a full host run with that of a directly spawned lp. Both benchmarks
// draw on one Setup, built by whichever runs first, which holds the scheduler, the host's home
// folder with its saved profile, and the rendered label. The host gets the scheduler's socket
// through its own environment map, while lp inherits it from this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Setup {
  std::unique_ptr<pellora::test_support::CupsServer> cups;
  pellora::test::TempDir home{"pellora-bench-print"};
  fs::path label;
};

Setup& setup() {
  // The static initialiser runs once per process, and the object is never deleted, so the returned
  // reference holds for every later benchmark.
  static Setup* s = [] {
    auto* made = new Setup;
    auto cups = pellora::test_support::CupsServer::start();
    if (!cups) std::abort();
    made->cups = std::move(*cups);
    pellora::protocol::AppSettings settings;
    settings.printerName = "Office";
    auto label = pellora::label::render_label("F24", settings, made->home.path());
    if (!label) std::abort();
    made->label = *label;
    // The profile the host will load.
    const std::string input = pellora::test::frame(nlohmann::json{
        {"type", "save_setup"},
        {"version", 1},
        {"settings",
         {{"printerName", "Office"},
          {"paperWidthIn", 2.0},
          {"paperHeightIn", 1.0},
          {"dpi", 203},
          {"offsetXMm", 0},
          {"offsetYMm", 0},
          {"scalePercent", 100},
          {"paused", false},
          {"prefixes", {"F"}}}}}.dump());
    pellora::test::HostOptions o;
    o.args = {"--native-host"};
    o.env = pellora::test::host_environment(made->home.path());
    o.env["CUPS_SERVER"] = made->cups->socket_path().string();
    o.input = input;
    pellora::test::run_host(o);
    return made;
  }();
  return *s;
}

void HostPrint(benchmark::State& state) {
  auto& s = setup();
  pellora::test::HostOptions o;
  o.args = {"--native-host"};
  o.env = pellora::test::host_environment(s.home.path());
  o.env["CUPS_SERVER"] = s.cups->socket_path().string();
  static long n = 0;  // every run of the loop needs job ids never used before
  for (auto _ : state) {
    // Google Benchmark may call this function several times while it settles the iteration count.
    // The static counter carries on across those calls, where a local one would start again at
    // bench0 and the host would meet a job it had already printed.
    const std::string show = "bench" + std::to_string(n++);
    o.input = pellora::bench::print_frame(show);
    auto result = pellora::test::run_host(o);
    if (result.output.find("\"submitted\"") == std::string::npos) {
      // Drops the first four bytes of the output. Output shorter than that is kept whole, because
      // substr throws when its start lies past the end.
      state.SkipWithError(
          (result.output.substr(result.output.size() < 4 ? 0 : 4) + result.errors).c_str());
      break;
    }
  }
}

void BareLp(benchmark::State& state) {
  auto& s = setup();
  ::setenv("CUPS_SERVER", s.cups->socket_path().c_str(), 1);
  const std::string path = s.label.string();
  // The array borrows path's buffer, so path must outlive the loop. The null entry ends the list
  // for posix_spawn.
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
    // Waiting here puts lp's whole run inside the timed iteration and reaps the child.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("lp failed");
  }
}

}  // namespace

// Real time is needed because the work happens in child processes, which this process's CPU time
// leaves out.
BENCHMARK(BareLp)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(HostPrint)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK_MAIN();
