#pragma once
// Which backend a printer name goes to: "p21:" + address is a NELKO P21 over Bluetooth, any
// other name a CUPS destination. The listing is CUPS's destinations, then the paired P21s.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p21/p21.hpp"
#include "printer/cups_commands.hpp"
#include "printer/printer.hpp"
#include "protocol/messages.hpp"

namespace pellora::printer {

// True for the printer names that address a P21: exactly "p21:" at the start, case-sensitive.
bool is_p21_printer_name(std::string_view printer_name);

// Appends one entry per paired P21, after whatever the list already holds.
void append_p21_printers(std::vector<protocol::PrinterInfo>& printers,
                         std::span<const p21::PairedP21> devices);
// The same with the devices the platform reports as paired.
void append_p21_printers(std::vector<protocol::PrinterInfo>& printers);

// list_printers and submit with the CUPS commands at the given places.
std::expected<std::vector<protocol::PrinterInfo>, PrintError> list_printers(
    const CupsTools& tools, const CupsLimits& limits = {});
std::expected<std::string, PrintError> submit(const std::filesystem::path& label_path,
                                              const protocol::AppSettings& settings,
                                              const CupsTools& tools,
                                              const CupsLimits& limits = {});

}  // namespace pellora::printer
