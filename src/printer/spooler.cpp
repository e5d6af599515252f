#include "printer/spooler.hpp"

#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "printer/fit_check.hpp"
#include "printer/job_owner.hpp"
#include "printer/routing.hpp"

namespace pellora::printer {
namespace {

constexpr std::string_view kHealthAttributes[] = {
    "printer-state", "printer-state-reasons", "printer-state-message", "printer-is-accepting-jobs"};

constexpr std::string_view kJobAttributes[] = {
    "job-state", "job-state-reasons", "job-media-sheets-completed", "job-printer-state-message"};

PrintError status_error(const IppError& error) {
  return PrintError{PrintError::Kind::StatusFailed, error.display()};
}

// What is asked of a job: its state, and what shows whether it is ours.
std::vector<std::string_view> asked_of_a_job() {
  std::vector<std::string_view> names(std::begin(kJobAttributes), std::end(kJobAttributes));
  const auto ownership = ownership_attributes();
  names.insert(names.end(), ownership.begin(), ownership.end());
  return names;
}

// lp sends as the account the program runs as (libcups's user, which lp takes the same way),
// from this computer as the scheduler sees it.
LabelSender label_sender(const IppConnection& connection) {
  return LabelSender{cupsUser(), connection.sender_host_names()};
}

}  // namespace

protocol::PrinterStatus printer_health(std::string_view printer, const IppView& attributes) {
  protocol::PrinterStatus status;
  status.printer = std::string(printer);
  status.state = attributes.text("printer-state").value_or("unreachable");
  if (status.state != "idle" && status.state != "processing" && status.state != "stopped") {
    status.state = "unreachable";
  }
  status.accepting = attributes.boolean("printer-is-accepting-jobs").value_or(false);
  for (std::string& reason : attributes.keywords("printer-state-reasons")) {
    if (reason != "none") status.reasons.push_back(std::move(reason));
  }
  status.message = attributes.text("printer-state-message").value_or("");
  return status;
}

protocol::SpoolerJob spooler_job(const IppView& attributes) {
  protocol::SpoolerJob job;
  job.state = attributes.text("job-state").value_or("");
  job.reasons = attributes.keywords("job-state-reasons");
  std::erase(job.reasons, "none");
  job.sheets = attributes.integer("job-media-sheets-completed").value_or(0);
  job.message = attributes.text("job-printer-state-message").value_or("");
  return job;
}

std::expected<protocol::PrinterStatus, PrintError> printer_status(
    std::string_view printer, const std::optional<protocol::PaperQuery>& paper,
    std::chrono::milliseconds deadline) {
  if (is_p21_printer_name(printer)) {
    return std::unexpected(
        PrintError{PrintError::Kind::StatusFailed, fmt::format("{} is not a CUPS queue", printer)});
  }
  const auto unanswered = [&](const IppError& error, std::string_view state,
                              std::string_view fit_why) {
    protocol::PrinterStatus status;
    status.printer = std::string(printer);
    status.state = std::string(state);
    status.message = error.display();
    if (paper) status.fit = fit_not_checked(fit_why);
    return status;
  };
  const auto unreachable = [&](const IppError& error) {
    return unanswered(error, "unreachable", "the print system did not answer");
  };
  auto connection = IppConnection::open(deadline);
  if (!connection) return unreachable(connection.error());

  std::vector<std::string_view> names(std::begin(kHealthAttributes), std::end(kHealthAttributes));
  if (paper) {
    const auto more = fit_attributes();
    names.insert(names.end(), more.begin(), more.end());
  }
  auto answer = connection->printer_attributes(printer, names);
  if (!answer) {
    // A queue deleted or renamed under a saved profile is the seller's news, not a failure
    // to ask: the labels sent to it are refused until it is back or another is saved.
    if (answer.error().kind == IppError::Kind::NotFound) {
      return unanswered(answer.error(), "gone", "the print system has no such printer");
    }
    return unreachable(answer.error());
  }
  auto status = printer_health(printer, answer->view());
  if (paper) status.fit = check_fit(*connection, printer, answer->view(), *paper).verdict;
  // A queue may be behind a password (or closed to this account) while the scheduler answers
  // everything above: the queue's own rules judge a job only where lp sends it. Asked as lp
  // asks, without credentials; any other answer leaves the queue's word as it is.
  if (auto valid = connection->validate_job(printer); !valid) {
    if (valid.error().kind == IppError::Kind::NeedsPassword ||
        valid.error().kind == IppError::Kind::NotAllowed) {
      status.state = std::string(protocol::kRefusedQueue);
      status.message = valid.error().display();
    }
  }
  return status;
}

std::expected<std::vector<std::optional<protocol::SpoolerJob>>, PrintError> spooler_jobs(
    const std::vector<protocol::SpooledLabel>& labels, std::chrono::milliseconds deadline) {
  std::vector<std::optional<protocol::SpoolerJob>> jobs(labels.size());
  // Which labels name which job of which queue.
  std::map<std::string, std::vector<std::pair<std::size_t, int>>> by_queue;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (auto spooled = spooled_job(labels[i].spoolReference)) {
      by_queue[spooled->queue].emplace_back(i, spooled->job_id);
    }
  }
  if (by_queue.empty()) return jobs;
  auto connection = IppConnection::open(deadline);
  if (!connection) return std::unexpected(status_error(connection.error()));
  const LabelSender sender = label_sender(*connection);
  const auto names = asked_of_a_job();
  const protocol::SpoolerJob forgotten{std::string(protocol::kForgottenLabel), {}, 0, {}};

