#include "desktop/command_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "protocol/json_io.hpp"
#include "service/service.hpp"

namespace pellora::desktop {

namespace {

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return argument_error(command, key,
                        fmt::format("command {} missing required key {}", command, key));
}

// The argument `key` as a string, or the rejection text.
std::expected<std::string, std::string> string_argument(std::string_view command,
                                                        const nlohmann::json& args,
                                                        std::string_view key) {
  if (!args.is_object()) return std::unexpected(missing_key(command, key));
  auto found = args.find(key);
  if (found == args.end()) return std::unexpected(missing_key(command, key));
  if (!found->is_string()) {
    // Worded as the message model's reader words a key of the wrong type.
    return std::unexpected(
        argument_error(command, key, fmt::format("key \"{}\" must be a string", key)));
  }
  return found->get<std::string>();
}

std::expected<protocol::AppSettings, std::string> settings_argument(std::string_view command,
                                                                    const nlohmann::json& args) {
  constexpr std::string_view key = "settings";
  if (!args.is_object()) return std::unexpected(missing_key(command, key));
  auto found = args.find(key);
  if (found == args.end()) return std::unexpected(missing_key(command, key));
  auto settings = protocol::settings_from_value(*found);
  if (!settings) return std::unexpected(argument_error(command, key, settings.error()));
  return std::move(*settings);
}

// An optional string argument: absent or null gives the empty text.
std::expected<std::string, std::string> optional_string_argument(std::string_view command,
                                                                 const nlohmann::json& args,
                                                                 std::string_view key) {
  if (!args.is_object()) return std::string();
  auto found = args.find(key);
  if (found == args.end() || found->is_null()) return std::string();
  return string_argument(command, args, key);
}

// The printer asked about: absent or null is the saved profile's (none here), a text is the
// form's choice (an empty one is no choice at all, which the service refuses).
std::expected<std::optional<std::string>, std::string> printer_argument(
    std::string_view command, const nlohmann::json& args) {
  constexpr std::string_view key = "printerName";
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(key);
  if (found == args.end() || found->is_null()) return std::nullopt;
  auto printer = string_argument(command, args, key);
  if (!printer) return std::unexpected(printer.error());
  return std::optional<std::string>(std::move(*printer));
}

// The label whose fit is asked about: all three of its keys, or none of them.
std::expected<std::optional<protocol::PaperQuery>, std::string> paper_argument(
    std::string_view command, const nlohmann::json& args) {
  constexpr std::string_view keys[] = {"paperWidthIn", "paperHeightIn", "dpi"};
  if (!args.is_object() ||
      std::ranges::none_of(keys, [&](std::string_view key) { return args.contains(key); })) {
    return std::nullopt;
  }
  for (std::string_view key : keys) {
    if (!args.contains(key)) return std::unexpected(missing_key(command, key));
  }
  protocol::PaperQuery paper;
  for (auto [key, member] : {std::pair{keys[0], &protocol::PaperQuery::paperWidthIn},
                             std::pair{keys[1], &protocol::PaperQuery::paperHeightIn}}) {
    const nlohmann::json& value = args.at(key);
    if (!value.is_number()) {
      return std::unexpected(
          argument_error(command, key, fmt::format("key \"{}\" must be a number", key)));
    }
    paper.*member = value.get<float>();
  }
  const nlohmann::json& dpi = args.at(keys[2]);
  if (!dpi.is_number_integer() || dpi.get<std::int64_t>() < 0 ||
      dpi.get<std::int64_t>() > std::int64_t{UINT32_MAX}) {
    return std::unexpected(argument_error(command, keys[2], "key \"dpi\" must be a whole number"));
  }
  paper.dpi = dpi.get<std::uint32_t>();
  return std::optional<protocol::PaperQuery>(paper);
}

// PNG bytes as the data URL an image element of the page shows as it is.
std::string png_data_url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view prefix = "data:image/png;base64,";
  std::string url;
  url.reserve(prefix.size() + (bytes.size() + 2) / 3 * 4);
  url += prefix;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) url += kAlphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    url += kAlphabet[(v >> 18) & 63];
    url += kAlphabet[(v >> 12) & 63];
    url += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    url += '=';
  }
  return url;
}

