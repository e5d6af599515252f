#pragma once
// What the print system says after `lp` has answered: a queue's health, what became of the
// labels handed to it, and cancelling them. Read over IPP with short deadlines, never under the
// operations lock: a busy show must not hold these answers up.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printer/ipp_client.hpp"
#include "printer/printer.hpp"
#include "protocol/messages.hpp"

namespace pellora::printer {

// The health of a queue from its Get-Printer-Attributes answer (waiting left at 0, no fit).
protocol::PrinterStatus printer_health(std::string_view printer, const IppView& attributes);

// A job's state from its Get-Job-Attributes answer.
protocol::SpoolerJob spooler_job(const IppView& attributes);

// Asks the scheduler about `printer`; with a paper, judges that label's fit too. A scheduler
// that does not answer gives the status "unreachable", one that has no such queue "gone"; a
// P21's name is an error.
std::expected<protocol::PrinterStatus, PrintError> printer_status(
    std::string_view printer, const std::optional<protocol::PaperQuery>& paper,
    std::chrono::milliseconds deadline = std::chrono::seconds(3));

// One entry per label (see PrintPort::spooler_jobs): a job is told of only once its own
// attributes show it is that label (job_owner.hpp); a job the scheduler no longer has, or a
// number that now names someone else's job, is "forgotten".
std::expected<std::vector<std::optional<protocol::SpoolerJob>>, PrintError> spooler_jobs(
    const std::vector<protocol::SpooledLabel>& labels,
    std::chrono::milliseconds deadline = std::chrono::seconds(3));

// Cancels each label's job, each only once it was checked ours on the same connection just
// before; the error names the first that could not be cancelled.
std::expected<void, PrintError> cancel_spooled(
    const std::vector<protocol::SpooledLabel>& labels,
    std::chrono::milliseconds deadline = std::chrono::seconds(3));

}  // namespace pellora::printer
