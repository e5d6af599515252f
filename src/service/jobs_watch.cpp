#include "service/jobs_watch.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "service/operations.hpp"

namespace pellora::service {
namespace {

// How far back our labels are followed: a show's burst into a stopped queue is counted, shown
// waiting and cancelled whole, far beyond the rows the window's table shows.
constexpr std::int64_t kFollowedJobs = 500;

bool is_final(const protocol::SpoolerJob& job) {
  return job.state == "completed" || job.state == "canceled" || job.state == "aborted" ||
         job.state == protocol::kForgottenLabel;
}

}  // namespace

JobsWatch::JobsWatch(PrintPort& port, std::chrono::milliseconds recent_enough)
    : port_(port), recent_enough_(recent_enough) {}

std::expected<void, std::string> JobsWatch::read_store() {
  // A store deleted or replaced under the window (a reset data folder) is opened afresh.
  if (store_ && store_->file_replaced()) store_.reset();
  if (!store_) {
    auto opened = db::Database::open();
    if (!opened) return std::unexpected(opened.error().display());
    store_ = std::move(*opened);
    ++generation_;
    read_at_.reset();
  }
  // Read before the jobs: a commit landing in between is then seen again next time rather
  // than missed.
  auto counter = store_->data_version();
  if (!counter) {
    store_.reset();
    return std::unexpected(counter.error().display());
  }
  if (read_at_ == *counter) return {};
  auto jobs = store_->recent_stored_jobs(kFollowedJobs);
  if (!jobs) {
    store_.reset();
    return std::unexpected(jobs.error().display());
  }
  rows_ = std::move(*jobs);
  // A profile that cannot be read says nothing of a pause; the page shows its own error for it.
  auto settings = store_->load_settings();
  paused_ = settings && settings->paused;
  read_at_ = *counter;
  // What left the window is no longer ours to follow.
  std::set<std::string_view> in_window;
  for (const db::StoredJob& row : rows_) in_window.insert(row.record.jobId);
  std::erase_if(followed_, [&](const auto& entry) { return !in_window.contains(entry.first); });
  return {};
}

std::vector<JobsWatch::Pending> JobsWatch::pending() const {
  std::vector<Pending> out;
  const auto now = std::chrono::system_clock::now();
  for (const db::StoredJob& stored : rows_) {
    const protocol::PrintJobRecord& row = stored.record;
    if (!row.spoolReference) continue;
    auto spooled = protocol::spooled_job(*row.spoolReference);
    if (!spooled) continue;
    const auto known = followed_.find(row.jobId);
    if (known != followed_.end() && known->second.done) continue;
    // lp ran after the row was made and before its spool reference was recorded, the row's last
    // change. A time the store cannot read gives a window no job fits: such a row, unless it
    // keeps its label's name, is never matched to a job it cannot be checked against.
    const auto created = platform::parse_rfc3339_utc(row.createdAt);
    const auto updated = platform::parse_rfc3339_utc(row.updatedAt);
    protocol::SpooledLabel label{
        *row.spoolReference, created.value_or(std::chrono::system_clock::time_point::max()),
        updated.value_or(std::chrono::system_clock::time_point::min()), stored.label_name};
    out.push_back({row.jobId, std::move(label), std::move(*spooled), updated.value_or(now),
                   known != followed_.end() && known->second.job.has_value()});
  }
  return out;
}

std::expected<void, std::string> JobsWatch::follow(Freshness freshness) {
  std::vector<std::string> rows;
  std::vector<protocol::SpooledLabel> labels;
  {
    std::lock_guard lock(mutex_);
    if (auto read = read_store(); !read) return std::unexpected(read.error());
    bool all_known = true;
    for (Pending& label : pending()) {
      const auto known = followed_.find(label.row);
      all_known = all_known && known != followed_.end() && known->second.job;
      rows.push_back(std::move(label.row));
      labels.push_back(std::move(label.label));
    }
    if (labels.empty()) return {};
    if (freshness == Freshness::Recent && all_known &&
        std::chrono::steady_clock::now() - asked_at_ < recent_enough_) {
      return {};
    }
  }
  // Asked without the lock: a print system slow to answer holds up no other caller's reading
  // of what is already known.
  auto answer = port_.spooler_jobs(labels);
  // One that does not answer leaves the last word it gave; the queue's status says why.
  if (!answer || answer->size() != labels.size()) return {};
  std::lock_guard lock(mutex_);
  asked_at_ = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Followed& label = followed_[rows[i]];
    if (label.done) continue;
    const auto& job = (*answer)[i];
    // No word this time (the scheduler would not tell): the last one stands, asked again later.
    if (!job) continue;
    if (label.job != job) {
      label.job = job;
      ++spooler_changes_;
    }
    label.done = is_final(*job);
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> JobsWatch::saved_printer() {
  std::lock_guard lock(mutex_);
  if (auto read = read_store(); !read) return std::unexpected(read.error());
  auto settings = store_->load_settings();
  if (!settings) return std::unexpected(settings.error().display());
  if (!settings->printerName || settings->printerName->empty()) return std::nullopt;
  return settings->printerName;
}

std::expected<RecentJobsUpdate, std::string> JobsWatch::recent_jobs_since(std::string_view seen) {
  if (auto followed = follow(); !followed) return std::unexpected(followed.error());
  std::lock_guard lock(mutex_);
  RecentJobsUpdate update{std::to_string(generation_) + "." + std::to_string(read_at_.value_or(0)) +
                              "." + std::to_string(spooler_changes_),
                          std::nullopt, paused_};
  if (update.version == seen) return update;
  std::vector<protocol::RecentJob> jobs;
  const auto shown = std::min<std::size_t>(rows_.size(), kRecentJobs);
  jobs.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const protocol::PrintJobRecord& row = rows_[i].record;
    protocol::RecentJob job{row, std::nullopt};
    if (row.spoolReference) {
      const auto known = followed_.find(row.jobId);
      if (known != followed_.end()) job.spooler = known->second.job;
    }
    jobs.push_back(std::move(job));
  }
  update.recent_jobs = std::move(jobs);
  return update;
}

std::expected<protocol::PrinterStatus, std::string> JobsWatch::printer_status(
    std::optional<std::string> printer, const std::optional<protocol::PaperQuery>& paper) {
  if (!printer) {
    auto saved = saved_printer();
    if (!saved) return std::unexpected(saved.error());
    printer = std::move(*saved);
  }
  if (!printer || printer->empty()) {
    return std::unexpected(std::string(protocol::messages::kSetupRequired));
  }
  if (protocol::is_p21_printer_name(*printer)) {
    return p21_status(*printer, p21_.last(*printer), paper);
  }
  return queue_status(*printer, paper);
}

std::expected<protocol::PrinterStatus, std::string> JobsWatch::queue_status(
    const std::string& queue, const std::optional<protocol::PaperQuery>& paper) {
  auto status = port_.printer_status(queue, paper);
  if (!status) return std::unexpected(status.error());
  // A print system that did not answer about the queue is not asked about the labels in it
  // too: one deadline is all a status costs.
  if (status->state != "unreachable") {
    if (auto followed = follow(); !followed) return std::unexpected(followed.error());
  }
  std::lock_guard lock(mutex_);
  for (const Pending& label : pending()) {
    if (label.answered && label.spooled.queue == queue) ++status->waiting;
  }
  return status;
}

std::expected<protocol::CancelledLabels, std::string> JobsWatch::cancel_waiting() {
  auto saved = saved_printer();
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return std::unexpected(std::string(protocol::messages::kSetupRequired));
  const std::string& queue = **saved;
  if (auto followed = follow(); !followed) return std::unexpected(followed.error());

  std::vector<protocol::SpooledLabel> ours;
  {
    std::lock_guard lock(mutex_);
    for (Pending& label : pending()) {
      if (label.answered && label.spooled.queue == queue) ours.push_back(std::move(label.label));
    }
  }
  protocol::CancelledLabels outcome;
  std::optional<std::string> failure;
  // One at a time: a label that finished meanwhile cannot be cancelled, and must not stop
  // the others from being cancelled.
  for (const protocol::SpooledLabel& label : ours) {
    if (auto cancelled = port_.cancel_spooled({label}); cancelled) {
      ++outcome.cancelled;
    } else if (!failure) {
      failure = cancelled.error();
    }
  }
  // Asked again at once, so the job list shows them cancelled on its next look.
  if (auto followed = follow(Freshness::Now); !followed) return std::unexpected(followed.error());
  if (outcome.cancelled == 0 && failure) {
    std::lock_guard lock(mutex_);
    const bool still_waiting = std::ranges::any_of(pending(), [&](const Pending& label) {
      return label.answered && label.spooled.queue == queue;
    });
    if (still_waiting) return std::unexpected(*failure);
  }
  return outcome;
}

std::expected<PrinterWatch, std::string> JobsWatch::printer_watch() {
  auto saved = saved_printer();
  if (!saved) return std::unexpected(saved.error());
  const bool on_cups = *saved && !protocol::is_p21_printer_name(**saved);
  PrinterWatch watch;
  // The saved queue's health even with nothing of ours pending: a queue that stopped accepting
  // refuses each label at once, so none ever waits, and the tray must still say so. The tray
  // asks only while the window is shown, a label waits or a warning stands.
  if (on_cups) {
    auto status = queue_status(**saved, std::nullopt);
    if (!status) return std::unexpected(status.error());
    watch.status = std::move(*status);
  } else if (auto followed = follow(); !followed) {
    return std::unexpected(followed.error());
  }
  if (*saved && !on_cups) watch.status = p21_status(**saved, p21_.last(**saved), std::nullopt);

  std::lock_guard lock(mutex_);
  const auto now = std::chrono::system_clock::now();
  const std::chrono::system_clock::duration zero{0};
  for (const Pending& label : pending()) {
    if (!label.answered) continue;
    ++watch.pending;
    const auto waited =
        std::chrono::floor<std::chrono::seconds>(std::max(now - label.submitted, zero));
    if (watch.longest_waiting_printer.empty() || waited > watch.longest_wait) {
      watch.longest_wait = waited;
      watch.longest_waiting_printer = label.spooled.queue;
    }
  }
  return watch;
}

}  // namespace pellora::service
