/*
 * Keeps what the latest print on each P21 revealed and turns it into a printer status without
 * contacting the printer. A print enters through RememberingPort::submit, which hands the wrapped
 * port's result to P21Memory::note_print. P21Memory::last later copies the report out, and
 * p21_status builds the status from that copy. The other RememberingPort calls go straight to the
 * wrapped port and leave the memory untouched.
 */
#include "service/p21_status.hpp"

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace pellora::service {

// The condition is found by searching the error for the message constants, so extra text around
// them does no harm, but a port that words these refusals differently would go unnoticed. An error
// holding both texts counts as an open lid, which is tested first.
void P21Memory::note_print(std::string_view printer,
                           const std::expected<std::string, std::string>& outcome,
                           std::chrono::system_clock::time_point at) {
  std::optional<P21Condition> condition;
  if (outcome) {
    condition = P21Condition::Ready;
  } else if (outcome.error().find(protocol::messages::kP21LidOpen) != std::string::npos) {
    condition = P21Condition::LidOpen;
  } else if (outcome.error().find(protocol::messages::kP21NoRoll) != std::string::npos) {
    condition = P21Condition::NoRoll;
  }
  // An unrecognised failure leaves the earlier report with its old time: a print that worked at
  // 10:00, then a lost link at 10:05, still reads as ready at 10:00.
  if (!condition) return;
  std::lock_guard lock(mutex_);
  // Replaces any earlier report for this name. The times are not compared, so the last call to get
  // the lock wins.
  reports_.insert_or_assign(std::string(printer), P21Report{*condition, at});
}

// Gives a copy, so the caller can read it after the lock is released while another print replaces
// the entry.
std::optional<P21Report> P21Memory::last(std::string_view printer) const {
  std::lock_guard lock(mutex_);
  const auto found = reports_.find(printer);
  if (found == reports_.end()) return std::nullopt;
  return found->second;
}

protocol::PrinterStatus p21_status(std::string_view printer, const std::optional<P21Report>& report,
                                   const std::optional<protocol::PaperQuery>& paper) {
  protocol::PrinterStatus status;
  status.printer = std::string(printer);
  // Stands for a printer with no report too; only the lid and roll cases below change it.
  status.state = "idle";
  // Nothing stands between a label and a P21 but the conversation itself, which asks first.
  status.accepting = true;
  if (!report) {
    status.message = "No word from this P21 yet: it reports its state when a label prints";
  } else {
    const std::string at = platform::rfc3339_utc(report->at);
    switch (report->condition) {
      case P21Condition::Ready:
        status.message = fmt::format("Ready at {}", at);
        break;
      case P21Condition::LidOpen:
        status.state = "stopped";
        status.reasons = {"door-open"};
        status.message = fmt::format("Lid open at {}", at);
        break;
      case P21Condition::NoRoll:
        status.state = "stopped";
        status.reasons = {"media-empty"};
        status.message = fmt::format("No label roll at {}", at);
        break;
    }
  }
  if (paper) {
    // The P21 takes one label size and refuses every other before it prints.
    const bool fits =
        protocol::is_p21_paper_size(paper->paperWidthIn, paper->paperHeightIn) && paper->dpi == 203;
    // Both size and resolution must match: a paper of the right size at 300 dpi is still refused.
    status.fit = fits ? protocol::FitVerdict{"whole", 100, "The P21 prints this label whole."}
                      : protocol::FitVerdict{"refused", 0,
                                             "The P21 prints only 40 x 14 mm labels at 203 dpi."};
  }
  return status;
}

std::expected<std::filesystem::path, std::string> RememberingPort::render_label(
    std::string_view code, const protocol::AppSettings& settings,
    const std::filesystem::path& output_dir) {
  return port_.render_label(code, settings, output_dir);
}

std::expected<std::vector<protocol::PrinterInfo>, std::string> RememberingPort::list_printers() {
  return port_.list_printers();
}

std::expected<std::string, std::string> RememberingPort::submit(
    const std::filesystem::path& label_path, const protocol::AppSettings& settings) {
  auto outcome = port_.submit(label_path, settings);
  // Without the name check, a label accepted by a CUPS queue would be remembered as a ready P21.
  if (settings.printerName && protocol::is_p21_printer_name(*settings.printerName)) {
    // The clock is read after the port returns, so the report is dated by the end of the attempt.
    memory_.note_print(*settings.printerName, outcome, std::chrono::system_clock::now());
  }
  return outcome;
}

std::expected<protocol::PrinterStatus, std::string> RememberingPort::printer_status(
    std::string_view printer, const std::optional<protocol::PaperQuery>& paper) {
  // Remembered reports are not consulted here, even for a P21 name.
  return port_.printer_status(printer, paper);
}

std::expected<std::vector<std::optional<protocol::SpoolerJob>>, std::string>
RememberingPort::spooler_jobs(const std::vector<protocol::SpooledLabel>& labels) {
  return port_.spooler_jobs(labels);
}

std::expected<void, std::string> RememberingPort::cancel_spooled(
    const std::vector<protocol::SpooledLabel>& labels) {
  return port_.cancel_spooled(labels);
}

std::expected<std::vector<std::uint8_t>, std::string> RememberingPort::preview_label(
    std::string_view code, const protocol::AppSettings& settings) {
  return port_.preview_label(code, settings);
}

std::expected<std::vector<std::uint8_t>, std::string> RememberingPort::logo_picture(
    std::string_view logo_data, std::uint32_t longest_side) {
  return port_.logo_picture(logo_data, longest_side);
}

}  // namespace pellora::service
