#pragma once
// A ByteLink over a connected stream socket. On Linux the RFCOMM channel is such a socket, and
// so is either end of a socketpair or a Unix-socket connection, which is how the same code is
// exercised against the virtual printer.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "p21/link.hpp"
#include "platform/unique_fd.hpp"

namespace pellora::p21 {

class SocketLink final : public ByteLink {
 public:
  // `socket` must be a connected stream socket; packet_size > 0. A send that cannot hand all
  // its bytes to the socket within send_limit fails as a timed-out write.
  SocketLink(platform::UniqueFd socket, std::size_t packet_size,
             std::chrono::steady_clock::duration reply_limit = kReplyLimit,
             std::chrono::steady_clock::duration send_limit = kSendLimit);
  ~SocketLink() override;

  std::expected<void, std::string> send(ByteView bytes) override;
  Bytes wait_for_response() override;
  void clear() override;
  void close() override;

  std::size_t packet_size() const { return packet_size_; }
  bool is_open() const { return socket_.valid(); }

 private:
  // Sleeps in poll() until bytes arrive or the deadline, then reads what is there.
  bool pump(std::chrono::steady_clock::time_point deadline);

  platform::UniqueFd socket_;
  std::size_t packet_size_;
  std::chrono::steady_clock::duration reply_limit_;
  std::chrono::steady_clock::duration send_limit_;
  ReceiveBuffer buffer_;
  bool peer_gone_ = false;
};

// Connects `socket` to `address`, giving up after `limit`: 0 or the errno of the failure
// (ETIMEDOUT past the limit). The socket is left blocking, as it was.
int connect_within(int socket, const sockaddr* address, socklen_t length,
                   std::chrono::steady_clock::duration limit);

// Connects to a virtual printer listening on a Unix socket.
LinkResult open_unix_link(const std::filesystem::path& socket_path, std::size_t packet_size,
                          std::chrono::steady_clock::duration reply_limit = kReplyLimit,
                          std::chrono::steady_clock::duration connect_limit = kConnectLimit,
                          std::chrono::steady_clock::duration send_limit = kSendLimit);

}  // namespace pellora::p21
