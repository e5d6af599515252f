/*
 * Turns one native request into one response. handle_native_request checks the protocol version,
 * opens the store, takes the operations lock and loads the settings, in that order; std::visit
 * then picks the Context overload for the request's type. The lock is held for the whole visit, so
 * reading, changing and saving the profile form one step towards others that take it. Failures
 * become responses with a code and a text. Random, manual and repeated labels all end in
 * print_registered_job, and the functions after the handler clean prefixes, build jobs and ids,
 * and open the settings window.
 */
#include <algorithm>
#include <exception>
#include <type_traits>
#include <variant>

#include "platform/clock.hpp"
#include "platform/executable.hpp"
#include "platform/utf8_text.hpp"
#include "platform/uuid.hpp"
#include "protocol/json_io.hpp"
#include "service/operations.hpp"
#include "service/service.hpp"

namespace pellora::service {
namespace {

using protocol::NativeResponse;
namespace codes = protocol::codes;
namespace messages = protocol::messages;

NativeResponse error(std::string_view code, std::string message) {
  return NativeResponse::error(std::string(code), std::move(message));
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Everything a variant needs while the lock is held.
struct Context {
  // These refer to objects owned by handle_native_request and its caller, so a Context must not
  // outlive the visit it was made for.
  db::Database& store;
  protocol::AppSettings& settings;
  PrintPort& port;

  NativeResponse operator()(const protocol::GetStatus&) const {
    // An empty stored name counts as not configured, though it is still passed on in the answer.
    const bool configured = settings.printerName && !settings.printerName->empty();
    return NativeResponse::ready(configured, settings.printerName, settings.paused);
  }

  NativeResponse operator()(const protocol::GetSetup&) const { return setup_response(port); }

  NativeResponse operator()(const protocol::SaveSetup& request) const {
    // The request is const and its prefixes are still raw, so a cleaned copy is saved. Nothing is
    // merged from the loaded settings: the profile is replaced as a whole.
    protocol::AppSettings replacement = request.settings;
    replacement.prefixes = normalize_prefixes(replacement.prefixes);
    if (auto saved = store.save_settings(replacement); !saved) {
      return error(codes::kInvalidSettings, saved.error().display());
    }
    // The answer is built from app_state, because the settings member still holds the profile from
    // before the save.
    return setup_response(port);
  }

  NativeResponse operator()(const protocol::PrintRandomLabel& request) const {
    // true marks the automatic path; the manual label and the reprint pass false.
    return print_registered_job(store, request.job, settings, true, port);
  }

  NativeResponse operator()(const protocol::PrintManualLabel& request) const {
    auto job = manual_job(request.code, request.requestId);
    // A malformed request id gets the same code as a bad label code; only the text tells them
    // apart.
    if (!job) return error(codes::kInvalidCode, job.error());
    return print_registered_job(store, *job, settings, false, port);
  }

  NativeResponse operator()(const protocol::ReprintLast&) const {
    auto last = store.last_submitted_job();
    if (!last) return error(codes::kDatabaseError, last.error().display());
    // The outer value is missing when the query failed, the inner one when no job has been
    // submitted yet.
    if (!*last) return error(codes::kNoLastJob, std::string(messages::kNoLastJob));
    auto job = protocol::read_job((*last)->payloadJson);
    if (!job) return error(codes::kDatabaseError, job.error());
    // The stored payload still carries the old id, and a known id would be answered from its row,
    // so the copy gets a fresh one.
    job->jobId = reprint_job_id((*last)->sourceJobId);
    return print_registered_job(store, *job, settings, false, port);
  }

  NativeResponse operator()(const protocol::SetPaused& request) const {
    // Only this field of the loaded profile changes before the whole is saved, so the other
    // settings keep their values. If the save fails, the change ends with this request.
    settings.paused = request.paused;
    if (auto saved = store.save_settings(settings); !saved) {
      return error(codes::kDatabaseError, saved.error().display());
    }
    return NativeResponse::success(std::nullopt,
                                   std::string(request.paused ? protocol::reply_status::kPaused
                                                              : protocol::reply_status::kReady),
                                   std::nullopt);
  }

  NativeResponse operator()(const protocol::SetPrefixes& request) const {
    // A list that cleans down to nothing, such as "zz" and "1", is refused by the save, and the
    // stored prefixes stay.
    settings.prefixes = normalize_prefixes(request.prefixes);
    if (auto saved = store.save_settings(settings); !saved) {
      return error(codes::kInvalidSettings, saved.error().display());
    }
    return NativeResponse::success(std::nullopt, std::string(protocol::reply_status::kReady),
                                   std::nullopt);
  }

  NativeResponse operator()(const protocol::OpenSettings&) const { return open_settings(); }
};

}  // namespace

NativeResponse handle_native_request(const protocol::NativeRequest& request, PrintPort& port) {
  // Checked before anything touches the disk: a future extension must not create our files.
  if (request.version != protocol::kProtocolVersion) {
    return error(codes::kUnsupportedVersion, std::string(messages::kUnsupportedVersion));
  }
  auto store = db::Database::open();
  if (!store) return error(codes::kDatabaseError, store.error().display());
  // Declared after the store so that it is released first, once the answer is complete.
  auto lock = lock_operations(store->data_dir());
  if (!lock) return error(codes::kHelperBusy, lock.error());
  auto settings = store->load_settings();
  if (!settings) {
    // A save replaces the whole profile, so a stored one that can no longer be read (damaged,
    // or written by another version) must not stand in its way: otherwise nothing but deleting
    // the database could repair it. Every other request keeps the error, so no setting is ever
    // reset silently.
    const bool replaceable = settings.error().kind == db::DbError::Kind::InvalidSettings &&
                             std::holds_alternative<protocol::SaveSetup>(request.body);
    if (!replaceable) return error(codes::kDatabaseError, settings.error().display());
    // The defaults only give Context something to refer to; SaveSetup stores the request's own
    // profile and does not read them.
    settings = protocol::AppSettings::defaults();
  }
  return std::visit(Context{*store, *settings, port}, request.body);
}

// The lock lasts as long as the returned object, so the caller must keep it alive until the whole
// operation is done.
std::expected<platform::FileLock, std::string> lock_operations(
    const std::filesystem::path& directory) {
  return platform::FileLock::acquire(directory / "operations.lock");
}

// Keeps the entries that trim to a single letter, in upper case, sorted and without repeats: " f
// ", " b ", "F", "zz" and "1" give B and F.
std::vector<std::string> normalize_prefixes(const std::vector<std::string>& prefixes) {
  std::vector<std::string> kept;
  for (const auto& entry : prefixes) {
    if (auto letter = platform::upper_case_letter(platform::trim_unicode(entry))) {
      kept.emplace_back(1, *letter);
    }
  }
  std::stable_sort(kept.begin(), kept.end());
  // unique drops only neighbouring repeats, so the sort has to come first.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// Builds a job from a typed code. The request id is checked first, so a bad id is reported even if
// the code is bad too. Digits stay text and keep their leading zeros: "f #024" gives F024.
std::expected<protocol::RandomLabelJob, std::string> manual_job(std::string_view code,
                                                                std::string_view request_id) {
  auto request_uuid = platform::Uuid::parse(request_id);
  if (!request_uuid) return std::unexpected(std::string(messages::kInvalidRequestId));

  std::string_view typed = platform::trim_unicode(code);
  if (typed.empty() || !is_ascii_letter(typed.front())) {
    return std::unexpected(std::string(messages::kCodeLetter));
  }
  // Clearing bit 0x20 turns a lower-case ASCII letter into upper case: 'f' is 0x66 and becomes
  // 0x46, 'F'. This holds only for letters, which the test above ensures.
  const char letter = static_cast<char>(typed.front() & ~0x20);

  std::string_view digits = platform::trim_unicode(typed.substr(1));
  // One '#' may follow the letter, with blanks on either side. A second one stays among the digits
  // and fails the check below.
  if (!digits.empty() && digits.front() == '#') digits = platform::trim_unicode(digits.substr(1));
  if (digits.empty() || digits.size() > 12 ||
      !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
    return std::unexpected(std::string(messages::kCodeDigits));
  }

  const std::string label_code = std::string(1, letter) + std::string(digits);
  protocol::RandomLabelJob job;
  // The id depends only on the code and the UUID in its hyphenated form, so the same request sent
  // again gets the same job id.
  job.jobId =
      "manual:" + label_code + std::string(protocol::kReprintMarker) + request_uuid->hyphenated();
  job.showId = "manual";
  job.listingId = "manual";
  job.groupPrefix = std::string(1, letter);
  job.sequence = std::string(digits);
  job.code = label_code;
  job.detectedAt = platform::now_rfc3339();
  return job;
}

// Each call draws a new UUID, so two reprints of one label are two separate jobs.
std::string reprint_job_id(std::string_view source_job_id) {
  return std::string(source_job_id) + std::string(protocol::kReprintMarker) +
         platform::Uuid::random_v4().hyphenated();
}

NativeResponse setup_response(PrintPort& port) {
  auto state = app_state(port);
  if (!state) return error(codes::kSetupFailed, state.error());
  try {
    return NativeResponse::setup_answer(protocol::setup_value(*state));
  } catch (const std::exception& e) {
    return error(codes::kSetupFailed, e.what());
  }
}

NativeResponse open_settings() {
  auto executable = platform::current_executable();
  if (!executable) return error(codes::kOpenSettingsFailed, executable.error());
  // The program starts a second copy of itself. Success means that the copy was started, not that
  // its window is already showing.
  if (auto started = start_detached(*executable, "--gui"); !started) {
    return error(codes::kOpenSettingsFailed, started.error());
  }
  return NativeResponse::success(std::nullopt, std::string(protocol::reply_status::kReady),
                                 "Settings opened");
}

}  // namespace pellora::service