  for (const auto& [queue, wanted] : by_queue) {
    // Labels waiting in a stopped queue are the common case: one Get-Jobs tells of all of
    // them at once, and only those it does not list (finished since) are asked one by one.
    std::map<int, IppResponse> unfinished;
    if (wanted.size() > 1) {
      auto listed = connection->unfinished_jobs(queue, names);
      if (!listed && listed.error().kind == IppError::Kind::NotAnswering) {
        return std::unexpected(status_error(listed.error()));
      }
      if (listed) {
        for (IppResponse& job : job_groups(listed->view())) {
          if (auto id = job.view().integer("job-id"))
            unfinished.insert_or_assign(*id, std::move(job));
        }
      }
    }
    for (const auto& [index, job_id] : wanted) {
      const protocol::SpooledJob spooled{queue, job_id};
      if (auto found = unfinished.find(job_id); found != unfinished.end()) {
        // Listed under our number in our queue, but maybe not ours: then ours is gone.
        jobs[index] = is_our_job(found->second.view(), spooled, labels[index], sender)
                          ? spooler_job(found->second.view())
                          : forgotten;
        continue;
      }
      auto answer = connection->job_attributes(queue, job_id, names);
      if (!answer) {
        // The scheduler no longer has the job (its history was purged, the queue deleted, the
        // scheduler started afresh): that is all it will ever say of the label.
        if (answer.error().kind == IppError::Kind::NotFound) {
          jobs[index] = forgotten;
          continue;
        }
        // It would not say (it asks who we are): no word this time.
        if (answer.error().kind == IppError::Kind::Refused ||
            answer.error().kind == IppError::Kind::NotAllowed) {
          continue;
        }
        return std::unexpected(status_error(answer.error()));
      }
      jobs[index] = is_our_job(answer->view(), spooled, labels[index], sender)
                        ? spooler_job(answer->view())
                        : forgotten;
    }
  }
  return jobs;
}

std::expected<void, PrintError> cancel_spooled(const std::vector<protocol::SpooledLabel>& labels,
                                               std::chrono::milliseconds deadline) {
  std::optional<IppConnection> connection;
  LabelSender sender;
  for (const protocol::SpooledLabel& label : labels) {
    const auto spooled = spooled_job(label.spoolReference);
    if (!spooled) continue;
    if (!connection) {
      auto opened = IppConnection::open(deadline);
      if (!opened) return std::unexpected(status_error(opened.error()));
      connection.emplace(std::move(*opened));
      sender = label_sender(*connection);
    }
    // Checked on this connection right before: a job number the scheduler gave someone else
    // since is never cancelled, whatever the rights of the account the program runs as.
    auto job = connection->job_attributes(spooled->queue, spooled->job_id, asked_of_a_job());
    if (!job) return std::unexpected(status_error(job.error()));
    if (!is_our_job(job->view(), *spooled, label, sender)) {
      return std::unexpected(
          PrintError{PrintError::Kind::StatusFailed,
                     fmt::format("the print system no longer has the label {}-{}", spooled->queue,
                                 spooled->job_id)});
    }
    auto cancelled = connection->cancel_job(spooled->queue, spooled->job_id);
    if (!cancelled) return std::unexpected(status_error(cancelled.error()));
  }
  return {};
}

}  // namespace pellora::printer
