#include "platform/uuid.hpp"
#include "printer/printer.hpp"
#include "service/operations.hpp"
#include "service/service.hpp"

namespace pellora::service {

std::expected<protocol::AppStatePayload, std::string> app_state() {
  auto store = db::Database::open();
  if (!store) return std::unexpected(store.error().display());
  auto settings = store->load_settings();
  if (!settings) return std::unexpected(settings.error().display());
  auto printers = printer::list_printers();
  if (!printers) return std::unexpected(printers.error().display());
  auto jobs = store->recent_jobs(10);
  if (!jobs) return std::unexpected(jobs.error().display());
  return protocol::AppStatePayload{std::move(*settings), std::move(*printers), std::move(*jobs)};
}

std::expected<protocol::AppStatePayload, std::string> save_app_settings(
    protocol::AppSettings settings) {
  settings.prefixes = normalize_prefixes(settings.prefixes);
  if (auto valid = protocol::validate(settings); !valid) return std::unexpected(valid.error());
  auto store = db::Database::open();
  if (!store) return std::unexpected(store.error().display());
  auto lock = lock_operations(store->data_dir());
  if (!lock) return std::unexpected(lock.error());
  if (auto saved = store->save_settings(settings); !saved) {
    return std::unexpected(saved.error().display());
  }
  // Built under the lock, so the state shown is the one just saved, not a later writer's.
  return app_state();
}

std::expected<std::string, std::string> print_test_label() {
  protocol::NativeRequest request;
  request.body = protocol::PrintManualLabel{"A1", platform::Uuid::random_v4().hyphenated()};
  auto answer = handle_native_request(request);
  if (answer.ok) return answer.message.value_or("Submitted");
  return std::unexpected(answer.message.value_or("Printing failed"));
}

protocol::NativeResponse print_manual_label(std::string code, std::string request_id) {
  protocol::NativeRequest request;
  request.body = protocol::PrintManualLabel{std::move(code), std::move(request_id)};
  return handle_native_request(request);
}

}  // namespace pellora::service
