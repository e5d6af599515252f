// BlueZ: paired devices come from bluetoothd over the system D-Bus, and the channel is an
// RFCOMM socket that SocketLink drives like any other stream socket.

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "p21/bluez.hpp"
#include "p21/link.hpp"
#include "p21/socket_link.hpp"
#include "platform/hex.hpp"

namespace pellora::p21 {
namespace {

// An RFCOMM socket cannot report the frame size the two ends agreed on (the kernel keeps it to
// itself and splits larger writes into frames anyway). 127 bytes is RFCOMM's default frame
// size, the one every device accepts before any negotiation, so each write fits one frame
// whatever the printer negotiated; a label takes 28 writes, which costs nothing measurable.
constexpr std::size_t kRfcommPacketSize = 127;

// bluetoothd answers in milliseconds; a bus that does not answer at all must not hold up the
// printer list.
constexpr auto kBusCallLimit = std::chrono::seconds(2);

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

std::optional<std::string> string_property(const Properties& properties, const std::string& key) {
  const auto it = properties.find(key);
  if (it == properties.end() || !it->second.containsValueOfType<std::string>()) return std::nullopt;
  return it->second.get<std::string>();
}

bool is_paired(const Properties& properties) {
  const auto it = properties.find("Paired");
  return it != properties.end() && it->second.containsValueOfType<bool>() && it->second.get<bool>();
}

// "AA:BB:CC:DD:EE:FF"; the dash form of other platforms is read too, so an address saved
// there still names the same printer. BlueZ keeps the bytes in reverse order.
std::optional<bdaddr_t> parse_address(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  bdaddr_t address{};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto byte = platform::parse_hex_byte(text.substr(3 * i, 2));
    if (!byte) return std::nullopt;
    if (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-') return std::nullopt;
    address.b[5 - i] = *byte;
  }
  return address;
}

}  // namespace

std::vector<PairedP21> bluez_paired_devices() {
  ManagedObjects objects;
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto manager = sdbus::createProxy(*connection, "org.bluez", "/");
    manager->callMethod("GetManagedObjects")
        .onInterface("org.freedesktop.DBus.ObjectManager")
        .withTimeout(kBusCallLimit)
        .storeResultsTo(objects);
  } catch (const std::exception&) {
    // No system bus, no bluetoothd, or no answer in time: there is nothing paired to offer.
    return {};
  }

  std::vector<DeviceCandidate> candidates;
  try {
    for (const auto& [path, interfaces] : objects) {
      const auto device = interfaces.find("org.bluez.Device1");
      if (device == interfaces.end() || !is_paired(device->second)) continue;
      const Properties& properties = device->second;
      DeviceCandidate candidate;
      candidate.address = string_property(properties, "Address");
      // The device's own name, else the local alias, else the address, as other platforms
      // show a device with no name.
      candidate.name = string_property(properties, "Name");
      if (!candidate.name) candidate.name = string_property(properties, "Alias");
      if (!candidate.name) candidate.name = candidate.address;
      candidates.push_back(std::move(candidate));
    }
  } catch (const std::exception&) {
    return {};
  }
  return select_p21_devices(candidates);
}

LinkResult open_rfcomm_link(std::string_view address) {
  const auto os = platform::current_os();
  const auto device = parse_address(address);
  if (!device) return std::unexpected(not_paired_message(os));

  platform::UniqueFd socket(::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM));
  if (!socket.valid()) return std::unexpected(channel_open_failed_message(os, errno));

  sockaddr_rc remote{};
  remote.rc_family = AF_BLUETOOTH;
  remote.rc_bdaddr = *device;
  remote.rc_channel = kRfcommChannel;
  if (const int error = connect_within(socket.get(), reinterpret_cast<const sockaddr*>(&remote),
                                       sizeof remote, kConnectLimit);
      error != 0) {
    return std::unexpected(channel_open_failed_message(os, error));
  }
  return std::make_unique<SocketLink>(std::move(socket), kRfcommPacketSize);
}

}  // namespace pellora::p21
