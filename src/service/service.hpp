#pragma once
// The request service: every operation behind a request from the extension or the window.

#include <expected>
#include <string>

#include "protocol/messages.hpp"

namespace pellora::service {

// Exactly one answer for every request; never fails in any other way.
protocol::NativeResponse handle_native_request(const protocol::NativeRequest& request);

// Desktop operations (the setup window's commands).
std::expected<protocol::AppStatePayload, std::string> app_state();
std::expected<protocol::AppStatePayload, std::string> save_app_settings(
    protocol::AppSettings settings);
std::expected<std::string, std::string> print_test_label();
protocol::NativeResponse print_manual_label(std::string code, std::string request_id);

// Writes diagnostics-<UTC time>.json into the data folder and gives its path.
std::expected<std::string, std::string> export_diagnostics();

}  // namespace pellora::service
