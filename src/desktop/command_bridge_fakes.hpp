/*
 * Lets a test drive the bridge step by step and look at both ends of a call.
 * `FakeService::operations()` supplies callbacks that log their arguments and return preset
 * results, `HeldTasks::spawn()` queues the work the bridge hands off, and `Recorder::reply()`
 * gathers what comes back. The callbacks, spawner and sink capture plain `this` pointers, so these
 * objects must stay in place and alive while the bridge or a queued task can still call them. Only
 * `Recorder` takes a lock; a test that runs a task on another thread has to join it before reading
 * the other fakes.
 */
#pragma once
// Stand-ins for the bridge's own tests: the service operations recording what reached them,
// a pool that holds its tasks until the test runs them, and a collector of answers.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/command_bridge.hpp"
#include "protocol/json_io.hpp"

namespace pellora::desktop::fakes {

using nlohmann::json;

struct Answer {
  bool ok = false;
  std::string json;
};

// Collects what a call answered, and how often.
struct Recorder {
  std::mutex mutex;
  std::vector<Answer> answers;

  Reply reply() {
    return Reply([this](bool ok, std::string text) {
      // A task may answer from a different thread than the one reading `answers`.
      std::lock_guard lock(mutex);
      answers.push_back({ok, std::move(text)});
    });
  }
  // Empty both for no answer and for two or more, so a value here proves the call was answered
  // exactly once.
  std::optional<Answer> only() {
    std::lock_guard lock(mutex);
    if (answers.size() != 1) return std::nullopt;
    return answers.front();
  }
};

inline protocol::AppStatePayload sample_state() {
  protocol::AppStatePayload state;
  state.settings.printerName = "Office";
  state.printers.push_back({"Office", "Office Laser", true});
  return state;
}

// Stand-ins for the service that remember what reached them.
struct FakeService {
  // Operation names in call order. Manual prints and previews are not logged here; they appear in
  // `manual` and `previews`.
  std::vector<std::string> calls;
  std::optional<protocol::AppSettings> saved;
  std::vector<std::pair<std::string, std::string>> manual;
  // The callbacks read the result members when they are called, so a test may change one even
  // after the bridge has been built.
  std::expected<std::string, std::string> test_result = "lp-7";
  std::expected<std::string, std::string> export_result = "/data/diagnostics-x.json";
  std::expected<protocol::AppStatePayload, std::string> state = sample_state();
  protocol::NativeResponse manual_response =
      protocol::NativeResponse::success("job-1", "submitted", "lp-9");
  bool manual_throws = false;
  std::vector<std::pair<protocol::AppSettings, std::string>> previews;
  std::expected<std::vector<std::uint8_t>, std::string> preview_result =
      std::vector<std::uint8_t>{'f', 'o', 'o'};
  std::vector<std::string> jobs_seen;
  std::expected<service::RecentJobsUpdate, std::string> jobs_result =
      service::RecentJobsUpdate{"1.7", std::nullopt};
  std::vector<std::pair<std::optional<std::string>, std::optional<protocol::PaperQuery>>>
      status_asked;
  // Also the source of the tray check's status: `printer_watch` dereferences it, so it must hold a
  // value, not an error, when that runs.
  std::expected<protocol::PrinterStatus, std::string> status_result =
      protocol::PrinterStatus{"Office", "stopped", true, {"paused"}, "", 12, std::nullopt};
  std::expected<protocol::CancelledLabels, std::string> cancel_result =
      protocol::CancelledLabels{3};
  std::vector<std::string> printed_again;
  protocol::NativeResponse again_response =
      protocol::NativeResponse::success("S1:F24:reprint:1", "submitted", "lp-10");

  Operations operations() {
    // Designated initialisers must follow the order in which `Operations` declares its members.
    return Operations{
        .app_state =
            [this] {
              calls.push_back("app_state");
              return state;
            },
        .save_app_settings =
            [this](protocol::AppSettings settings) {
              calls.push_back("save_app_settings");
              saved = settings;
              // The preset state comes back unchanged; the settings just passed in show up only in
              // `saved`.
              return state;
            },
        .print_test_label =
            [this] {
              calls.push_back("print_test_label");
              return test_result;
            },
        .export_diagnostics =
            [this] {
              calls.push_back("export_diagnostics");
              return export_result;
            },
        .print_manual_label =
            [this](std::string code, std::string request_id) {
              // Thrown before anything is recorded, so `manual` stays empty for a call that fails
              // this way.
              if (manual_throws) throw std::runtime_error("printer thread\nfell over");
              manual.emplace_back(code, request_id);
              return manual_response;
            },
        .preview_label =
            [this](protocol::AppSettings settings, std::string code) {
              previews.emplace_back(std::move(settings), std::move(code));
              return preview_result;
            },
        .recent_jobs =
            [this](std::string seen) {
              calls.push_back("recent_jobs");
              jobs_seen.push_back(std::move(seen));
              return jobs_result;
            },
        .printer_status =
            [this](std::optional<std::string> printer, std::optional<protocol::PaperQuery> paper) {
              calls.push_back("printer_status");
              status_asked.emplace_back(std::move(printer), paper);
              return status_result;
            },
        .cancel_waiting =
            [this] {
              calls.push_back("cancel_waiting");
              return cancel_result;
            },
        .print_again =
            [this](std::string job_id) {
              calls.push_back("print_again");
              printed_again.push_back(std::move(job_id));
              return again_response;
            },
        .printer_watch = [this]() -> std::expected<service::PrinterWatch, std::string> {
          calls.push_back("printer_watch");
          return service::PrinterWatch{*status_result, 3, std::chrono::seconds(41), "Office"};
        },
    };
  }
};

// Holds spawned tasks until the test runs them, so "later, on another thread" is visible.
struct HeldTasks {
  // Running a task does not remove it, so the size counts everything spawned so far and the newest
  // task is at the back.
  std::vector<std::function<void()>> tasks;
  Spawn spawn() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
};

// Rejections travel as JSON strings, so expected error texts need the same quoting and escaping:
// abc becomes "abc" with its quotes.
inline std::string json_text(std::string_view text) { return json(std::string(text)).dump(); }

}  // namespace pellora::desktop::fakes
