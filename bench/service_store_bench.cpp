// Request latency against the size of the job history: an empty store and one holding a
// million jobs must answer alike (the look-ups are by key or by index, never a scan).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "db/store.hpp"
#include "main/linked_print_port.hpp"
#include "service/service.hpp"

namespace {

namespace fs = std::filesystem;
using pellora::db::Database;

// One home folder per history size, filled once per process.
const fs::path& home_with_jobs(std::int64_t jobs) {
  static std::map<std::int64_t, fs::path> homes;
  auto found = homes.find(jobs);
  if (found != homes.end()) return found->second;
  char tmpl[] = "/tmp/pellora-bench-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  const fs::path data = home / ".local/share/pellora";
  auto db = Database::open_in(data);
  if (!db) std::abort();
  pellora::protocol::AppSettings settings;
  settings.printerName = "Office";
  if (!db->save_settings(settings)) std::abort();
  sqlite3* raw = nullptr;
  sqlite3_open((data / "pellora.sqlite3").c_str(), &raw);
  // Rows shaped like real ones: ids, a payload of the usual size, times in increasing order.
  const std::string fill =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(jobs) +
      ") INSERT INTO print_jobs SELECT 'show-' || (i / 500) || ':F' || i, "
      "'show-' || (i / 500) || ':F' || i, 'F' || i, "
      "'{\"jobId\":\"show-' || (i / 500) || ':F' || i || '\",\"showId\":\"show\","
      "\"listingId\":\"listing-' || i || '\",\"groupPrefix\":\"F\",\"sequence\":\"' || i || "
      "'\",\"code\":\"F' || i || '\",\"detectedAt\":\"2025-03-01T18:04:05.123Z\"}', "
      "'submitted', strftime('%Y-%m-%dT%H:%M:%f', 1700000000 + i, 'unixepoch') || '+00:00', "
      "strftime('%Y-%m-%dT%H:%M:%f', 1700000000 + i, 'unixepoch') || '+00:00', NULL, "
      "'request id is Office-' || i || ' (1 file(s))' FROM n;"
      "COMMIT;";
  if (jobs > 0 && sqlite3_exec(raw, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  return homes.emplace(jobs, home).first->second;
}

void GetStatus(benchmark::State& state) {
  ::setenv("HOME", home_with_jobs(state.range(0)).c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  const pellora::protocol::NativeRequest request{1, pellora::protocol::GetStatus{}};
  pellora::main::LinkedPrintPort port;
  for (auto _ : state) {
    auto response = pellora::service::handle_native_request(request, port);
    if (!response.ok) state.SkipWithError("get_status failed");
    benchmark::DoNotOptimize(response);
  }
}

// A new job's registration, as every print makes it: open, look up, insert, close.
void RegisterJob(benchmark::State& state) {
  const fs::path data = home_with_jobs(state.range(0)) / ".local/share/pellora";
  static std::atomic<long> counter = 0;
  for (auto _ : state) {
    auto db = Database::open_in(data);
    const std::string id = "bench-" + std::to_string(counter++);
    auto outcome = db->register_job({id + ":A1", id, "L1", "A", "1", "A1", "t"});
    if (!outcome) state.SkipWithError(outcome.error().display().c_str());
  }
}

// A job sent again: the look-up finds the row and nothing is written.
void RegisterDuplicate(benchmark::State& state) {
  const fs::path data = home_with_jobs(state.range(0)) / ".local/share/pellora";
  {
    auto db = Database::open_in(data);
    (void)db->register_job({"dup:A1", "dup", "L1", "A", "1", "A1", "t"});
    (void)db->update_job("dup:A1", "submitted", std::nullopt, "ref");
  }
  for (auto _ : state) {
    auto db = Database::open_in(data);
    auto outcome = db->register_job({"dup:A1", "dup", "L1", "A", "1", "A1", "t"});
    if (!outcome) state.SkipWithError(outcome.error().display().c_str());
  }
}

}  // namespace

BENCHMARK(GetStatus)->Arg(0)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(RegisterJob)->Arg(0)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(RegisterDuplicate)->Arg(0)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
