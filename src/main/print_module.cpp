// The on-demand print module: hands the executable the real printing functions.

#include "main/print_backend.h"

extern "C" __attribute__((visibility("default"))) const pellora::main::PrintBackend*
pellora_print_backend() {
  using namespace pellora;
  static const main::PrintBackend backend{
      sizeof(main::PrintBackend),
      &label::render_label,
      &label::is_valid_code,
      [](const label::LabelError& error) { return error.display(); },
      &printer::list_printers,
      &printer::submit,
      [](const printer::PrintError& error) { return error.display(); },
      &printer::preview_label,
  };
  return &backend;
}
