// The on-demand print module: hands the executable the printing path it links.

#include "main/linked_print_port.hpp"
#include "main/print_backend.h"
#include "platform/build_version.hpp"

// C linkage and default visibility let load_backend find this entry by its plain name in the
// loaded module. The table is a function-local static, built on the first call, so the returned
// pointer stays valid for as long as the module is loaded.
extern "C" __attribute__((visibility("default"))) const pellora::main::PrintBackend*
pellora_print_backend() {
  using pellora::main::LinkedPrintPort;
  using pellora::protocol::AppSettings;
  using pellora::protocol::SpooledLabel;
  // Filled by position, so the entries must follow the field order of PrintBackend, with the size
  // first because the loader compares it before it uses the table. The lambdas capture nothing and
  // so convert to plain function pointers; each call makes its own LinkedPrintPort.
  static const pellora::main::PrintBackend backend{
      sizeof(pellora::main::PrintBackend),
      pellora::platform::build_version(),
      [](std::string_view code, const AppSettings& settings, const std::filesystem::path& dir) {
        return LinkedPrintPort().render_label(code, settings, dir);
      },
      [] { return LinkedPrintPort().list_printers(); },
      [](const std::filesystem::path& label, const AppSettings& settings) {
        return LinkedPrintPort().submit(label, settings);
      },
      [](std::string_view code, const AppSettings& settings) {
        return LinkedPrintPort().preview_label(code, settings);
      },
      [](std::string_view printer, const std::optional<pellora::protocol::PaperQuery>& paper) {
        return LinkedPrintPort().printer_status(printer, paper);
      },
      [](const std::vector<SpooledLabel>& labels) {
        return LinkedPrintPort().spooler_jobs(labels);
      },
      [](const std::vector<SpooledLabel>& labels) {
        return LinkedPrintPort().cancel_spooled(labels);
      },
      [](std::string_view logo_data, std::uint32_t longest_side) {
        return LinkedPrintPort().logo_picture(logo_data, longest_side);
      },
  };
  return &backend;
}
