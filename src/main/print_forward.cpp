// The executable's side of the print module: the renderer's and printer module's entry points
// that the request service calls, each loading the module on first use and passing the call on.
// Defining them here keeps the static renderer and printer code (and so their shared
// libraries) out of the executable altogether.

#include <expected>
#include <string>
#include <utility>

#include "main/print_backend.h"
#include "platform/dynamic_library.hpp"

namespace pellora::main {
namespace {

struct LoadedBackend {
  platform::DynamicLibrary library;
  const PrintBackend* table;
};

std::expected<LoadedBackend, std::string> load_backend() {
  const auto path = platform::find_module("pellora-print");
  auto library = platform::DynamicLibrary::open(path);
  if (!library) return std::unexpected(library.error());
  auto entry = library->symbol(PELLORA_PRINT_BACKEND_SYMBOL);
  if (!entry) return std::unexpected(entry.error());
  const PrintBackend* table = reinterpret_cast<decltype(&pellora_print_backend)>(*entry)();
  if (table == nullptr || table->size != sizeof(PrintBackend)) {
    return std::unexpected(path.string() + " belongs to another build of the program");
  }
  return LoadedBackend{std::move(*library), table};
}

// Loaded once, on the first call that needs it, and kept for the rest of the process (the
// module is never unloaded: font and D-Bus libraries behind it cannot be torn down safely).
const std::expected<LoadedBackend, std::string>& backend() {
  static const std::expected<LoadedBackend, std::string> loaded = load_backend();
  return loaded;
}

std::string unavailable() { return "the print module could not be loaded: " + backend().error(); }

}  // namespace
}  // namespace pellora::main

namespace pellora::label {

std::expected<std::filesystem::path, LabelError> render_label(
    std::string_view code, const protocol::AppSettings& settings,
    const std::filesystem::path& output_dir) {
  const auto& loaded = main::backend();
  if (!loaded) return std::unexpected(LabelError{LabelError::Kind::Image, main::unavailable()});
  return loaded->table->render_label(code, settings, output_dir);
}

bool is_valid_code(std::string_view code) {
  const auto& loaded = main::backend();
  return loaded && loaded->table->is_valid_code(code);
}

// Errors made here, when the module is missing, carry their whole text.
std::string LabelError::display() const {
  const auto& loaded = main::backend();
  return loaded ? loaded->table->label_error_text(*this) : detail;
}

}  // namespace pellora::label

namespace pellora::printer {

std::expected<std::vector<protocol::PrinterInfo>, PrintError> list_printers() {
  const auto& loaded = main::backend();
  if (!loaded) {
    return std::unexpected(PrintError{PrintError::Kind::EnumerationFailed, main::unavailable()});
  }
  return loaded->table->list_printers();
}

std::expected<std::string, PrintError> submit(const std::filesystem::path& label_path,
                                              const protocol::AppSettings& settings) {
  const auto& loaded = main::backend();
  if (!loaded) {
    return std::unexpected(PrintError{PrintError::Kind::SubmissionFailed, main::unavailable()});
  }
  return loaded->table->submit(label_path, settings);
}

std::string PrintError::display() const {
  const auto& loaded = main::backend();
  return loaded ? loaded->table->print_error_text(*this) : detail;
}

std::expected<std::vector<std::uint8_t>, std::string> preview_label(
    std::string_view code, const protocol::AppSettings& settings) {
  const auto& loaded = main::backend();
  if (!loaded) return std::unexpected(main::unavailable());
  return loaded->table->preview_label(code, settings);
}

}  // namespace pellora::printer

#if defined(__SANITIZE_ADDRESS__)
// fontconfig's process-wide configuration, used by the print module and the desktop module,
// lives until exit and links some of its parts by offsets rather than pointers, so the leak
// checker reports them as lost although they are in use. The checker reads these hooks from the
// executable only, never from a module loaded later, so they are here. Only checking builds
// carry them; the summary of what was set aside stays quiet so a clean run leaves standard
// error empty.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
