#include "main/module_print_port.hpp"

#include <algorithm>
#include <utility>

#include "platform/build_version.hpp"
#include "platform/program_file.hpp"

namespace pellora::main {

// The module is never unloaded: the font and D-Bus libraries behind it cannot be torn down
// safely, and the process ends soon after anyway.
std::expected<const PrintBackend*, std::string> ModulePrintPort::backend() {
  const std::lock_guard lock(mutex_);
  if (loaded_) return loaded_->table;

  const auto path = platform::find_module("pellora-print");
  // A file already found to be another build's is not loaded again: it stays what it was.
  const auto id = platform::file_id(path);
  if (id && std::ranges::find(refused_ids_, *id) != refused_ids_.end()) {
    return std::unexpected(std::string(kProgramUpdated));
  }
  auto library = platform::DynamicLibrary::open(path);
  if (!library) return std::unexpected("the print module could not be loaded: " + library.error());
  auto entry = library->symbol(PELLORA_PRINT_BACKEND_SYMBOL);
  if (!entry) return std::unexpected("the print module could not be loaded: " + entry.error());
  const PrintBackend* table = reinterpret_cast<decltype(&pellora_print_backend)>(*entry)();
  // The size first: only a table of this layout has a build to compare.
  if (table == nullptr || table->size != sizeof(PrintBackend) ||
      table->build != platform::build_version()) {
    // The loader keeps it (it cannot be unloaded); keeping it open here too keeps its name
    // its own, so the file an upgrade or a rollback puts in its place is loaded afresh.
    refused_.push_back(std::move(*library));
    if (id) refused_ids_.push_back(*id);
    return std::unexpected(std::string(kProgramUpdated));
  }
  loaded_.emplace(Loaded{std::move(*library), table});
  return table;
}

std::expected<std::filesystem::path, std::string> ModulePrintPort::render_label(
    std::string_view code, const protocol::AppSettings& settings,
    const std::filesystem::path& output_dir) {
  auto table = backend();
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
  return (*table)->cancel_spooled(labels);
}

std::expected<std::vector<std::uint8_t>, std::string> ModulePrintPort::logo_picture(
    std::string_view logo_data, std::uint32_t longest_side) {
  auto table = backend();
  if (!table) return std::unexpected(table.error());
  return (*table)->logo_picture(logo_data, longest_side);
}

}  // namespace pellora::main
