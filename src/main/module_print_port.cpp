/*
 * Serves each printing call through a table of functions that loader_ supplies from the print
 * module. Every port method takes the same path: backend() asks for the table, a failure there
 * becomes the error of the call, and otherwise the matching table entry gets the arguments
 * unchanged and its result is returned as it is.
 */
#include "main/module_print_port.hpp"

#include "platform/build_version.hpp"

namespace pellora::main {

// The && stops at a differing size, so build is not read from a table laid out otherwise, where
// other data could lie at its offset.
bool ModulePrintPort::is_this_build(const PrintBackend& table) {
  // The size first: only a table of this layout has a build to compare.
  return table.size == sizeof(PrintBackend) && table.build == platform::build_version();
}

// The module is never unloaded: the font and D-Bus libraries behind it cannot be torn down
// safely, and the process ends soon after anyway.
std::expected<const PrintBackend*, std::string> ModulePrintPort::backend() {
  // Asked anew on every call: this class keeps no table pointer or earlier failure of its own, so
  // anything remembered between calls is held by loader_.
  auto table = loader_.table();
  if (table) return *table;
  // This kind is answered with the fixed text alone, which tells the user what to do; the other
  // kinds carry the loader's detail.
  if (table.error().kind == platform::ModuleFailure::Kind::OtherBuild) {
    return std::unexpected(std::string(kProgramUpdated));
  }
  return std::unexpected("the print module could not be loaded: " + table.error().detail);
}

std::expected<std::filesystem::path, std::string> ModulePrintPort::render_label(
    std::string_view code, const protocol::AppSettings& settings,
    const std::filesystem::path& output_dir) {
  auto table = backend();
  // This return must come before the table is used, as dereferencing an expected that holds an
  // error is undefined. The error is already display text and needs no conversion.
  if (!table) return std::unexpected(table.error());
  return (*table)->render_label(code, settings, output_dir);
}

std::expected<std::vector<protocol::PrinterInfo>, std::string> ModulePrintPort::list_printers() {
  auto table = backend();
  if (!table) return std::unexpected(table.error());
  return (*table)->list_printers();
}

std::expected<std::string, std::string> ModulePrintPort::submit(
    const std::filesystem::path& label_path, const protocol::AppSettings& settings) {
  auto table = backend();
  if (!table) return std::unexpected(table.error());
  return (*table)->submit(label_path, settings);
}

std::expected<std::vector<std::uint8_t>, std::string> ModulePrintPort::preview_label(
    std::string_view code, const protocol::AppSettings& settings) {
  auto table = backend();
  if (!table) return std::unexpected(table.error());
  return (*table)->preview_label(code, settings);
}

std::expected<protocol::PrinterStatus, std::string> ModulePrintPort::printer_status(
    std::string_view printer, const std::optional<protocol::PaperQuery>& paper) {
  auto table = backend();
  if (!table) return std::unexpected(table.error());
  return (*table)->printer_status(printer, paper);
}

std::expected<std::vector<std::optional<protocol::SpoolerJob>>, std::string>
ModulePrintPort::spooler_jobs(const std::vector<protocol::SpooledLabel>& labels) {
  auto table = backend();
  if (!table) return std::unexpected(table.error());
  return (*table)->spooler_jobs(labels);
}

std::expected<void, std::string> ModulePrintPort::cancel_spooled(
    const std::vector<protocol::SpooledLabel>& labels) {
  auto table = backend();
  if (!table) return std::unexpected(table.error());
  // Success carries no value, yet the result can be forwarded like the others because nothing here
  // unwraps it.
  return (*table)->cancel_spooled(labels);
}

std::expected<std::vector<std::uint8_t>, std::string> ModulePrintPort::logo_picture(
    std::string_view logo_data, std::uint32_t longest_side) {
  auto table = backend();
  if (!table) return std::unexpected(table.error());
  return (*table)->logo_picture(logo_data, longest_side);
}

}  // namespace pellora::main