template <typename Value, typename Encode>
void answer(const Reply& reply, const std::expected<Value, std::string>& result, Encode encode) {
  if (result) {
    reply.resolve_json(encode(*result));
  } else {
    reply.reject(result.error());
  }
}

// Runs one command body. The service answers with values, never exceptions, but a fault in
// it (a library that throws) must still become this call's one answer instead of escaping
// into the event loop or a pool thread.
template <typename Body>
void guarded(std::string_view command, const Reply& reply, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::string why = e.what();
    std::replace(why.begin(), why.end(), '\n', ' ');  // the page shows one line
    reply.reject(fmt::format("command {} failed unexpectedly: {}", command, why));
  } catch (...) {
    reply.reject(fmt::format("command {} failed unexpectedly", command));
  }
}

}  // namespace

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (done.exchange(true)) return;
    try {
      sink(false, protocol::to_json("the command ended without an answer"));
    } catch (...) {
      // Nothing is left to tell: the page side is already gone.
    }
  }

  void deliver(bool ok, std::string json) {
    if (!done.exchange(true)) sink(ok, std::move(json));
  }

  Sink sink;
  std::atomic<bool> done{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Reply::resolve_json(std::string json) const { state_->deliver(true, std::move(json)); }

void Reply::reject(std::string_view text) const { state_->deliver(false, protocol::to_json(text)); }

bool Reply::answered() const { return state_->done.load(); }

Operations service_operations(service::PrintPort& port) {
  // One watch for the window's life: it keeps the store connection the job list checks, what
  // the print system said of our labels, and what a P21 answered the window's own prints.
  auto watch = std::make_shared<service::JobsWatch>(port);
  return Operations{
      .app_state = [watch] { return service::app_state(watch->printing_port()); },
      .save_app_settings =
          [watch](protocol::AppSettings settings) {
            return service::save_app_settings(std::move(settings), watch->printing_port());
          },
      .print_test_label = [watch] { return service::print_test_label(watch->printing_port()); },
      .export_diagnostics = [] { return service::export_diagnostics(); },
      .print_manual_label =
          [watch](std::string code, std::string request_id) {
            return service::print_manual_label(std::move(code), std::move(request_id),
                                               watch->printing_port());
          },
      .preview_label =
          [watch](protocol::AppSettings settings, std::string code) {
            return service::preview_label(std::move(settings), std::move(code),
                                          watch->printing_port());
          },
      .recent_jobs = [watch](std::string seen) { return watch->recent_jobs_since(seen); },
      .printer_status =
          [watch](std::optional<std::string> printer, std::optional<protocol::PaperQuery> paper) {
            return watch->printer_status(std::move(printer), paper);
          },
      .cancel_waiting = [watch] { return watch->cancel_waiting(); },
      .print_again =
          [watch](std::string job_id) {
            return service::print_again(std::move(job_id), watch->printing_port());
          },
      .printer_watch = [watch] { return watch->printer_watch(); },
  };
}

CommandBridge::CommandBridge(Operations operations, Spawn spawn, Spawn status_spawn)
    : operations_(std::move(operations)),
      spawn_(std::move(spawn)),
      status_spawn_(status_spawn ? std::move(status_spawn) : spawn_) {}

std::expected<service::PrinterWatch, std::string> CommandBridge::printer_watch() const {
  try {
    return operations_.printer_watch();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the printer check failed unexpectedly: {}", e.what()));
  }
}

bool CommandBridge::handle(std::string_view name, const nlohmann::json& args,
                           const Reply& reply) const {
  const auto encode_state = [](const protocol::AppStatePayload& state) {
    return protocol::to_json(state);
  };
  // Paths and printer names may hold bytes that are not UTF-8; they are replaced rather than
  // allowed to break a reply.
  const auto encode_text = [](const std::string& text) { return protocol::to_json(text); };

  if (name == "get_app_state") {
    guarded(name, reply, [&] { answer(reply, operations_.app_state(), encode_state); });
    return true;
  }
  if (name == "save_settings") {
    guarded(name, reply, [&] {
      auto settings = settings_argument(name, args);
      if (!settings) return reply.reject(settings.error());
      answer(reply, operations_.save_app_settings(std::move(*settings)), encode_state);
    });
    return true;
  }
  if (name == "print_test_label") {
    guarded(name, reply, [&] { answer(reply, operations_.print_test_label(), encode_text); });
    return true;
  }
  if (name == "export_diagnostics") {
    guarded(name, reply, [&] { answer(reply, operations_.export_diagnostics(), encode_text); });
    return true;
  }
  if (name == "print_manual_label") {
    guarded(name, reply, [&] {
      // The code is read first, so a call missing both keys names the code.
      auto code = string_argument(name, args, "code");
      if (!code) return reply.reject(code.error());
      auto request_id = string_argument(name, args, "requestId");
      if (!request_id) return reply.reject(request_id.error());
      // A print may wait on the operations lock and on the printer for seconds: it runs on
      // a pool thread so the window and the other commands stay responsive meanwhile.
      spawn_([print = operations_.print_manual_label, code = std::move(*code),
              request_id = std::move(*request_id), reply]() mutable {
        guarded("print_manual_label", reply, [&] {
          reply.resolve_json(protocol::to_json(print(std::move(code), std::move(request_id))));
        });
      });
    });
    return true;
  }
  if (name == "preview_label") {
    guarded(name, reply, [&] {
      auto settings = settings_argument(name, args);
      if (!settings) return reply.reject(settings.error());
      auto code = string_argument(name, args, "code");
      if (!code) return reply.reject(code.error());
      // Rendering takes milliseconds, more with an SVG logo: off the window's thread, so typing
      // into the fields never stalls on it.
      spawn_([preview = operations_.preview_label, settings = std::move(*settings),
              code = std::move(*code), reply]() mutable {
        guarded("preview_label", reply, [&] {
          answer(reply, preview(std::move(settings), std::move(code)),
                 [](const std::vector<std::uint8_t>& png) {
                   return protocol::to_json(png_data_url(png));
                 });
        });
      });
    });
    return true;
  }
  if (name == "recent_jobs") {
    guarded(name, reply, [&] {
      auto seen = optional_string_argument(name, args, "since");
      if (!seen) return reply.reject(seen.error());
      // While one of our labels is not final the print system is asked about it, which may
      // take until its deadline: never on the window's thread.
      status_spawn_([jobs = operations_.recent_jobs, seen = std::move(*seen), reply]() mutable {
        guarded("recent_jobs", reply, [&] {
          answer(reply, jobs(std::move(seen)),
                 [](const service::RecentJobsUpdate& update) { return protocol::to_json(update); });
        });
      });
    });
    return true;
  }
  if (name == "printer_status") {
    guarded(name, reply, [&] {
      auto printer = printer_argument(name, args);
      if (!printer) return reply.reject(printer.error());
      auto paper = paper_argument(name, args);
      if (!paper) return reply.reject(paper.error());
      status_spawn_([status = operations_.printer_status, printer = std::move(*printer),
                     paper = *paper, reply]() mutable {
        guarded("printer_status", reply, [&] {
          answer(reply, status(std::move(printer), paper),
                 [](const protocol::PrinterStatus& s) { return protocol::to_json(s); });
        });
      });
    });
    return true;
  }
  if (name == "cancel_waiting") {
    guarded(name, reply, [&] {
      spawn_([cancel = operations_.cancel_waiting, reply] {
        guarded("cancel_waiting", reply, [&] {
          answer(reply, cancel(),
                 [](const protocol::CancelledLabels& c) { return protocol::to_json(c); });
        });
      });
    });
    return true;
  }
  if (name == "print_again") {
    guarded(name, reply, [&] {
      auto job_id = string_argument(name, args, "jobId");
      if (!job_id) return reply.reject(job_id.error());
      spawn_([print = operations_.print_again, job_id = std::move(*job_id), reply]() mutable {
        guarded("print_again", reply,
                [&] { reply.resolve_json(protocol::to_json(print(std::move(job_id)))); });
      });
    });
    return true;
  }
  return false;
}

void CommandBridge::call(std::string_view name, std::string_view args_json,
                         const Reply& reply) const {
  // Arguments that do not parse are taken as none, so each command names its first missing key.
  nlohmann::json args = protocol::parse_value(args_json).value_or(nullptr);
  if (!handle(name, args, reply)) reply.reject(fmt::format("Command {} not found", name));
}

}  // namespace pellora::desktop
