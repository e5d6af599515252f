// The platform's Bluetooth link, reached through the P21 module loaded at the moment a P21 is
// listed or printed on. The module is never unloaded (sd-bus keeps process-wide state, and a
// link it opened must outlive the call that opened it), so what is known of it lives as long as
// the process: one loader, which keeps the module open while it is used, forgets a failure (a
// module put back in place is found at the next call) and takes only this build's module.

#include <utility>

#include "p21/bluetooth_backend.h"
#include "platform/build_version.hpp"
#include "platform/module_loader.hpp"

namespace pellora::p21 {
namespace {

bool is_this_build(const BluetoothBackend& table) {
  // The size first: only a table of this layout has a build to compare.
  return table.size == sizeof(BluetoothBackend) && table.build == platform::build_version();
}

// Made when the printing path is loaded into the program, which the program does only while its
// file is still the one it started from: from then on, a program replaced under the process
// (an upgrade) means the module beside it is the installed build's, and it is not loaded.
platform::ModuleLoader<BluetoothBackend> loader("pellora-p21", PELLORA_P21_BACKEND_SYMBOL,
                                                is_this_build, platform::running_program());

std::expected<const BluetoothBackend*, std::string> load_backend() {
  auto table = loader.table();
  if (table) return *table;
  std::string why = table.error().kind == platform::ModuleFailure::Kind::OtherBuild
                        ? table.error().path.string() + " belongs to another build of the program"
                        : std::move(table.error().detail);
  return std::unexpected("the P21 Bluetooth module could not be loaded: " + why);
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
