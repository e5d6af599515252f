#pragma once
// The setup page's commands, mapped onto the request service. Plain C++ with no
// window or event loop: the Qt shell hands it each call and carries the reply back, so
// the mapping, its argument errors and its choice of thread are tested on their own.

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"
#include "service/service.hpp"

namespace pellora::desktop {

// The one answer to one page call. Copies share the call: the first resolve or reject is
// delivered and every later one is dropped, and a call whose last copy goes away
// unanswered (a worker that died, a task the pool dropped) is rejected rather than left
// pending for ever in the page.
class Reply {
 public:
  // ok true: `json` is the resolved value as JSON text. ok false: `json` is the rejection,
  // a JSON string. The sink may be called from any thread.
  using Sink = std::function<void(bool ok, std::string json)>;

  explicit Reply(Sink sink);

  void resolve_json(std::string json) const;
  void reject(std::string_view text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The desktop operations the commands call. The program binds them to the request service;
// the bridge's own tests bind them to recording stand-ins.
struct Operations {
  std::function<std::expected<protocol::AppStatePayload, std::string>()> app_state;
  std::function<std::expected<protocol::AppStatePayload, std::string>(protocol::AppSettings)>
      save_app_settings;
  std::function<std::expected<std::string, std::string>()> print_test_label;
  std::function<std::expected<std::string, std::string>()> export_diagnostics;
  std::function<protocol::NativeResponse(std::string code, std::string request_id)>
      print_manual_label;
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(protocol::AppSettings,
                                                                      std::string code)>
      preview_label;
  std::function<std::expected<service::RecentJobsUpdate, std::string>(std::string seen)>
      recent_jobs;
  // None: the saved profile's printer.
  std::function<std::expected<protocol::PrinterStatus, std::string>(
      std::optional<std::string> printer, std::optional<protocol::PaperQuery> paper)>
      printer_status;
  std::function<std::expected<protocol::CancelledLabels, std::string>()> cancel_waiting;
  std::function<protocol::NativeResponse(std::string job_id)> print_again;
  std::function<std::expected<service::PrinterWatch, std::string>()> printer_watch;
};

// The request service's operations, printing through `port`, which must outlive them. The job
// list check keeps one store connection open for as long as the returned operations live.
Operations service_operations(service::PrintPort& port);

// Hands a task to a thread meant for blocking work; the task runs to its end there.
using Spawn = std::function<void(std::function<void()> task)>;

class CommandBridge {
 public:
  // Prints, previews and cancels go to `spawn`; the status commands (printer_status,
  // recent_jobs) to `status_spawn` when given, so that they never wait behind prints that
  // wait on the operations lock.
  CommandBridge(Operations operations, Spawn spawn, Spawn status_spawn = nullptr);

  // One call from the page. Returns false, leaving `reply` untouched, for a name that is not
  // a command. Otherwise exactly one answer goes through `reply`: before this returns for the
  // quick commands, later from a pool thread for those that print, render or ask the print
  // system (print_manual_label, preview_label, print_again, cancel_waiting, printer_status,
  // recent_jobs).
  bool handle(std::string_view name, const nlohmann::json& args, const Reply& reply) const;

  // The tray's check of the saved printer and of our labels waiting (see JobsWatch). Blocks
  // for as long as the print system takes to answer (a few seconds at most): call it from a
  // worker thread, never the window's.
  std::expected<service::PrinterWatch, std::string> printer_watch() const;

  // What the shell does with a call whose arguments arrive as JSON text: an unknown name is
  // rejected with "Command NAME not found", and text that is not JSON counts as no
  // arguments at all.
  void call(std::string_view name, std::string_view args_json, const Reply& reply) const;

 private:
  Operations operations_;
  Spawn spawn_;
  Spawn status_spawn_;
};

}  // namespace pellora::desktop
