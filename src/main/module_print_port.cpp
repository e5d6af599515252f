#include "main/module_print_port.hpp"

#include <utility>

namespace pellora::main {
namespace {

std::expected<platform::DynamicLibrary, std::string> open_module(const PrintBackend*& table) {
  const auto path = platform::find_module("pellora-print");
  auto library = platform::DynamicLibrary::open(path);
  if (!library) return std::unexpected(library.error());
  auto entry = library->symbol(PELLORA_PRINT_BACKEND_SYMBOL);
  if (!entry) return std::unexpected(entry.error());
  table = reinterpret_cast<decltype(&pellora_print_backend)>(*entry)();
  if (table == nullptr || table->size != sizeof(PrintBackend)) {
    return std::unexpected(path.string() + " belongs to another build of the program");
  }
  return std::move(*library);
}

}  // namespace

// The module is never unloaded: the font and D-Bus libraries behind it cannot be torn down
// safely, and the process ends soon after anyway.
std::expected<const PrintBackend*, std::string> ModulePrintPort::backend() {
  std::call_once(once_, [this] {
    const PrintBackend* table = nullptr;
    auto library = open_module(table);
    if (library) {
      loaded_.emplace(Loaded{std::move(*library), table});
    } else {
      loaded_.emplace(std::unexpected("the print module could not be loaded: " + library.error()));
    }
  });
  if (!*loaded_) return std::unexpected((*loaded_).error());
  return (*loaded_)->table;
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
