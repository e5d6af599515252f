#pragma once
// The program's printing port: the print module, loaded on the first call that needs it, so a
// status request, a duplicate job or a refused one never pays for the printing libraries.

#include <mutex>
#include <optional>

#include "main/print_backend.h"
#include "platform/dynamic_library.hpp"
#include "service/print_port.hpp"

namespace pellora::main {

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
  struct Loaded {
    platform::DynamicLibrary library;
    const PrintBackend* table;
  };

  // The module's table, or why it could not be loaded ("the print module could not be
  // loaded: …"). Tried once; the window calls from several threads.
  std::expected<const PrintBackend*, std::string> backend();

  std::once_flag once_;
  std::optional<std::expected<Loaded, std::string>> loaded_;
};

}  // namespace pellora::main
