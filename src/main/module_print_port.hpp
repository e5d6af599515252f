#pragma once
// The program's printing port: the print module, loaded on the first call that needs it, so a
// status request, a duplicate job or a refused one never pays for the printing libraries.

#include <mutex>
#include <optional>
#include <string_view>

#include "main/print_backend.h"
#include "platform/dynamic_library.hpp"
#include "platform/program_file.hpp"
#include "service/print_port.hpp"

namespace pellora::main {

// What a print answers when the module installed now belongs to another build than the running
// program: the package was upgraded (or rolled back) while the browser kept this program
// running, and only a new start of it can print.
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
  struct Loaded {
    platform::DynamicLibrary library;
    const PrintBackend* table;
  };

  // The module's table, or why it could not be loaded ("the print module could not be
  // loaded: …", or kProgramUpdated). A module that loaded stays; a failure is tried again at
  // the next call, so a module put back in place (a rollback, a finished upgrade) is found.
  // The window calls from several threads.
  std::expected<const PrintBackend*, std::string> backend();

  std::mutex mutex_;
  std::optional<Loaded> loaded_;
  // Modules of another build that were loaded and refused, and their files.
  std::vector<platform::DynamicLibrary> refused_;
  std::vector<platform::FileId> refused_ids_;
};

}  // namespace pellora::main
