#include <algorithm>
#include <system_error>

#include "platform/utf8_text.hpp"
#include "service/operations.hpp"

namespace pellora::service {
namespace {

using protocol::job_status_text;
using protocol::JobStatus;
using protocol::NativeResponse;
namespace codes = protocol::codes;
namespace messages = protocol::messages;

constexpr std::string_view kUncertainAdvice =
    ". Check paper output before manually reprinting; automatic retry is disabled.";
constexpr std::string_view kRecordingFailed =
    "Print may have completed. Check the label before reprinting: ";

NativeResponse error(std::string_view code, std::string message) {
  return NativeResponse::error(std::string(code), std::move(message));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Each text of a job is stored and shown again in every setup answer (ten recent jobs), which
// must stay below 1 MiB beside a logo of up to 650,000 bytes. The extension's ids and times are
// tens of bytes; at 1 KiB a field, ten jobs of plain text take about 110 KB of the answer.
constexpr std::size_t kJobFieldLimit = 1024;

// The same bound holds what a row keeps of the texts other programs give it (a printing
// command's answer, an error): a wrapper script or a verbose backend can answer megabytes.
std::string row_text(std::string_view text) {
  return platform::truncate_utf8(text, kJobFieldLimit);
}

bool fields_fit(const protocol::RandomLabelJob& job) {
  const std::string* fields[] = {&job.jobId,    &job.showId, &job.listingId, &job.groupPrefix,
                                 &job.sequence, &job.code,   &job.detectedAt};
  return std::ranges::all_of(
      fields, [](const std::string* field) { return field->size() <= kJobFieldLimit; });
}

bool job_is_valid(const protocol::RandomLabelJob& job, const protocol::AppSettings& settings,
                  bool automatic) {
  if (!fields_fit(job)) return false;
  if (!protocol::is_valid_code(job.code)) return false;
  if (job.groupPrefix.size() != 1) return false;
  if (job.groupPrefix + job.sequence != job.code) return false;
  if (automatic && std::find(settings.prefixes.begin(), settings.prefixes.end(), job.groupPrefix) ==
                       settings.prefixes.end()) {
    return false;
  }
  const std::string identity = job.showId + ":" + job.code;
  if (job.jobId != identity &&
      !starts_with(job.jobId, identity + std::string(protocol::kReprintMarker)))
    return false;
  return !platform::trim_unicode(job.listingId).empty();
}

// The rendered label lives for one print; it goes on every path out of the print.
class LabelFile {
 public:
  explicit LabelFile(std::filesystem::path path) : path_(std::move(path)) {}
  LabelFile(const LabelFile&) = delete;
  LabelFile& operator=(const LabelFile&) = delete;
  ~LabelFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

NativeResponse print_registered_job(db::Database& store, const protocol::RandomLabelJob& job,
                                    const protocol::AppSettings& settings, bool automatic,
                                    PrintPort& port) {
  if (automatic && settings.paused) {
    return error(codes::kPrintingPaused, std::string(messages::kPrintingPaused));
  }
  if (!settings.printerName || settings.printerName->empty()) {
    return error(codes::kSetupRequired, std::string(messages::kSetupRequired));
  }
  if (!job_is_valid(job, settings, automatic)) {
    return error(codes::kInvalidJob, std::string(messages::kInvalidJob));
  }

  auto outcome = store.register_job(job);
  if (!outcome) return error(codes::kDatabaseError, outcome.error().display());
  switch (*outcome) {
    case db::RegisterOutcome::Duplicate:
      return NativeResponse::success(job.jobId, std::string(protocol::reply_status::kDuplicate),
                                     std::string(messages::kDuplicate));
    case db::RegisterOutcome::Unconfirmed:
      return error(codes::kPrintUnconfirmed, std::string(messages::kPreviousUncertain));
    case db::RegisterOutcome::Inserted:
    case db::RegisterOutcome::Requeued:
      break;
  }

  auto rendered = port.render_label(job.code, settings, store.data_dir() / "labels");
  if (!rendered) {
    const std::string text = row_text(rendered.error());
    (void)store.update_job(job.jobId, JobStatus::Failed, text, std::nullopt);
    return error(codes::kRenderFailed, text);
  }
  const LabelFile label_file(*rendered);

  // This row is committed (and, with SQLite's full synchronous mode, on disk) before a single
  // byte goes to the printer: whatever happens to this process from here on, the job is never
  // sent again without the seller's say. It keeps the label file's name, which lp gives the
  // job: the window later knows the print system's job as this label by that name alone.
  if (auto marked = store.mark_submitting(job.jobId, label_file.path().filename().string());
      !marked) {
    return error(codes::kDatabaseError, marked.error().display());
  }

  auto submitted = port.submit(label_file.path(), settings);
  if (!submitted) {
    const std::string text = row_text(submitted.error() + std::string(kUncertainAdvice));
    (void)store.update_job(job.jobId, JobStatus::Uncertain, text, std::nullopt);
    return error(codes::kPrintUnconfirmed, text);
  }
  std::string reference = row_text(*submitted);
  if (auto recorded = store.update_job(job.jobId, JobStatus::Submitted, std::nullopt, reference);
      !recorded) {
    return error(codes::kPrintUnconfirmed,
                 std::string(kRecordingFailed) + recorded.error().display());
  }
  return NativeResponse::success(job.jobId, std::string(job_status_text(JobStatus::Submitted)),
                                 std::move(reference));
}

}  // namespace pellora::service
