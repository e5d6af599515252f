/*
 * Picks the backend from the printer name alone and merges both kinds of printer into one list.
 * Listing puts the prefix before a device's address and submit cuts the same prefix off again, so
 * a name taken from the list leads back to its device. CUPS errors pass through unchanged, while a
 * P21 error text is wrapped as a failed submission.
 */
#include "printer/routing.hpp"

#include <utility>

namespace pellora::printer {
namespace {

constexpr std::string_view kP21Prefix = protocol::kP21PrinterPrefix;

}  // namespace

bool is_p21_printer_name(std::string_view printer_name) {
  return protocol::is_p21_printer_name(printer_name);
}

void append_p21_printers(std::vector<protocol::PrinterInfo>& printers,
                         std::span<const p21::PairedP21> devices) {
  for (const p21::PairedP21& device : devices) {
    // A device at AA:BB:CC:DD:EE:FF is listed as p21:AA:BB:CC:DD:EE:FF. It is never marked as
    // default, so it cannot compete with the CUPS default.
    printers.push_back({.name = std::string(kP21Prefix) + device.address,
                        .displayName = device.name + " (Bluetooth)",
                        .isDefault = false});
  }
}

void append_p21_printers(std::vector<protocol::PrinterInfo>& printers) {
  append_p21_printers(printers, p21::paired_devices());
}

std::expected<std::vector<protocol::PrinterInfo>, PrintError> list_printers(
    const CupsTools& tools, const CupsLimits& limits) {
  auto printers = list_cups_printers(tools, limits);
  // A failed CUPS listing is the answer: no P21 is listed under an error.
  if (!printers) return printers;
  append_p21_printers(*printers);
  return printers;
}

std::expected<std::string, PrintError> submit(const std::filesystem::path& label_path,
                                              const protocol::AppSettings& settings,
                                              const CupsTools& tools, const CupsLimits& limits) {
  // Checked before either backend is called, since the name is dereferenced just below.
  if (!settings.printerName) {
    return std::unexpected(PrintError{PrintError::Kind::NotConfigured, {}});
  }
  const std::string& name = *settings.printerName;
  if (!is_p21_printer_name(name)) return submit_to_cups(name, label_path, settings, tools, limits);

  // The view points into settings and stays valid for the whole call. A bare prefix passes the
  // name check and gives an empty address here.
  auto reference =
      p21::submit(label_path, std::string_view(name).substr(kP21Prefix.size()), settings);
  if (!reference) {
    return std::unexpected(
        PrintError{PrintError::Kind::SubmissionFailed, std::move(reference.error())});
  }
  return std::move(*reference);
}

}  // namespace pellora::printer
