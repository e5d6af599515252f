/*
 * Words print errors for display and gives the public listing and submission calls their default
 * CUPS tools, passing the work to overloads that take them.
 */
#include "printer/printer.hpp"

#include "printer/routing.hpp"

namespace pellora::printer {

std::string PrintError::display() const {
  switch (kind) {
    case Kind::NotConfigured:
      return "printer is not configured";
    case Kind::EnumerationFailed:
      return "unable to enumerate printers: " + detail;
    case Kind::SubmissionFailed:
      return "print submission failed: " + detail;
    case Kind::UnsupportedPlatform:
      return "this operating system is not supported";
    case Kind::StatusFailed:
      // Shown without a prefix, so the detail must be a whole message by itself.
      return detail;
  }
  // Reached only if `kind` holds none of the listed values.
  return "print submission failed: " + detail;
}

std::expected<std::vector<protocol::PrinterInfo>, PrintError> list_printers() {
  return list_printers(CupsTools{});
}

std::expected<std::string, PrintError> submit(const std::filesystem::path& label_path,
                                              const protocol::AppSettings& settings) {
  return submit(label_path, settings, CupsTools{.layout = queue_layout});
}

}  // namespace pellora::printer
