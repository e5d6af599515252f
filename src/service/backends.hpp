/*
 * Gives the service one set of functions for checking codes, rendering, submitting and listing
 * printers, in two versions chosen at compile time. The usual version forwards to the label and
 * printer modules and turns their error objects into display texts. With
 * PELLORA_PRINTING_UNAVAILABLE set, those headers are not included and all but the code check fail
 * with one fixed text. Signatures must stay the same in both.
 */
#pragma once
// The renderer and the printer module as the service uses them: results carry display texts.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"

#if PELLORA_PRINTING_UNAVAILABLE
namespace pellora::service::backends {

inline constexpr std::string_view kUnavailable = "printing is not available in this build";

// One capital letter, then at least one digit: "A1" and "Z000123" pass, "A", "a1" and "A1b" do
// not.
inline bool is_valid_code(std::string_view code) {
  if (code.size() < 2 || code[0] < 'A' || code[0] > 'Z') return false;
  for (char c : code.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
inline std::expected<std::filesystem::path, std::string> render_label(
    std::string_view, const protocol::AppSettings&, const std::filesystem::path&) {
  return std::unexpected(std::string(kUnavailable));
}
inline std::expected<std::string, std::string> submit(const std::filesystem::path&,
                                                      const protocol::AppSettings&) {
  return std::unexpected(std::string(kUnavailable));
}
inline std::expected<std::vector<protocol::PrinterInfo>, std::string> list_printers() {
  return std::unexpected(std::string(kUnavailable));
}

}  // namespace pellora::service::backends
#else
#include "label/label.hpp"
#include "printer/printer.hpp"

namespace pellora::service::backends {

inline bool is_valid_code(std::string_view code) { return label::is_valid_code(code); }
inline std::expected<std::filesystem::path, std::string> render_label(
    std::string_view code, const protocol::AppSettings& settings,
    const std::filesystem::path& output_dir) {
  auto rendered = label::render_label(code, settings, output_dir);
  if (!rendered) return std::unexpected(rendered.error().display());
  // The module's result has another error type, so the value is moved out and wrapped anew.
  return std::move(*rendered);
}
inline std::expected<std::string, std::string> submit(const std::filesystem::path& label_path,
                                                      const protocol::AppSettings& settings) {
  auto submitted = printer::submit(label_path, settings);
  if (!submitted) return std::unexpected(submitted.error().display());
  return std::move(*submitted);
}
inline std::expected<std::vector<protocol::PrinterInfo>, std::string> list_printers() {
  auto printers = printer::list_printers();
  if (!printers) return std::unexpected(printers.error().display());
  return std::move(*printers);
}

}  // namespace pellora::service::backends
#endif
