#pragma once
// The printing path as the request service sees it: render a label, list the printers, hand a
// label to one. The service is handed a port and never names the renderer or the printer
// module itself, so the program can keep that path in a module loaded on the first print while
// tests link it in or stand in for it. Every error is the text to show.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"

namespace pellora::service {

class PrintPort {
 public:
  virtual ~PrintPort() = default;

  // Writes "label-<uuid>.png" into output_dir and gives its path.
  virtual std::expected<std::filesystem::path, std::string> render_label(
      std::string_view code, const protocol::AppSettings& settings,
      const std::filesystem::path& output_dir) = 0;

  // CUPS destinations, then paired P21 printers.
  virtual std::expected<std::vector<protocol::PrinterInfo>, std::string> list_printers() = 0;

  // Hands a rendered label to the chosen printer; gives the spool reference.
  virtual std::expected<std::string, std::string> submit(const std::filesystem::path& label_path,
                                                         const protocol::AppSettings& settings) = 0;

  // What the print system says of a queue right now; with a paper, also how a label of that
  // size fits it. A print system that does not answer is a status ("unreachable"), not an
  // error, and so is one that has no such queue ("gone"); the error is for a name that cannot
  // be a CUPS queue at all and for a printing path that cannot be loaded. `waiting` is left at
  // 0: which labels are ours is the store's to say.
  virtual std::expected<protocol::PrinterStatus, std::string> printer_status(
      std::string_view printer, const std::optional<protocol::PaperQuery>& paper) = 0;

  // The spooler's word on each of our labels, in order, once the job's own attributes show it
  // is that label (its queue, owner, computer, name and creation within the label's window):
  // "forgotten" (protocol::kForgottenLabel) for a job the scheduler no longer has or a number
  // that now names another job; none for a reference that names no CUPS job (a P21 print) or
  // a job the scheduler would not tell of. The error: no answer at all.
  virtual std::expected<std::vector<std::optional<protocol::SpoolerJob>>, std::string> spooler_jobs(
      const std::vector<protocol::SpooledLabel>& labels) = 0;

  // Cancels the CUPS jobs of these labels, each only once it is checked ours just before; the
  // error names the first that failed (or that is no longer ours).
  virtual std::expected<void, std::string> cancel_spooled(
      const std::vector<protocol::SpooledLabel>& labels) = 0;

  // PNG bytes of the label as the chosen printer would receive it; prints and records nothing.
  virtual std::expected<std::vector<std::uint8_t>, std::string> preview_label(
      std::string_view code, const protocol::AppSettings& settings) = 0;

  // PNG bytes of a logo data URL as a label draws it, at most `longest_side` pixels on its
  // longer side; prints and records nothing.
  virtual std::expected<std::vector<std::uint8_t>, std::string> logo_picture(
      std::string_view logo_data, std::uint32_t longest_side) = 0;
};

}  // namespace pellora::service
