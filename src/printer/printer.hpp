#pragma once
// The printer module: which printers exist and how a rendered label reaches one.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/messages.hpp"

namespace pellora::printer {

struct PrintError {
  enum class Kind {
    NotConfigured,
    EnumerationFailed,
    SubmissionFailed,
    UnsupportedPlatform,
    StatusFailed,  // the print system's word on a queue or job could not be had
  };
  Kind kind;
  std::string detail;

  std::string display() const;
};

// CUPS destinations (lpstat order) then paired P21 printers.
std::expected<std::vector<protocol::PrinterInfo>, PrintError> list_printers();

// Hands the label to "/usr/bin/lp" or to a P21 ("p21:" + address); gives the spool reference.
std::expected<std::string, PrintError> submit(const std::filesystem::path& label_path,
                                              const protocol::AppSettings& settings);

}  // namespace pellora::printer
