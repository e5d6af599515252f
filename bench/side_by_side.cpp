// The program against its floor, row by row, in one run on one machine: each round runs the
// program's case and its reference back to back, so a busy moment of a shared machine falls on
// both. Prints one table of medians and ratios.
//
//   side_by_side [ROUNDS]        (bench/side_by_side.sh builds it and runs it)
//
// PELLORA_BENCH_HOST and PELLORA_BENCH_RENDER name another build's pellora and render-label (a
// copy of an earlier build, its modules beside it), to put two versions through the same run.
//
// Rows:
//   print      print_random_label through a fresh host to a private CUPS queue
//              vs a bare "/usr/bin/lp" of the same PNG to the same queue
//   start      a fresh host answering one get_status vs a bare C++ host (libstdc++ + SQLite)
//   duplicate  a fresh host answering a job already printed vs a get_status in the same state
//   render     render-label in a fresh process (start, font lookup, PNG) vs fc-match Arial:bold
//              (a process that only loads the font configuration and answers one query)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cups_fixture.hpp"
#include "host_process.hpp"
#include "label/label.hpp"
#include "print_frame.hpp"
#include "protocol/messages.hpp"

namespace {

namespace fs = std::filesystem;
using pellora::test::HostOptions;
using pellora::test::HostResult;
using Clock = std::chrono::steady_clock;
using pellora::bench::print_frame;

std::string frame_of(const nlohmann::json& request) { return pellora::test::frame(request.dump()); }

// One timed run; a wrong answer ends the benchmark, so a broken program cannot win.
double timed(const HostOptions& options, const std::function<bool(const HostResult&)>& good,
             const char* what) {
  const auto start = Clock::now();
  const HostResult result = pellora::test::run_host(options);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!good(result)) {
    std::fprintf(stderr, "side_by_side: %s gave an unexpected answer (status %d)\n", what,
                 result.exit_status);
    for (const std::string& reply : pellora::test::split_frames(result.output)) {
      std::fprintf(stderr, "%s\n", reply.c_str());
    }
    std::fprintf(stderr, "%s\n", result.errors.c_str());
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Row {
  const char* name;
  const char* reference;
  double goal;  // the ratio we hold ourselves to; 0 when the row has an absolute goal
  std::vector<double> ours;
  std::vector<double> theirs;
};

bool replied(const HostResult& r, const char* text) {
  return r.exit_status == 0 && r.output.find(text) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;

  auto cups = pellora::test_support::CupsServer::start();
  if (!cups) {
    std::fprintf(stderr, "side_by_side: %s\n", cups.error().c_str());
    return 1;
  }
  pellora::test::TempDir work("pellora-side-by-side");
  const fs::path home = work.path() / "home";
  const fs::path bare_home = work.path() / "bare-home";
  fs::create_directories(home);
  fs::create_directories(bare_home);

  HostOptions host;
  if (const char* other = std::getenv("PELLORA_BENCH_HOST")) host.executable = other;
  host.args = {"--native-host"};
  host.env = pellora::test::host_environment(home);
  host.env["CUPS_SERVER"] = (*cups)->socket_path().string();

  // The profile, and one job printed so that the duplicate row finds it.
  const nlohmann::json settings = {
      {"printerName", "Office"}, {"paperWidthIn", 2.0}, {"paperHeightIn", 1.0}, {"dpi", 203},
      {"offsetXMm", 0},          {"offsetYMm", 0},      {"scalePercent", 100},  {"paused", false},
      {"prefixes", {"F"}}};
  {
    HostOptions setup = host;
    setup.input = frame_of({{"type", "save_setup"}, {"version", 1}, {"settings", settings}}) +
                  print_frame("printed");
    const HostResult done = pellora::test::run_host(setup);
    if (!replied(done, "\"submitted\"")) {
      for (const std::string& reply : pellora::test::split_frames(done.output)) {
        std::fprintf(stderr, "side_by_side: setup: %s\n", reply.c_str());
      }
      std::fprintf(stderr, "%s\n", done.errors.c_str());
      return 1;
    }
  }
  { std::ofstream(work.path() / "settings.json") << settings.dump(); }

  // The very PNG a print sends, for the bare lp.
  pellora::protocol::AppSettings label_settings;
  label_settings.printerName = "Office";
  auto label = pellora::label::render_label("F24", label_settings, work.path());
  if (!label) {
    std::fprintf(stderr, "side_by_side: %s\n", label.error().display().c_str());
    return 1;
  }

  const std::string status = frame_of({{"type", "get_status"}, {"version", 1}});
  HostOptions lp;
  lp.executable = "/usr/bin/lp";
  lp.args = {"-d", "Office",       "-o", "media=Custom.2x1in", "-o", "fit-to-page=false",
             "--", label->string()};
  lp.env = host.env;
  HostOptions bare = host;
  bare.executable = PELLORA_BARE_HOST;
  bare.env["HOME"] = bare_home.string();
  bare.input = status;
  HostOptions start = host;
  start.input = status;
  HostOptions duplicate = host;
  duplicate.input = print_frame("printed");
  HostOptions render;
  render.executable = PELLORA_RENDER_LABEL;
  if (const char* other = std::getenv("PELLORA_BENCH_RENDER")) render.executable = other;
  render.env = host.env;
  render.args = {"F24", (work.path() / "settings.json").string(),
                 (work.path() / "labels").string()};
  HostOptions fc_match;
  fc_match.executable = "/usr/bin/fc-match";
  fc_match.args = {"Arial:bold"};
  fc_match.env = host.env;

  auto ok = [](const HostResult& r) { return r.exit_status == 0; };
  auto ready = [](const HostResult& r) { return replied(r, "\"status\":\"ready\""); };
  Row rows[] = {
      {"print (fresh host -> CUPS)", "bare lp of the same PNG", 1.3, {}, {}},
      {"cold start + get_status", "bare C++ host", 1.25, {}, {}},
      {"duplicate job", "get_status, same state", 1.15, {}, {}},
      {"cold render-label", "fc-match Arial:bold", 0, {}, {}},
  };
  // A few unmeasured rounds first: caches, the scheduler's first jobs.
  for (int round = -3; round < rounds; ++round) {
    HostOptions print = host;
    print.input = print_frame("show" + std::to_string(round));
    const double print_ms = timed(
        print, [](const HostResult& r) { return replied(r, "\"submitted\""); }, "print");
    const double lp_ms = timed(lp, ok, "lp");
    const double start_ms = timed(start, ready, "get_status");
    const double bare_ms = timed(bare, ready, "bare host");
    const double duplicate_ms = timed(
        duplicate, [](const HostResult& r) { return replied(r, "\"duplicate\""); }, "duplicate");
    const double status_ms = timed(start, ready, "get_status");
    const double render_ms = timed(render, ok, "render-label");
    const double fc_ms = timed(fc_match, ok, "fc-match");
    if (round < 0) continue;
    rows[0].ours.push_back(print_ms);
    rows[0].theirs.push_back(lp_ms);
    rows[1].ours.push_back(start_ms);
    rows[1].theirs.push_back(bare_ms);
    rows[2].ours.push_back(duplicate_ms);
    rows[2].theirs.push_back(status_ms);
    rows[3].ours.push_back(render_ms);
    rows[3].theirs.push_back(fc_ms);
  }

  std::printf("%d alternating rounds, medians\n", rounds);
  std::printf("| %-27s | %9s | %-24s | %9s | %6s | %-9s |\n", "what", "Pellora", "reference", "ref",
              "ratio", "goal");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(29, '-').c_str(), std::string(11, '-').c_str(),
              std::string(26, '-').c_str(), std::string(11, '-').c_str(),
              std::string(8, '-').c_str(), std::string(11, '-').c_str());
  for (const Row& row : rows) {
    const double ours = median(row.ours);
    const double theirs = median(row.theirs);
    const std::string goal = row.goal > 0 ? "<= " + std::to_string(row.goal).substr(0, 4) + "x"
                                          : std::string("<= 15 ms");
    std::printf("| %-27s | %6.2f ms | %-24s | %6.2f ms | %5.2fx | %-9s |\n", row.name, ours,
                row.reference, theirs, ours / theirs, goal.c_str());
  }
  return 0;
}
