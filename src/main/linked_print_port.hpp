#pragma once
// The printing path linked into the calling binary: the renderer and the printer module called
// directly. The print module serves the program through it, and tests that print for real
// hand it to the service themselves.

#include "service/print_port.hpp"

namespace pellora::main {

class LinkedPrintPort final : public service::PrintPort {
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
};

}  // namespace pellora::main
