#ifndef PELLORA_PRINT_BACKEND_H
#define PELLORA_PRINT_BACKEND_H
// The printing path - label renderer, printer discovery and submission, the P21 - lives in an
// on-demand module. Its libraries (text shaping, fonts, images, D-Bus for Bluetooth) take
// longer to load than the whole answer to a status request, and Chrome starts the host anew
// for every connection; so the executable reaches them through this table, loaded on the
// first call that prints or lists printers.

#include <cstdint>
#include <string>

#include "label/label.hpp"
#include "printer/preview.hpp"
#include "printer/printer.hpp"

namespace pellora::main {

struct PrintBackend {
  // sizeof(PrintBackend) as the module was built; a module from another build is refused.
  std::uint32_t size;
  decltype(&label::render_label) render_label;
  decltype(&label::is_valid_code) is_valid_code;
  std::string (*label_error_text)(const label::LabelError&);
  decltype(&printer::list_printers) list_printers;
  decltype(&printer::submit) submit;
  std::string (*print_error_text)(const printer::PrintError&);
  decltype(&printer::preview_label) preview_label;
};

}  // namespace pellora::main

#define PELLORA_PRINT_BACKEND_SYMBOL "pellora_print_backend"
extern "C" const pellora::main::PrintBackend* pellora_print_backend();

#endif
