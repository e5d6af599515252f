#pragma once
// The structures that cross every boundary of the program, and their JSON forms.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/version.hpp"

namespace pellora::protocol {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::string_view kAppVersion = kVersion;

struct RandomLabelJob {
  std::string jobId;
  std::string showId;
  std::string listingId;
  std::string groupPrefix;
  std::string sequence;
  std::string code;
  std::string detectedAt;

  friend bool operator==(const RandomLabelJob&, const RandomLabelJob&) = default;
};

struct AppSettings {
  std::optional<std::string> printerName;
  float paperWidthIn = 2.0f;
  float paperHeightIn = 1.0f;
  std::uint32_t dpi = 203;
  float offsetXMm = 0.0f;
  float offsetYMm = 0.0f;
  float scalePercent = 100.0f;
  std::optional<std::string> logoData;
  bool paused = false;
  std::vector<std::string> prefixes{"A", "B", "C", "D", "E", "F", "G"};

  // The profile in force before any was saved.
  static AppSettings defaults() { return {}; }

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// Success, or the message of the first of the seven rules that fails.
std::expected<void, std::string> validate(const AppSettings& settings);

// A label code: one ASCII capital A-Z followed by one or more ASCII digits, nothing else. A
// pure rule, so a job can be refused or found a duplicate without the printing path loaded.
bool is_valid_code(std::string_view code);

// The NELKO P21 roll, 40 x 14 mm, as the paper size in inches (within a thousandth; NaN is not).
bool is_p21_paper_size(float width_in, float height_in);

// A printer name beginning exactly "p21:" names a NELKO P21 by its Bluetooth address; any other
// name is a CUPS destination.
inline constexpr std::string_view kP21PrinterPrefix = "p21:";
inline bool is_p21_printer_name(std::string_view printer_name) {
  return printer_name.starts_with(kP21PrinterPrefix);
}

// The states of a stored print job, spelled in the store and in replies by job_status_text.
enum class JobStatus { Queued, Submitting, Submitted, Failed, Uncertain };
std::string_view job_status_text(JobStatus status);
// None for a text that names no state (a row written by something else).
std::optional<JobStatus> job_status_from_text(std::string_view text);

// Joins a job's own id to what makes a reprint's id unique: "<source id>:reprint:<uuid>".
inline constexpr std::string_view kReprintMarker = ":reprint:";

// The largest logo a profile may hold, in bytes of its data URL. Older versions accepted more.
inline constexpr std::size_t kMaxLogoBytes = 650000;

struct PrintJobRecord {
  std::string jobId;
  std::string sourceJobId;
  std::string code;
  std::string payloadJson;
  std::string status;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> error;
  std::optional<std::string> spoolReference;

  friend bool operator==(const PrintJobRecord&, const PrintJobRecord&) = default;
};

struct PrinterInfo {
  std::string name;
  std::string displayName;
  bool isDefault = false;

  friend bool operator==(const PrinterInfo&, const PrinterInfo&) = default;
};

struct AppStatePayload {
  AppSettings settings;
  std::vector<PrinterInfo> printers;
  std::vector<PrintJobRecord> recentJobs;
};

// The state as the setup window's page is given it: every member of the state, with a stored
// logo that the page must not load as it is replaced in `settings` (see service::WindowLogo),
// then `logoNote` telling the seller why no logo is shown when one is stored.
struct WindowState : AppStatePayload {
  std::optional<std::string> logoNote;
};

// What the print system says of a label handed to CUPS, for the setup window only (the native
// answers and the store know nothing of it). `state` is the IPP job-state keyword: "pending",
// "pending-held", "processing", "processing-stopped", "canceled", "aborted" or "completed"; or
// "forgotten" (kForgottenLabel) when the print system no longer has the label: the job is gone,
// or its number now belongs to another job. That is final too.
inline constexpr std::string_view kForgottenLabel = "forgotten";
struct SpoolerJob {
  std::string state;
  std::vector<std::string> reasons;  // IPP job-state-reasons keywords
  std::int32_t sheets = 0;           // job-media-sheets-completed
  std::string message;               // job-printer-state-message

