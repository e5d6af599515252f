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

#include "platform/base64.hpp"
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

// PNG bytes as the data URL an image element of the page shows as it is.
std::string png_data_url(std::span<const std::uint8_t> bytes) {
  return "data:image/png;base64," + platform::encode_base64(bytes);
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
  auto logo = std::make_shared<service::WindowLogo>();
  const auto shown = [&port, logo](std::expected<protocol::AppStatePayload, std::string> state)
      -> std::expected<protocol::WindowState, std::string> {
    if (!state) return std::unexpected(std::move(state.error()));
    return logo->shown(std::move(*state), port);
  };
  return Operations{
      .app_state = [shown, &port] { return shown(service::app_state(port)); },
      .save_app_settings =
          [shown, &port](protocol::AppSettings settings) {
            return shown(service::save_app_settings(std::move(settings), port));
          },
      .print_test_label = [&port] { return service::print_test_label(port); },
      .export_diagnostics = [] { return service::export_diagnostics(); },
      .print_manual_label =
          [&port](std::string code, std::string request_id) {
            return service::print_manual_label(std::move(code), std::move(request_id), port);
          },
      .preview_label =
          [&port](protocol::AppSettings settings, std::string code) {
            return service::preview_label(std::move(settings), std::move(code), port);
          },
      .recent_jobs = [watch = std::make_shared<service::JobsWatch>()](
                         std::string seen) { return watch->recent_jobs_since(seen); },
      .page_process_ended = [logo] { logo->withhold_last_shown(); },
  };
}

CommandBridge::CommandBridge(Operations operations, Spawn spawn)
    : operations_(std::move(operations)), spawn_(std::move(spawn)) {}

bool CommandBridge::handle(std::string_view name, const nlohmann::json& args,
                           const Reply& reply) const {
  const auto encode_state = [](const protocol::WindowState& state) {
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
      answer(reply, operations_.recent_jobs(std::move(*seen)),
             [](const service::RecentJobsUpdate& update) { return protocol::to_json(update); });
    });
    return true;
  }
  return false;
}

void CommandBridge::page_process_ended() const {
  if (operations_.page_process_ended) operations_.page_process_ended();
}

void CommandBridge::call(std::string_view name, std::string_view args_json,
                         const Reply& reply) const {
  // Arguments that do not parse are taken as none, so each command names its first missing key.
  nlohmann::json args = protocol::parse_value(args_json).value_or(nullptr);
  if (!handle(name, args, reply)) reply.reject(fmt::format("Command {} not found", name));
}

}  // namespace pellora::desktop
