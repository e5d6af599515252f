#include "platform/uuid.hpp"
#include "protocol/json_io.hpp"
#include "service/operations.hpp"
#include "service/service.hpp"

namespace pellora::service {

std::expected<protocol::AppStatePayload, std::string> app_state(PrintPort& port) {
  auto store = db::Database::open();
  if (!store) return std::unexpected(store.error().display());
  auto settings = store->load_settings();
  if (!settings) return std::unexpected(settings.error().display());
  auto printers = port.list_printers();
  if (!printers) return std::unexpected(printers.error());
  auto jobs = store->recent_jobs(kRecentJobs);
  if (!jobs) return std::unexpected(jobs.error().display());
  return protocol::AppStatePayload{std::move(*settings), std::move(*printers), std::move(*jobs)};
}

std::expected<protocol::AppStatePayload, std::string> save_app_settings(
    protocol::AppSettings settings, PrintPort& port) {
  settings.prefixes = normalize_prefixes(settings.prefixes);
  if (auto valid = protocol::validate(settings); !valid) return std::unexpected(valid.error());
  auto store = db::Database::open();
  if (!store) return std::unexpected(store.error().display());
  auto lock = lock_operations(store->data_dir());
  if (!lock) return std::unexpected(lock.error());
  // The page never changes the pause or the prefixes; it sends back what it loaded when it
  // opened. The extension may have changed both since, so they stay as stored now, and so does
  // a logo the page was given only a stand-in for. A profile that can no longer be read has
  // nothing to keep, and the save replaces it whole.
  auto stored = store->load_settings();
  if (stored) {
    settings.paused = stored->paused;
    settings.prefixes = std::move(stored->prefixes);
  } else if (stored.error().kind != db::DbError::Kind::InvalidSettings) {
    return std::unexpected(stored.error().display());
  }
  if (is_stored_logo_stand_in(settings.logoData)) {
    settings.logoData = stored ? std::move(stored->logoData) : std::nullopt;
  }
  if (auto saved = store->save_settings(settings); !saved) {
    return std::unexpected(saved.error().display());
  }
  // Built under the lock, so the state shown is the one just saved, not a later writer's.
  return app_state(port);
}

std::expected<std::string, std::string> print_test_label(PrintPort& port) {
  protocol::NativeRequest request;
  request.body = protocol::PrintManualLabel{"A1", platform::Uuid::random_v4().hyphenated()};
  auto answer = handle_native_request(request, port);
  if (answer.ok) return answer.message.value_or("Submitted");
  return std::unexpected(answer.message.value_or("Printing failed"));
}

protocol::NativeResponse print_manual_label(std::string code, std::string request_id,
                                            PrintPort& port) {
  protocol::NativeRequest request;
  request.body = protocol::PrintManualLabel{std::move(code), std::move(request_id)};
  return handle_native_request(request, port);
}

std::expected<std::vector<std::uint8_t>, std::string> preview_label(protocol::AppSettings settings,
                                                                    std::string code,
                                                                    PrintPort& port) {
  // Checked exactly as a save checks, so the preview refuses what the save would refuse.
  settings.prefixes = normalize_prefixes(settings.prefixes);
  if (auto valid = protocol::validate(settings); !valid) return std::unexpected(valid.error());
  if (is_stored_logo_stand_in(settings.logoData)) {
    // The picture the page holds is only a copy: the label is drawn from the stored logo.
    auto store = db::Database::open();
    if (!store) return std::unexpected(store.error().display());
    auto stored = store->load_settings();
    if (!stored) return std::unexpected(stored.error().display());
    settings.logoData = std::move(stored->logoData);
  }
  return port.preview_label(code, settings);
}

protocol::NativeResponse print_again(std::string job_id, PrintPort& port) {
  using protocol::NativeResponse;
  namespace codes = protocol::codes;
  // As handle_native_request does for a print: the store, then the lock, then the profile.
  auto store = db::Database::open();
  if (!store)
    return NativeResponse::error(std::string(codes::kDatabaseError), store.error().display());
  auto lock = lock_operations(store->data_dir());
  if (!lock) return NativeResponse::error(std::string(codes::kHelperBusy), lock.error());
  auto settings = store->load_settings();
  if (!settings) {
    return NativeResponse::error(std::string(codes::kDatabaseError), settings.error().display());
  }
  auto recorded = store->find_job(job_id);
  if (!recorded) {
    return NativeResponse::error(std::string(codes::kDatabaseError), recorded.error().display());
  }
  if (!*recorded) {
    return NativeResponse::error(std::string(codes::kNoLastJob),
                                 std::string(protocol::messages::kNoLastJob));
  }
  auto job = protocol::read_job((*recorded)->payloadJson);
  if (!job) return NativeResponse::error(std::string(codes::kDatabaseError), job.error());
  // A row that reached no printer (failed, or left queued by a request that ended early) is
  // the same job started again, by the store's own road back to "queued": printed once more
  // as a reprint, the row would stay requeueable, and the extension's later send of that job
  // would print a second label. A row that reached lp (or may have) stays as it is, and its
  // label is printed again as a reprint of its own.
  const auto status = protocol::job_status_from_text((*recorded)->status);
  if (status == protocol::JobStatus::Failed || status == protocol::JobStatus::Queued) {
    job->jobId = (*recorded)->jobId;
  } else {
    job->jobId = reprint_job_id((*recorded)->sourceJobId);
  }
  return print_registered_job(*store, *job, *settings, false, port);
}

}  // namespace pellora::service