  friend bool operator==(const SpoolerJob&, const SpoolerJob&) = default;
};

// One row of the setup window's job list: the record as stored and, for a label handed to
// CUPS, what the print system last said of it (none for any other row, or before it answered).
struct RecentJob : PrintJobRecord {
  std::optional<SpoolerJob> spooler;

  friend bool operator==(const RecentJob&, const RecentJob&) = default;
};

// What the setup window needs to follow the job list while other processes print.
struct RecentJobsUpdate {
  // Names the store's state and the print system's word on its jobs as last seen; handed
  // back on the next check.
  std::string version;
  // The recent jobs, or none when nothing changed since the version given.
  std::optional<std::vector<RecentJob>> recent_jobs;
  // Whether automatic printing is paused in the stored profile (set by the browser's
  // extension while the window is open, too), as of the same reading.
  bool paused = false;
};

// The answer to cancelling our labels that wait in a queue.
struct CancelledLabels {
  std::int32_t cancelled = 0;
};

// The queue and job number of a spool reference as `lp` words it ("request id is Office-12
// (1 file(s))"); none for anything else (a P21's reference, an older or damaged row).
struct SpooledJob {
  std::string queue;
  int job_id = 0;

  friend bool operator==(const SpooledJob&, const SpooledJob&) = default;
};
std::optional<SpooledJob> spooled_job(std::string_view spool_reference);

// One of our labels handed to CUPS, as its row tells of it: lp's answer, the name lp gave the
// job (the label file's, "label-<uuid>.png") and the times between which lp ran (the row's
// creation and its last change). CUPS numbers jobs afresh when a scheduler loses its state, so
// the number alone does not say the job is ours: the job the print system names must also bear
// the label's own name. A row written before rows kept the name has none; its job must then have
// been created within this window.
struct SpooledLabel {
  std::string spoolReference;
  std::chrono::system_clock::time_point submittedAfter;
  std::chrono::system_clock::time_point submittedBefore;
  std::optional<std::string> labelName;

  friend bool operator==(const SpooledLabel&, const SpooledLabel&) = default;
};

// The label whose fit on a queue is asked about.
struct PaperQuery {
  float paperWidthIn = 2.0f;
  float paperHeightIn = 1.0f;
  std::uint32_t dpi = 203;

  friend bool operator==(const PaperQuery&, const PaperQuery&) = default;
};

// How a label of the asked size comes out on a queue, as far as the queue's own description
// tells: "whole", "cropped", "shrunk", "cut", "refused" or "unknown".
struct FitVerdict {
  std::string verdict;
  std::int32_t percent = 100;  // of the label's size that reaches the paper
  std::string detail;          // one line for the seller
  // The part of the label that the printer's margins or its head width leave off (cropped,
  // shrunk into, cut), in millimetres from each edge of the label; all 0 when none does or
  // nothing is known. The setup page draws the printable area from them.
  float offLeftMm = 0.0f;
  float offTopMm = 0.0f;
  float offRightMm = 0.0f;
  float offBottomMm = 0.0f;

  friend bool operator==(const FitVerdict&, const FitVerdict&) = default;
};

// A queue's health as the setup window shows it. `state` is "idle", "processing", "stopped",
// "unreachable" (the print system did not answer), "gone" (the print system has no such
// queue: deleted, renamed, or a scheduler that lost it) or "refused" (the queue takes no label
// from the account the program runs as: it asks for a password, or does not allow the account
// or this computer; `message` says which).
inline constexpr std::string_view kRefusedQueue = "refused";
struct PrinterStatus {
  std::string printer;
  std::string state;
  bool accepting = false;
  std::vector<std::string> reasons;  // IPP printer-state-reasons keywords, "none" left out
  std::string message;
  std::int32_t waiting = 0;  // our labels not yet printed on this queue
  std::optional<FitVerdict> fit;

