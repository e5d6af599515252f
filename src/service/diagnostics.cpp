
/*
 * Builds a JSON summary of the settings and the latest jobs, writes it to a time-stamped file in
 * the store's data directory and returns that file's path as text. Data goes from the store
 * through a fixed list of job members into an ordered JSON object and then to disk. Failing to
 * open or read the store, or to write the file, ends the export with that failure's text.
 */
#include <chrono>
#include <exception>

#include "db/store.hpp"
#include "platform/build_version.hpp"
#include "platform/clock.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_text.hpp"
#include "platform/whole_file.hpp"
#include "protocol/json_io.hpp"
#include "service/service.hpp"

namespace pellora::service {
namespace {

// The members of a job record that support may see, in the report's (byte) order.
constexpr std::string_view kSharedJobMembers[] = {"code",           "error",  "jobId",
                                                  "spoolReference", "status", "updatedAt"};

}  // namespace

// Support sees the version, the label geometry and what happened to recent jobs; nothing the
// seller might not want to send (printer names, logo, calibration, payloads) goes in.
std::expected<std::string, std::string> export_diagnostics() {
  auto store = db::Database::open();
  if (!store) return std::unexpected(store.error().display());
  auto settings = store->load_settings();
  if (!settings) return std::unexpected(settings.error().display());
  auto jobs = store->recent_jobs(50);
  if (!jobs) return std::unexpected(jobs.error().display());

  auto job_list = nlohmann::ordered_json::array();
  for (const auto& job : *jobs) {
    // Copying by listed name means that a member later added to the job's form stays out of the
    // report until it is listed too. Each listed name must exist in the form, since at() throws
    // otherwise.
    const nlohmann::json form = protocol::setup_value(job);
    auto entry = nlohmann::ordered_json::object();
    for (std::string_view member : kSharedJobMembers) {
      const std::string name(member);
      entry[name] = form.at(name);
    }
    job_list.push_back(std::move(entry));
  }
  // ordered_json keeps insertion order, so the order here is the order in the file. The paper size
  // is widened from float to double and shows the float's rounding: 40 mm is written as
  // 1.574803113937378.
  nlohmann::ordered_json report{
      {"appVersion", std::string(platform::build_version())},
      {"dpi", settings->dpi},
      {"exportedAt", platform::now_rfc3339()},
      {"jobs", std::move(job_list)},
      {"paper", nlohmann::ordered_json::array({static_cast<double>(settings->paperWidthIn),
                                               static_cast<double>(settings->paperHeightIn)})},
      {"platform", platform::current_os() == platform::Os::MacOS ? "macos" : "linux"},
      {"printerConfigured", settings->printerName.has_value()},
  };
  // The name resolves to one second, so two exports within the same second share a path.
  const auto file_name = "diagnostics-" +
                         platform::format_utc(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S") +
                         ".json";
  const auto path = store->data_dir() / file_name;

  std::string text;
  try {
    text = protocol::to_pretty_json(report);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (auto written = platform::write_whole_file(path, text, platform::OnWriteFailure::Keep,
                                                platform::FileAccess::Owner);
      !written) {
    return std::unexpected(platform::os_error_text(written.error()));
  }
  return platform::decode_utf8_lossy(path.string());
}

}  // namespace pellora::service
