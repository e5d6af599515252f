#include "printer/fit_check.hpp"

namespace pellora::printer {

std::span<const std::string_view> fit_attributes() {
  static constexpr std::string_view kNames[] = {
      "media-supported",
      "media-size-supported",
      "media-col-database",
      "media-col-default",
      "media-bottom-margin-supported",
      "media-left-margin-supported",
      "media-right-margin-supported",
      "media-top-margin-supported",
      "printer-resolution-supported",
      "printer-resolution-default",
  };
  return kNames;
}

protocol::FitVerdict fit_verdict(const IppView&, const protocol::PaperQuery&) {
  return protocol::FitVerdict{"unknown", 100, "This printer's sizes could not be checked."};
}

}  // namespace pellora::printer
