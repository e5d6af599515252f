#ifndef PELLORA_P21_BLUETOOTH_BACKEND_H
#define PELLORA_P21_BLUETOOTH_BACKEND_H
// The platform's Bluetooth link to a P21 (BlueZ over D-Bus and an RFCOMM socket on Linux) is a
// module of its own, loaded only when a P21 is listed or printed on: a print on a CUPS queue
// never pays for loading D-Bus. The module hands the printing path this table.

#include <cstdint>
#include <string_view>
#include <vector>

#include "p21/link.hpp"

namespace pellora::p21 {

struct BluetoothBackend {
  // sizeof(BluetoothBackend) as the module was built, then the build's version: a module from
  // another build is refused (an upgrade replaces the files under a running process).
  std::uint32_t size;
  std::string_view build;
  std::vector<PairedP21> (*paired_devices)();
  LinkResult (*open_link)(std::string_view address);
};

}  // namespace pellora::p21

#define PELLORA_P21_BACKEND_SYMBOL "pellora_p21_backend"
extern "C" const pellora::p21::BluetoothBackend* pellora_p21_backend();

#endif
