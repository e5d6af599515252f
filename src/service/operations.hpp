#pragma once
// The dispatcher's own operations, shared by the desktop operations and the tests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.hpp"
#include "platform/file_lock.hpp"
#include "protocol/messages.hpp"
#include "service/print_port.hpp"

namespace pellora::service {

// As many jobs as the window's table shows.
inline constexpr std::int64_t kRecentJobs = 10;

// The cross-process lock over all writing work, held until the returned file is closed.
// Waits as long as another request holds it. The error is the operating system's text.
std::expected<platform::FileLock, std::string> lock_operations(
    const std::filesystem::path& directory);

// Trimmed, upper-cased, one letter A-Z each, sorted, without repeats; others dropped.
std::vector<std::string> normalize_prefixes(const std::vector<std::string>& prefixes);

// The job of a typed code, or one of the three fixed messages for the seller.
std::expected<protocol::RandomLabelJob, std::string> manual_job(std::string_view code,
                                                                std::string_view request_id);

// A fresh job id for printing the job recorded as source_job_id again.
std::string reprint_job_id(std::string_view source_job_id);

protocol::NativeResponse setup_response(PrintPort& port);
protocol::NativeResponse open_settings();

// Starts program with the single argument, in its own session, with standard input and
// output on /dev/null and standard error inherited, and returns once it has started running
// (or failed to). Nothing is left to reap.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::string& argument);

// Prints one job at most once: the only road by which a label reaches a printer. The caller
// holds the operations lock for the whole call.
protocol::NativeResponse print_registered_job(db::Database& store,
                                              const protocol::RandomLabelJob& job,
                                              const protocol::AppSettings& settings, bool automatic,
                                              PrintPort& port);

}  // namespace pellora::service
