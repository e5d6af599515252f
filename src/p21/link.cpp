/*
 * Holds the parts of a printer link that need no Bluetooth calls of their own: error texts,
 * picking printers by name, collecting reply bytes and sending in packets. The system-specific
 * work comes in as the pump and write callbacks. Received bytes gather in a ReceiveBuffer, whose
 * mutex lets one thread append while another polls it through wait_for_reply.
 */
#include "p21/link.hpp"

#include <algorithm>

namespace pellora::p21 {

std::string not_paired_message(platform::Os os) {
  return "NELKO P21 is not paired with " + platform::this_machine(os);
}

std::string channel_open_failed_message(platform::Os os, long status) {
  return "unable to open the P21 Bluetooth channel (" + platform::platform_error_word(os) + " " +
         std::to_string(status) +
         "); make sure the printer is on and not connected to the phone app";
}

std::string channel_did_not_open_message() { return "P21 Bluetooth channel did not open"; }

std::string invalid_packet_size_message() {
  return "P21 reported an invalid Bluetooth packet size";
}

std::string write_failed_message(platform::Os os, long status) {
  return "P21 Bluetooth write failed (" + platform::platform_error_word(os) + " " +
         std::to_string(status) + ")";
}

bool is_p21_device_name(std::string_view name) {
  std::string lowered(name);
  // Lowers ASCII letters only, so the result does not depend on the locale.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("p21") != std::string::npos || lowered.find("nelko") != std::string::npos;
}

std::vector<PairedP21> select_p21_devices(std::span<const DeviceCandidate> candidates) {
  std::vector<PairedP21> kept;
  for (const DeviceCandidate& candidate : candidates) {
    if (!candidate.name || !candidate.address) continue;
    if (!is_p21_device_name(*candidate.name)) continue;
    kept.push_back({*candidate.name, *candidate.address});
  }
  return kept;
}

void ReceiveBuffer::append(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0) return;
  std::lock_guard lock(mutex_);
  bytes_.insert(bytes_.end(), data, data + length);
}

Bytes ReceiveBuffer::snapshot() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// Needed before a new command: a finished reply left in the buffer would make wait_for_reply
// return it at once.
void ReceiveBuffer::clear() {
  std::lock_guard lock(mutex_);
  bytes_.clear();
}

// A lone status byte without CR LF is not complete, so it is handed over only when waiting ends.
bool reply_complete(ByteView bytes) {
  if (bytes.size() > 15) return true;
  return bytes.size() >= 2 && bytes[bytes.size() - 2] == 0x0D && bytes.back() == 0x0A;
}

Bytes wait_for_reply(const ReceiveBuffer& buffer, std::chrono::steady_clock::duration limit,
                     const Pump& pump) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  for (;;) {
    Bytes copy = buffer.snapshot();
    if (reply_complete(copy)) return copy;
    if (std::chrono::steady_clock::now() - start >= limit) return copy;
    // Takes a fresh snapshot because bytes may have arrived while the pump ran.
    if (!pump(deadline)) return buffer.snapshot();
  }
}

std::expected<void, std::string> send_in_chunks(ByteView bytes, std::size_t packet_size,
                                                const ChunkWriter& write) {
  // A size of 0 would make every chunk empty and the loop endless.
  if (packet_size == 0) return std::unexpected(invalid_packet_size_message());
  while (!bytes.empty()) {
    const std::size_t n = std::min(packet_size, bytes.size());
    // Stops at the first failure; chunks already written are not taken back.
    if (auto written = write(bytes.first(n)); !written) {
      return std::unexpected(write_failed_message(platform::current_os(), written.error()));
    }
    bytes = bytes.subspan(n);
  }
  return {};
}

}  // namespace pellora::p21
