// The platform's Bluetooth link, reached through the P21 module loaded at the moment a P21 is
// listed or printed on. Loading an already loaded module only takes a reference, so each call
// asks for it afresh and nothing is kept between calls; the module is never unloaded (sd-bus
// keeps process-wide state), so a link it opened stays valid.

#include <utility>

#include "p21/bluetooth_backend.h"
#include "platform/dynamic_library.hpp"

namespace pellora::p21 {
namespace {

std::expected<const BluetoothBackend*, std::string> load_backend() {
  const auto failed = [](const std::string& why) {
    return std::unexpected("the P21 Bluetooth module could not be loaded: " + why);
  };
  const auto path = platform::find_module("pellora-p21");
  auto library = platform::DynamicLibrary::open(path);
  if (!library) return failed(library.error());
  auto entry = library->symbol(PELLORA_P21_BACKEND_SYMBOL);
  if (!entry) return failed(entry.error());
  const BluetoothBackend* table = reinterpret_cast<decltype(&pellora_p21_backend)>(*entry)();
  if (table == nullptr || table->size != sizeof(BluetoothBackend)) {
    return failed(path.string() + " belongs to another build of the program");
  }
  return table;
}

}  // namespace

std::vector<PairedP21> paired_devices() {
  // Without the module there is no device list, as on a machine without Bluetooth; the system
  // printers are still offered.
  auto backend = load_backend();
  if (!backend) return {};
  return (*backend)->paired_devices();
}

LinkResult open_bluetooth_link(std::string_view address) {
  auto backend = load_backend();
  if (!backend) return std::unexpected(std::move(backend.error()));
  return (*backend)->open_link(address);
}

}  // namespace pellora::p21
