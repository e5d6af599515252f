#include "printer/spooler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "printer/fit_check.hpp"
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
  return status;
}

std::expected<std::vector<std::optional<protocol::SpoolerJob>>, PrintError> spooler_jobs(
    const std::vector<std::string>& spool_references, std::chrono::milliseconds deadline) {
  std::vector<std::optional<protocol::SpoolerJob>> jobs(spool_references.size());
  // Which references name which job of which queue.
  std::map<std::string, std::vector<std::pair<std::size_t, int>>> by_queue;
  for (std::size_t i = 0; i < spool_references.size(); ++i) {
    if (auto spooled = spooled_job(spool_references[i])) {
      by_queue[spooled->queue].emplace_back(i, spooled->job_id);
    }
  }
  if (by_queue.empty()) return jobs;
  auto connection = IppConnection::open(deadline);
  if (!connection) return std::unexpected(status_error(connection.error()));

  for (const auto& [queue, wanted] : by_queue) {
    // Labels waiting in a stopped queue are the common case: one Get-Jobs tells of all of
    // them at once, and only those it does not list (finished since) are asked one by one.
    std::map<int, protocol::SpoolerJob> unfinished;
    if (wanted.size() > 1) {
      auto listed = connection->unfinished_jobs(queue, kJobAttributes);
      if (!listed && listed.error().kind == IppError::Kind::NotAnswering) {
        return std::unexpected(status_error(listed.error()));
      }
      if (listed) {
        for (const IppResponse& job : job_groups(listed->view())) {
          if (auto id = job.view().integer("job-id")) unfinished[*id] = spooler_job(job.view());
        }
      }
    }
    for (const auto& [index, job_id] : wanted) {
      if (auto found = unfinished.find(job_id); found != unfinished.end()) {
        jobs[index] = std::move(found->second);
        continue;
      }
      auto answer = connection->job_attributes(job_id, kJobAttributes);
      if (!answer) {
        // A job the scheduler has forgotten (its history was purged) has nothing more to say.
        if (answer.error().kind == IppError::Kind::NotFound) continue;
        return std::unexpected(status_error(answer.error()));
      }
      jobs[index] = spooler_job(answer->view());
    }
  }
  return jobs;
}

std::expected<void, PrintError> cancel_spooled(const std::vector<std::string>& spool_references,
                                               std::chrono::milliseconds deadline) {
  std::optional<IppConnection> connection;
  for (const std::string& reference : spool_references) {
    const auto spooled = spooled_job(reference);
    if (!spooled) continue;
    if (!connection) {
      auto opened = IppConnection::open(deadline);
      if (!opened) return std::unexpected(status_error(opened.error()));
      connection.emplace(std::move(*opened));
    }
    auto cancelled = connection->cancel_job(spooled->job_id);
    if (!cancelled) return std::unexpected(status_error(cancelled.error()));
  }
  return {};
}

}  // namespace pellora::printer
