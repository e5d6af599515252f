/*
 * Compares a job's attributes, as the scheduler gave them, with the row of a label that was handed
 * to lp. is_our_job goes from number and queue to user, host and name, and gives up at the first
 * disagreement. Only a row without a label name goes on to the form of the job's name and its
 * creation time, which helpers work out. Nothing is stored between calls.
 */
#include "printer/job_owner.hpp"

#include <cups/http.h>
#include <cups/ipp.h>

#include <algorithm>
#include <optional>

#include "platform/uuid.hpp"

namespace pellora::printer {
namespace {

using Clock = std::chrono::system_clock;

// Both creation times are listed because created_at falls back from one to the other. An attribute
// newly read by the check belongs here too, or queries built from this list would not ask for it.
constexpr std::string_view kOwnership[] = {
    "job-id",   "job-printer-uri",  "job-originating-user-name", "job-originating-host-name",
    "job-name", "time-at-creation", "date-time-at-creation"};

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The queue a job's printer URI names ("ipp://host:631/printers/Office" gives "Office"; a class
// is "/classes/NAME"), as the scheduler words it.
std::optional<std::string> queue_of(std::string_view printer_uri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  // Percent escapes are decoded, so "My%20Queue" compares as "My Queue". Statuses below OK are
  // failures; those above it are mere warnings and go on to the path check.
  if (httpSeparateURI(HTTP_URI_CODING_ALL, std::string(printer_uri).c_str(), scheme, sizeof scheme,
                      user, sizeof user, host, sizeof host, &port, resource,
                      sizeof resource) < HTTP_URI_STATUS_OK) {
    return std::nullopt;
  }
  const std::string_view path(resource);
  for (std::string_view prefix : {"/printers/", "/classes/"}) {
    if (path.starts_with(prefix) && path.size() > prefix.size()) {
      return std::string(path.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

// When the scheduler made the job: its date-time-at-creation, or CUPS's time-at-creation (the
// seconds since 1970 at the scheduler) when the date is missing.
std::optional<Clock::time_point> created_at(const IppView& job) {
  ipp_attribute_t* date = ippFindAttribute(job.raw(), "date-time-at-creation", IPP_TAG_DATE);
  if (date != nullptr && ippGetCount(date) == 1) {
    const ipp_uchar_t* value = ippGetDate(date, 0);
    if (value != nullptr) return Clock::from_time_t(ippDateToTime(value));
  }
  if (auto seconds = job.integer("time-at-creation"); seconds && *seconds > 0) {
    return Clock::from_time_t(static_cast<std::time_t>(*seconds));
  }
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> ownership_attributes() { return kOwnership; }

bool is_label_file_name(std::string_view name) {
  constexpr std::string_view prefix = "label-";
  constexpr std::string_view suffix = ".png";
  constexpr std::size_t uuid_length = 36;
  // 6 + 36 + 4 = 46 characters; fixing the length first makes the middle exactly the UUID.
  if (name.size() != prefix.size() + uuid_length + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view uuid = name.substr(prefix.size(), uuid_length);
  const auto parsed = platform::Uuid::parse(uuid);
  // The renderer writes the lower-case hyphenated form; any other spelling is not its name.
  return parsed && parsed->hyphenated() == uuid;
}

bool is_our_job(const IppView& job, const protocol::SpooledJob& spooled,
                const protocol::SpooledLabel& label, const LabelSender& sender) {
  // A missing attribute compares unequal to a value, so an absent number, like an absent user
  // below, refuses the job.
  if (job.integer("job-id") != spooled.job_id) return false;
  const auto uri = job.text("job-printer-uri");
  const auto queue = uri ? queue_of(*uri) : std::nullopt;
  // Queue names are the same whatever their case to CUPS.
  if (!queue || !same_text_ignoring_case(*queue, spooled.queue)) return false;
  if (job.text("job-originating-user-name") != sender.user) return false;
  if (const auto host = job.text("job-originating-host-name"); host && !sender.hosts.empty()) {
    if (std::ranges::none_of(sender.hosts, [&](const std::string& ours) {
          return same_text_ignoring_case(*host, ours);
        })) {
      return false;
    }
  }
  const auto name = job.text("job-name");
  if (!name) return false;
  if (label.labelName) return *name == *label.labelName;
  if (!is_label_file_name(*name)) return false;
  // With a window of 12:00:00 to 12:00:10 and 5 s of slack, a creation from 11:59:55 to 12:00:15
  // is accepted, both ends included; a job without a creation time is refused.
  const auto created = created_at(job);
  return created && *created >= label.submittedAfter - kClockSlack &&
         *created <= label.submittedBefore + kClockSlack;
}

}  // namespace pellora::printer
