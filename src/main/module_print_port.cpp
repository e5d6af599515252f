#include "main/module_print_port.hpp"

#include <utility>

#include "platform/build_version.hpp"

namespace pellora::main {
namespace {

// Why a module could not be used: its loader's text, or that it is another build's.
struct OpenFailure {
  bool other_build = false;
  std::string why;
};

std::expected<platform::DynamicLibrary, OpenFailure> open_module(const PrintBackend*& table) {
  const auto path = platform::find_module("pellora-print");
  auto library = platform::DynamicLibrary::open(path);
  if (!library) return std::unexpected(OpenFailure{false, library.error()});
  auto entry = library->symbol(PELLORA_PRINT_BACKEND_SYMBOL);
  if (!entry) return std::unexpected(OpenFailure{false, entry.error()});
  table = reinterpret_cast<decltype(&pellora_print_backend)>(*entry)();
  // The size first: only a table of this layout has a build to compare.
  if (table == nullptr || table->size != sizeof(PrintBackend) ||
      table->build != platform::build_version()) {
    return std::unexpected(
        OpenFailure{true, path.string() + " belongs to another build of the program"});
  }
  return std::move(*library);
}

}  // namespace

// The module is never unloaded: the font and D-Bus libraries behind it cannot be torn down
// safely, and the process ends soon after anyway.
std::expected<const PrintBackend*, std::string> ModulePrintPort::backend() {
  const std::lock_guard lock(mutex_);
  if (!loaded_) {
    const PrintBackend* table = nullptr;
    auto library = open_module(table);
    if (!library) {
      if (library.error().other_build) return std::unexpected(std::string(kProgramUpdated));
      return std::unexpected("the print module could not be loaded: " + library.error().why);
    }
    loaded_.emplace(Loaded{std::move(*library), table});
  }
  return loaded_->table;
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
ModulePrintPort::spooler_jobs(const std::vector<std::string>& spool_references) {
  auto table = backend();
  if (!table) return std::unexpected(table.error());
  return (*table)->spooler_jobs(spool_references);
}

std::expected<void, std::string> ModulePrintPort::cancel_spooled(
    const std::vector<std::string>& spool_references) {
  auto table = backend();
  if (!table) return std::unexpected(table.error());
  return (*table)->cancel_spooled(spool_references);
}

std::expected<std::vector<std::uint8_t>, std::string> ModulePrintPort::logo_picture(
    std::string_view logo_data, std::uint32_t longest_side) {
  auto table = backend();
  if (!table) return std::unexpected(table.error());
  return (*table)->logo_picture(logo_data, longest_side);
}

}  // namespace pellora::main
