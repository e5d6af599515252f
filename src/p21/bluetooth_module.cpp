// The on-demand P21 Bluetooth module: hands the printing path the BlueZ link it links.

#include "p21/bluetooth_backend.h"
#include "p21/bluez.hpp"
#include "platform/build_version.hpp"

extern "C" __attribute__((visibility("default"))) const pellora::p21::BluetoothBackend*
pellora_p21_backend() {
  static const pellora::p21::BluetoothBackend backend{
      sizeof(pellora::p21::BluetoothBackend),
      pellora::platform::build_version(),
      pellora::p21::bluez_paired_devices,
      pellora::p21::open_rfcomm_link,
  };
  return &backend;
}
