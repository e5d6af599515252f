#pragma once
// BlueZ, called directly: what the Bluetooth module serves, and what its own tests call.

#include <string_view>
#include <vector>

#include "p21/link.hpp"

namespace pellora::p21 {

// Paired P21 devices as bluetoothd reports them on the system bus; empty when there is no bus,
// no bluetoothd or no answer in time.
std::vector<PairedP21> bluez_paired_devices();

// An RFCOMM socket to `address` on channel 1, driven as a SocketLink.
LinkResult open_rfcomm_link(std::string_view address);

}  // namespace pellora::p21
