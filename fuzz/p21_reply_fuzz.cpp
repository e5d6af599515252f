// The P21's replies as the print conversation reads them: bytes arrive in pieces into the
// receive buffer, the wait ends when a reply is complete or the printer has gone, and the first
// byte is read as the status. Replies are split by the record separator; each arrives in pieces
// of a few bytes.
//
// Holds: the conversation ends with the spool reference only when both replies began with a
// ready status, otherwise with a message; it closes the link; it never sends a job after a
// refused status.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "p21/encoding.hpp"
#include "p21/link.hpp"
#include "p21/print_job.hpp"

namespace {

using namespace pellora::p21;

class ScriptedLink final : public ByteLink {
 public:
  explicit ScriptedLink(std::vector<std::string_view> replies) : replies_(std::move(replies)) {}

  std::expected<void, std::string> send(ByteView bytes) override {
    sent_.push_back(bytes.size());
    return {};
  }
  Bytes wait_for_response() override {
    if (next_ >= replies_.size()) return {};
    const std::string_view reply = replies_[next_];
    std::size_t at = 0;
    // Pieces of 1 to 7 bytes, as a radio link hands them over.
    const Pump pump = [&](std::chrono::steady_clock::time_point) {
      if (at >= reply.size()) return false;
      const std::size_t piece = std::min<std::size_t>(1 + at % 7, reply.size() - at);
      buffer_.append(reinterpret_cast<const std::uint8_t*>(reply.data()) + at, piece);
      at += piece;
      return true;
    };
    Bytes got = wait_for_reply(buffer_, kReplyLimit, pump);
    const Bytes whole = buffer_.snapshot();
    FUZZ_CHECK(got.size() <= whole.size());
    FUZZ_CHECK(std::equal(got.begin(), got.end(), whole.begin()));
    return got;
  }
  void clear() override {
    buffer_.clear();
    ++next_;
  }
  void close() override { ++closed_; }

  const std::vector<std::size_t>& sent() const { return sent_; }
  int closed() const { return closed_; }

 private:
  std::vector<std::string_view> replies_;
  std::size_t next_ = 0;
  ReceiveBuffer buffer_;
  std::vector<std::size_t> sent_;
  int closed_ = 0;
};

bool ready(std::string_view reply) { return !reply.empty() && reply.front() == '\0'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto replies = pellora::fuzz::split_parts(pellora::fuzz::as_text({data, size}), 2);
  for (const auto reply : replies) {
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    const bool complete = reply_complete(bytes);
    FUZZ_CHECK(complete == (reply.size() >= 16 || (reply.size() >= 2 && reply.ends_with("\r\n"))));
    const auto status = validate_status(bytes);
    FUZZ_CHECK(status.has_value() == ready(reply));
    if (!status) FUZZ_CHECK(!status.error().empty());
  }

  static const JobStream stream = build_job_stream(Raster{});
  ScriptedLink link(replies);
  const auto result = converse(link, stream, "00:11:22:33:44:55");
  FUZZ_CHECK(link.closed() >= 1);
  const bool first_ready = ready(replies[0]);
  const bool second_ready = replies.size() > 1 && ready(replies[1]);
  FUZZ_CHECK(result.has_value() == (first_ready && second_ready));
  if (result) {
    FUZZ_CHECK(*result == "NELKO P21 Bluetooth 00:11:22:33:44:55");
  } else {
    FUZZ_CHECK(!result.error().empty());
  }
  // The job goes out only after a ready status.
  FUZZ_CHECK(link.sent().size() == (first_ready ? 2u : 1u));
  return 0;
}
