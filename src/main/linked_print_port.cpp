/*
 * Passes each printing call straight to the label and printer functions linked into the same
 * binary and keeps no state between calls. Results go through shown(), which hands a value on and
 * turns an error into its display text, so callers of the port see only strings as errors. Two
 * methods differ: preview_label returns its result as it is, and cancel_spooled converts its error
 * by hand.
 */
#include "main/linked_print_port.hpp"

#include "label/label.hpp"
#include "label/logo.hpp"
#include "printer/preview.hpp"
#include "printer/printer.hpp"
#include "printer/spooler.hpp"

namespace pellora::main {
namespace {

// The modules' errors become their display texts here, at the edge of the port.
template <typename T, typename E>
std::expected<T, std::string> shown(std::expected<T, E> result) {
  if (!result) return std::unexpected(result.error().display());
  // Moved, since result belongs to this function: a vector of picture bytes changes hands without
  // a copy.
  return std::move(*result);
}

}  // namespace

std::expected<std::filesystem::path, std::string> LinkedPrintPort::render_label(
    std::string_view code, const protocol::AppSettings& settings,
    const std::filesystem::path& output_dir) {
  return shown(label::render_label(code, settings, output_dir));
}

std::expected<std::vector<protocol::PrinterInfo>, std::string> LinkedPrintPort::list_printers() {
  return shown(printer::list_printers());
}

std::expected<std::string, std::string> LinkedPrintPort::submit(
    const std::filesystem::path& label_path, const protocol::AppSettings& settings) {
  return shown(printer::submit(label_path, settings));
}

std::expected<std::vector<std::uint8_t>, std::string> LinkedPrintPort::preview_label(
    std::string_view code, const protocol::AppSettings& settings) {
  // No shown() here: the error must already convert to std::string, which has no display() to
  // call.
  return printer::preview_label(code, settings);
}

std::expected<protocol::PrinterStatus, std::string> LinkedPrintPort::printer_status(
    std::string_view printer, const std::optional<protocol::PaperQuery>& paper) {
  return shown(printer::printer_status(printer, paper));
}

std::expected<std::vector<std::optional<protocol::SpoolerJob>>, std::string>
LinkedPrintPort::spooler_jobs(const std::vector<protocol::SpooledLabel>& labels) {
  return shown(printer::spooler_jobs(labels));
}

std::expected<void, std::string> LinkedPrintPort::cancel_spooled(
    const std::vector<protocol::SpooledLabel>& labels) {
  // With void as the value type, *result in shown() would give std::move nothing to take, so that
  // template cannot be used; the empty braces below are the success value.
  auto cancelled = printer::cancel_spooled(labels);
  if (!cancelled) return std::unexpected(cancelled.error().display());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> LinkedPrintPort::logo_picture(
    std::string_view logo_data, std::uint32_t longest_side) {
  return shown(label::logo_picture(logo_data, longest_side));
}

}  // namespace pellora::main
