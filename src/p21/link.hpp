#pragma once
// The byte link to a NELKO P21: the parts every platform shares (reply rule, receive buffer,
// chunked writes, device selection, failure texts) and the seam the print conversation runs
// over. Platform files only supply the Bluetooth calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p21/p21.hpp"
#include "platform/paths.hpp"

namespace pellora::p21 {

inline constexpr std::uint8_t kRfcommChannel = 1;

// A reply that has not completed by then is given back as it stands.
inline constexpr std::chrono::steady_clock::duration kReplyLimit = std::chrono::seconds(5);

// A printer that is off, out of range or busy with the phone app must not hold the operations
// lock for ever: opening the channel and each send fail past these. Paging a device takes about
// five seconds at worst; a whole label is a few kilobytes.
inline constexpr std::chrono::steady_clock::duration kConnectLimit = std::chrono::seconds(10);
inline constexpr std::chrono::steady_clock::duration kSendLimit = std::chrono::seconds(10);

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// One open connection to a printer. The conversation owns it for one print; close() is safe
// to call more than once and the destructor closes too.
class ByteLink {
 public:
  virtual ~ByteLink() = default;

  // Writes every byte, at most one packet per write; stops at the first failed write and
  // gives its message. Bytes already written stay written.
  virtual std::expected<void, std::string> send(ByteView bytes) = 0;

  // The bytes collected so far once the reply is complete (reply_complete) or the reply
  // limit has passed; possibly none. Never fails.
  virtual Bytes wait_for_response() = 0;

  // Forgets every byte collected so far.
  virtual void clear() = 0;

  virtual void close() = 0;
};

using LinkResult = std::expected<std::unique_ptr<ByteLink>, std::string>;
using LinkOpener = std::function<LinkResult(std::string_view address)>;

// The platform's Bluetooth link to the device at `address` (RFCOMM channel 1).
LinkResult open_bluetooth_link(std::string_view address);

// --- failure texts ---------------------------------------------------------------------

std::string not_paired_message(platform::Os os);
std::string channel_open_failed_message(platform::Os os, long status);
std::string channel_did_not_open_message();
std::string invalid_packet_size_message();
std::string write_failed_message(platform::Os os, long status);

// --- device selection ------------------------------------------------------------------

// ASCII-lower-cased name contains "p21" or "nelko"; other bytes are compared unchanged, so
// look-alike letters from other scripts never match.
bool is_p21_device_name(std::string_view name);

// What the platform reports for one paired device; either part may be missing.
struct DeviceCandidate {
  std::optional<std::string> name;
  std::optional<std::string> address;
};

// Keeps, in order, the candidates with both parts whose name passes is_p21_device_name.
std::vector<PairedP21> select_p21_devices(std::span<const DeviceCandidate> candidates);

// --- receiving -------------------------------------------------------------------------

// Every byte received since creation or the last clear(). The platform may deliver bytes on
// another thread than the one waiting, so every access takes the lock, and only for the copy.
class ReceiveBuffer {
 public:
  // A null pointer or a zero length leaves the buffer unchanged.
  void append(const std::uint8_t* data, std::size_t length);
  Bytes snapshot() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  Bytes bytes_;
};

// 16 bytes or more, or at least two bytes ending in CR LF.
bool reply_complete(ByteView bytes);

// Lets the platform deliver bytes into the buffer, returning no later than `deadline` (a
// platform with fixed slices may overrun it by one slice). Gives false once no byte can ever
// arrive again (the peer has gone), which ends the wait early with what was collected.
using Pump = std::function<bool(std::chrono::steady_clock::time_point deadline)>;

// Copies the buffer until the reply is complete or `limit` has elapsed, pumping between
// copies. With the default limit this is "whole seconds elapsed greater than 4".
Bytes wait_for_reply(const ReceiveBuffer& buffer, std::chrono::steady_clock::duration limit,
                     const Pump& pump);

// --- sending ---------------------------------------------------------------------------

// One platform write of at most one packet; gives the platform's status on failure.
using ChunkWriter = std::function<std::expected<void, long>(ByteView chunk)>;

// ceil(n / packet_size) writes, all full but the last; an empty input writes nothing.
// A zero packet size writes nothing and fails as an invalid packet size.
std::expected<void, std::string> send_in_chunks(ByteView bytes, std::size_t packet_size,
                                                const ChunkWriter& write);

}  // namespace pellora::p21
