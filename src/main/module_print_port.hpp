#pragma once
// The program's printing port: the print module, loaded on the first call that needs it, so a
// status request, a duplicate job or a refused one never pays for the printing libraries.

#include <string_view>

#include "main/print_backend.h"
#include "platform/module_loader.hpp"
#include "service/print_port.hpp"

namespace pellora::main {

// What a print answers when the module installed now belongs to another build than the running
// program, or the program itself was replaced: the package was upgraded (or rolled back) while
// the browser kept this program running, and only a new start of it can print.
inline constexpr std::string_view kProgramUpdated = "Pellora was updated: restart the browser";

class ModulePrintPort final : public service::PrintPort {
 public:
  std::expected<std::filesystem::path, std::string> render_label(
      std::string_view code, const protocol::AppSettings& settings,
      const std::filesystem::path& output_dir) override;
  std::expected<std::vector<protocol::PrinterInfo>, std::string> list_printers() override;
  std::expected<std::string, std::string> submit(const std::filesystem::path& label_path,
                                                 const protocol::AppSettings& settings) override;
  std::expected<std::vector<std::uint8_t>, std::string> preview_label(
      std::string_view code, const protocol::AppSettings& settings) override;
  std::expected<protocol::PrinterStatus, std::string> printer_status(
      std::string_view printer, const std::optional<protocol::PaperQuery>& paper) override;
  std::expected<std::vector<std::optional<protocol::SpoolerJob>>, std::string> spooler_jobs(
      const std::vector<protocol::SpooledLabel>& labels) override;
  std::expected<void, std::string> cancel_spooled(
      const std::vector<protocol::SpooledLabel>& labels) override;
  std::expected<std::vector<std::uint8_t>, std::string> logo_picture(
      std::string_view logo_data, std::uint32_t longest_side) override;

 private:
  // The module's table, or why it could not be loaded ("the print module could not be
  // loaded: …", or kProgramUpdated when it is another build's or the program was replaced).
  std::expected<const PrintBackend*, std::string> backend();

  // Made with the program file as it is at the start; the window calls from several threads.
  platform::ModuleLoader<PrintBackend> loader_{"pellora-print", PELLORA_PRINT_BACKEND_SYMBOL,
                                               is_this_build, platform::running_program()};

  static bool is_this_build(const PrintBackend& table);
};

}  // namespace pellora::main
