#pragma once
// One command of the setup window's bridge, called as the page calls it, for the tests that
// drive the bridge against a real scheduler.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/command_bridge.hpp"

namespace pellora::test_support {

// The answer, keys in the order the bridge wrote them (a rejection as {"rejected": text}), or
// null when none came within `wait` (a hang, reported as a failure).
inline nlohmann::ordered_json call_bridge(desktop::CommandBridge& bridge, std::string_view command,
                                          const nlohmann::ordered_json& args,
                                          std::chrono::seconds wait) {
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = answered->get_future();
  bridge.handle(command, nlohmann::json::parse(args.dump()),
                desktop::Reply([answered](bool ok, std::string text) {
                  answered->set_value({ok, std::move(text)});
                }));
  if (future.wait_for(wait) != std::future_status::ready) {
    ADD_FAILURE() << command << " gave no answer";
    return nullptr;
  }
  auto [ok, text] = future.get();
  auto value = nlohmann::ordered_json::parse(text);
  if (!ok) return nlohmann::ordered_json::object({{"rejected", value}});
  return value;
}

}  // namespace pellora::test_support
