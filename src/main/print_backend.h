#ifndef PELLORA_PRINT_BACKEND_H
#define PELLORA_PRINT_BACKEND_H
// The printing path - label renderer, printer discovery and submission, the P21 - lives in an
// on-demand module. Its libraries (text shaping, fonts, images) take
// longer to load than the whole answer to a status request, and Chrome starts the host anew
// for every connection; so the module hands the executable this table, and the executable's
// ModulePrintPort loads it on the first call that renders, lists or prints.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"

namespace pellora::main {

struct PrintBackend {
  // sizeof(PrintBackend) as the module was built, then the build's version: a module from
  // another build is refused (an upgrade replaces the files under a running process).
  std::uint32_t size;
  std::string_view build;
  std::expected<std::filesystem::path, std::string> (*render_label)(
      std::string_view code, const protocol::AppSettings& settings,
      const std::filesystem::path& output_dir);
  std::expected<std::vector<protocol::PrinterInfo>, std::string> (*list_printers)();
  std::expected<std::string, std::string> (*submit)(const std::filesystem::path& label_path,
                                                    const protocol::AppSettings& settings);
  std::expected<std::vector<std::uint8_t>, std::string> (*preview_label)(
      std::string_view code, const protocol::AppSettings& settings);
  std::expected<protocol::PrinterStatus, std::string> (*printer_status)(
      std::string_view printer, const std::optional<protocol::PaperQuery>& paper);
  std::expected<std::vector<std::optional<protocol::SpoolerJob>>, std::string> (*spooler_jobs)(
      const std::vector<protocol::SpooledLabel>& labels);
  std::expected<void, std::string> (*cancel_spooled)(
      const std::vector<protocol::SpooledLabel>& labels);
  std::expected<std::vector<std::uint8_t>, std::string> (*logo_picture)(std::string_view logo_data,
                                                                        std::uint32_t longest_side);
};

}  // namespace pellora::main

#define PELLORA_PRINT_BACKEND_SYMBOL "pellora_print_backend"
extern "C" const pellora::main::PrintBackend* pellora_print_backend();

#endif
