#pragma once
// Whether a label of a given size comes out whole on a CUPS queue, judged from what the queue
// says of itself over IPP (its media sizes and ranges, the margins of each size, its
// resolutions), before anything is printed. It informs the seller; it never refuses a save or
// a print.

#include <span>
#include <string_view>

#include "printer/ipp_client.hpp"
#include "protocol/messages.hpp"

namespace pellora::printer {

// The printer attributes the verdict reads; asked for together with the health attributes.
std::span<const std::string_view> fit_attributes();

// The verdict for a label of `paper` on the queue whose Get-Printer-Attributes answer is
// `printer`.
protocol::FitVerdict fit_verdict(const IppView& printer, const protocol::PaperQuery& paper);

}  // namespace pellora::printer
