#pragma once
// Whether a label of a given size comes out whole on a CUPS queue, judged from what the queue
// says of itself over IPP (its media sizes and ranges, the margins of each size, its
// resolutions), before anything is printed. It informs the seller; it never refuses a save or
// a print.
//
// How a label comes out depends on who fits it to the page:
// - a queue with a printer driver (a PPD) hands the label to CUPS's image filter, which tiles
//   a label larger than the driver's printable area over several pages. Printed with
//   `print-scaling=none` the filter instead makes the custom page large enough to hold the
//   label inside the driver's margins, so the label comes out whole at true size; on one of
//   the driver's own sizes (which cannot grow) the margins crop it. A label wider than the
//   widest page the driver takes is cut at that width.
// - a driverless queue (`lpadmin -m everywhere`) hands the label to the printer, which shrinks
//   a label larger than its printable area to fit it, and cancels a job of a size it does not
//   take.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "printer/ipp_client.hpp"
#include "protocol/messages.hpp"

namespace pellora::printer {

// Margins in hundredths of millimetres (IPP's unit), from each edge of the label.
struct Margins {
  std::int32_t left = 0;
  std::int32_t right = 0;
  std::int32_t top = 0;
  std::int32_t bottom = 0;

  friend bool operator==(const Margins&, const Margins&) = default;
};

// Everything the check concludes for one queue and one size.
struct LabelFit {
  protocol::FitVerdict verdict;
  // The queue tiles a label larger than its printable area unless `lp` asks for
  // print-scaling=none: the one change to the written lp arguments.
  bool needs_unscaled_print = false;
  // The driver's margins for custom sizes are needed but the IPP answer does not carry them
  // (CUPS before 2.4.3 leaves them out): read them from the queue's PPD and judge again.
  bool needs_driver_margins = false;
};

// The printer attributes the verdict reads; asked for together with the health attributes.
std::span<const std::string_view> fit_attributes();

// The verdict for a label of `paper` on the queue whose Get-Printer-Attributes answer is
// `printer`. `driver_margins` are the margins the queue's driver keeps on custom sizes, when
// known besides the answer (from its PPD).
LabelFit judge_fit(const IppView& printer, const protocol::PaperQuery& paper,
                   const std::optional<Margins>& driver_margins = std::nullopt);

// judge_fit's verdict alone.
protocol::FitVerdict fit_verdict(const IppView& printer, const protocol::PaperQuery& paper);

// The margins a PPD declares for custom sizes (its "*HWMargins: left bottom right top" in
// points); none when it declares none or the line does not read as four numbers.
std::optional<Margins> ppd_custom_margins(std::string_view ppd);

// The verdict for a queue that could not be asked (no answer in time, no such queue).
protocol::FitVerdict fit_not_checked(std::string_view why);

// Asks the scheduler about `queue` (and, when the answer leaves the custom margins out, the
// queue's PPD) and judges the label. Errors are the connection's.
std::expected<LabelFit, IppError> check_fit(IppConnection& connection, std::string_view queue,
                                            const protocol::PaperQuery& paper);
// check_fit on an answer already in hand (the health request asked for the fit attributes).
LabelFit check_fit(IppConnection& connection, std::string_view queue, const IppView& printer,
                   const protocol::PaperQuery& paper);

}  // namespace pellora::printer