  friend bool operator==(const PrinterStatus&, const PrinterStatus&) = default;
};

// Request variants, in the order of the protocol's table.
struct GetStatus {};
struct GetSetup {};
struct SaveSetup {
  AppSettings settings;
};
struct PrintRandomLabel {
  RandomLabelJob job;
};
struct PrintManualLabel {
  std::string code;
  std::string requestId;
};
struct ReprintLast {};
struct SetPaused {
  bool paused = false;
};
struct SetPrefixes {
  std::vector<std::string> prefixes;
};
struct OpenSettings {};

using RequestBody = std::variant<GetStatus, GetSetup, SaveSetup, PrintRandomLabel, PrintManualLabel,
                                 ReprintLast, SetPaused, SetPrefixes, OpenSettings>;

struct NativeRequest {
  std::uint8_t version = kProtocolVersion;
  RequestBody body;
};

struct NativeResponse {
  bool ok = false;
  std::optional<nlohmann::json> setup;  // already in its written form: sorted keys, doubles
  std::optional<std::string> jobId;
  std::optional<std::string> status;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<bool> configured;
  std::optional<std::string> printerName;

  static NativeResponse error(std::string code, std::string message);
  static NativeResponse success(std::optional<std::string> job_id, std::string status,
                                std::optional<std::string> message);
  static NativeResponse ready(bool configured, std::optional<std::string> printer_name,
                              bool paused);
  static NativeResponse setup_answer(nlohmann::json setup);

  friend bool operator==(const NativeResponse&, const NativeResponse&) = default;
};

// Error codes and their fixed messages.
namespace codes {
inline constexpr std::string_view kInvalidMessage = "INVALID_MESSAGE";
inline constexpr std::string_view kResponseTooLarge = "RESPONSE_TOO_LARGE";
inline constexpr std::string_view kUnsupportedVersion = "UNSUPPORTED_VERSION";
inline constexpr std::string_view kDatabaseError = "DATABASE_ERROR";
inline constexpr std::string_view kHelperBusy = "HELPER_BUSY";
inline constexpr std::string_view kInvalidSettings = "INVALID_SETTINGS";
inline constexpr std::string_view kSetupFailed = "SETUP_FAILED";
inline constexpr std::string_view kOpenSettingsFailed = "OPEN_SETTINGS_FAILED";
inline constexpr std::string_view kInvalidCode = "INVALID_CODE";
inline constexpr std::string_view kNoLastJob = "NO_LAST_JOB";
inline constexpr std::string_view kPrintingPaused = "PRINTING_PAUSED";
inline constexpr std::string_view kSetupRequired = "SETUP_REQUIRED";
inline constexpr std::string_view kInvalidJob = "INVALID_JOB";
inline constexpr std::string_view kPrintUnconfirmed = "PRINT_UNCONFIRMED";
inline constexpr std::string_view kRenderFailed = "RENDER_FAILED";
}  // namespace codes

// Reply statuses other than a job's own.
namespace reply_status {
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kDuplicate = "duplicate";
inline constexpr std::string_view kFailed = "failed";
}  // namespace reply_status

namespace messages {
inline constexpr std::string_view kLengthInvalid = "Native message length is invalid";
inline constexpr std::string_view kResponseTooLarge =
    "Saved settings are too large. Remove the old logo in the print helper and upload it "
    "again in the extension.";
inline constexpr std::string_view kUnsupportedVersion = "Only protocol version 1 is supported";
inline constexpr std::string_view kNoLastJob = "No submitted label is available to reprint";
inline constexpr std::string_view kPrintingPaused = "Automatic printing is paused";
inline constexpr std::string_view kSetupRequired = "Select a printer first";
inline constexpr std::string_view kInvalidJob = "The random label job failed validation";
inline constexpr std::string_view kPreviousUncertain =
    "Previous print result is uncertain. Check paper output and manually reprint if needed.";
inline constexpr std::string_view kDuplicate = "Duplicate automatic print suppressed";
inline constexpr std::string_view kInvalidRequestId = "Invalid print request ID";
inline constexpr std::string_view kCodeLetter = "Enter a letter and number, such as F24 or I1";
inline constexpr std::string_view kCodeDigits =
    "Enter a letter followed by 1\u201312 digits, such as F24 or I1";
// A P21's status replies that say why it cannot print; the desktop remembers the last one.
inline constexpr std::string_view kP21LidOpen = "P21 reports that its lid is open";
inline constexpr std::string_view kP21NoRoll = "P21 reports that no label roll is loaded";
}  // namespace messages

}  // namespace pellora::protocol
