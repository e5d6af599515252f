#pragma once
// The request service: every operation behind a request from the extension or the window.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.hpp"
#include "protocol/messages.hpp"
#include "service/jobs_watch.hpp"
#include "service/print_port.hpp"

namespace pellora::service {

// Exactly one answer for every request; never fails in any other way.
protocol::NativeResponse handle_native_request(const protocol::NativeRequest& request,
                                               PrintPort& port);

// Desktop operations (the setup window's commands).
std::expected<protocol::AppStatePayload, std::string> app_state(PrintPort& port);
std::expected<protocol::AppStatePayload, std::string> save_app_settings(
    protocol::AppSettings settings, PrintPort& port);
std::expected<std::string, std::string> print_test_label(PrintPort& port);
protocol::NativeResponse print_manual_label(std::string code, std::string request_id,
                                            PrintPort& port);

// The label that printing `code` with these (unsaved) settings would put on the chosen
// printer, as PNG bytes. Refused with the same bare validation message a save would get;
// prints nothing, writes nothing to the store and leaves no file behind.
std::expected<std::vector<std::uint8_t>, std::string> preview_label(protocol::AppSettings settings,
                                                                    std::string code,
                                                                    PrintPort& port);

// Prints the recorded job `job_id` again as a reprint of it ("<source id>:reprint:<uuid>"), on
// the saved printer, through the one registered-print road: the store's rules on duplicates and
// reprints hold as for reprint_last.
protocol::NativeResponse print_again(std::string job_id, PrintPort& port);

// Writes diagnostics-<UTC time>.json into the data folder and gives its path.
std::expected<std::string, std::string> export_diagnostics();

}  // namespace pellora::service
