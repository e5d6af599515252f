#pragma once
// What a P21 last told this process. A P21 has no print system to ask: the only word on its
// health is the status reply of the last conversation the program had with it, so the desktop
// remembers that (in memory, for as long as it runs) and shows it as the printer's status.

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"
#include "service/print_port.hpp"

namespace pellora::service {

enum class P21Condition { Ready, LidOpen, NoRoll };

struct P21Report {
  P21Condition condition = P21Condition::Ready;
  std::chrono::system_clock::time_point at;
};

// The last report of each P21, by printer name; safe to share between threads.
class P21Memory {
 public:
  // Reads what a print on `printer` gave: a label printed means the P21 said it was ready, a
  // lid or roll refusal is remembered as such; other failures (no link, no answer) carry no
  // status reply and change nothing.
  void note_print(std::string_view printer, const std::expected<std::string, std::string>& outcome,
                  std::chrono::system_clock::time_point at);
  std::optional<P21Report> last(std::string_view printer) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, P21Report, std::less<>> reports_;
};

// The status the window shows for a P21: ready is "idle", a lid left open or a missing roll
// "stopped" with the IPP keyword a CUPS queue would give ("door-open", "media-empty"), the time
// of the report in the message. With a paper, whether the P21 takes that label at all.
protocol::PrinterStatus p21_status(std::string_view printer, const std::optional<P21Report>& report,
                                   const std::optional<protocol::PaperQuery>& paper);

// Hands every call on to `port` and notes in `memory` what each print on a P21 gave.
class RememberingPort final : public PrintPort {
 public:
  RememberingPort(PrintPort& port, P21Memory& memory) : port_(port), memory_(memory) {}

  std::expected<std::filesystem::path, std::string> render_label(
      std::string_view code, const protocol::AppSettings& settings,
      const std::filesystem::path& output_dir) override;
  std::expected<std::vector<protocol::PrinterInfo>, std::string> list_printers() override;
  std::expected<std::string, std::string> submit(const std::filesystem::path& label_path,
                                                 const protocol::AppSettings& settings) override;
  std::expected<protocol::PrinterStatus, std::string> printer_status(
      std::string_view printer, const std::optional<protocol::PaperQuery>& paper) override;
  std::expected<std::vector<std::optional<protocol::SpoolerJob>>, std::string> spooler_jobs(
      const std::vector<protocol::SpooledLabel>& labels) override;
  std::expected<void, std::string> cancel_spooled(
      const std::vector<protocol::SpooledLabel>& labels) override;
  std::expected<std::vector<std::uint8_t>, std::string> preview_label(
      std::string_view code, const protocol::AppSettings& settings) override;
  std::expected<std::vector<std::uint8_t>, std::string> logo_picture(
      std::string_view logo_data, std::uint32_t longest_side) override;

 private:
  PrintPort& port_;
  P21Memory& memory_;
};

}  // namespace pellora::service
