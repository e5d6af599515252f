/*
 * Guards the reading of answers from a print server. check_ipp_outline() walks an encoded message
 * once by its tags and lengths, without decoding values, and holds it to the given limits.
 * AnswerBody gathers a body that arrives in pieces, and each take() tells the caller whether to go
 * on, stop satisfied or give up. The two share no state.
 */
#include "printer/ipp_wire.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace pellora::printer {
namespace {

// IPP's tags (RFC 8010): delimiters below 0x10, values from 0x10, 0x7f announces a longer tag.
constexpr std::uint8_t kEndOfAttributes = 0x03;
constexpr std::uint8_t kFirstValueTag = 0x10;
constexpr std::uint8_t kExtension = 0x7f;
constexpr std::uint8_t kBeginCollection = 0x34;
constexpr std::uint8_t kEndCollection = 0x37;
constexpr std::uint8_t kMemberName = 0x4a;

// High byte first: 0x01 0x02 reads as 258. The caller makes sure that two bytes are left at `at`.
std::size_t two_bytes(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::size_t{bytes[at]} << 8) | bytes[at + 1];
}

}  // namespace

// Succeeds only at an end tag outside any collection; bytes behind that tag are not looked at.
// Each `break` means that a field would run past the message.
std::expected<void, std::string> check_ipp_outline(std::span<const std::uint8_t> message,
                                                   const IppOutline& outline) {
  const auto bad = [](std::string text) { return std::unexpected(std::move(text)); };
  if (message.size() < 9) return bad("not an IPP message");
  std::size_t at = 8;  // version, status, request id
  bool in_group = false;
  int depth = 0;
  std::size_t attributes = 0, values = 0;
  while (at < message.size()) {
    const std::uint8_t tag = message[at++];
    if (tag == kEndOfAttributes) {
      if (depth != 0) return bad("an IPP collection is not closed");
      return {};
    }
    if (tag < kFirstValueTag) {
      if (depth != 0 || tag == 0) return bad("an IPP group starts inside a collection");
      in_group = true;
      continue;
    }
    if (!in_group) return bad("an IPP value outside any group");
    // The longer tag is skipped but `tag` stays 0x7f, so the entry counts as a plain value.
    if (tag == kExtension) {
      if (message.size() - at < 4) break;
      at += 4;
    }
    if (message.size() - at < 2) break;
    const std::size_t name_length = two_bytes(message, at);
    at += 2;
    // Lengths are compared with what is left, and `at` never passes the size, so the subtraction
    // cannot wrap. The 2 reserves room for the value length read next.
    if (message.size() - at < name_length + 2) break;
    at += name_length;
    const std::size_t value_length = two_bytes(message, at);
    at += 2;
    if (message.size() - at < value_length) break;
    at += value_length;

    if (tag == kEndCollection) {
      if (depth == 0 || name_length != 0) return bad("an IPP collection ends that never began");
      --depth;
      continue;
    }
    // The member's value follows as an entry without a name, so the member is counted as an
    // attribute here.
    if (tag == kMemberName) {
      if (depth == 0) return bad("an IPP collection member outside any collection");
      if (++attributes > outline.attributes) return bad("too many IPP attributes");
      continue;
    }
    // An empty name adds a value to the attribute before it: one attribute with three values
    // counts as 1 and 3.
    if (name_length > 0 && ++attributes > outline.attributes) {
      return bad("too many IPP attributes");
    }
    if (++values > outline.values) return bad("too many IPP values");
    if (tag == kBeginCollection && ++depth > outline.depth) {
      return bad(fmt::format("IPP collections nested deeper than {}", outline.depth));
    }
  }
  return bad("the IPP message ends before its end");
}

// The newline in front makes the key match only where a line starts.
AnswerBody::AnswerBody(std::size_t bound, std::string_view up_to_line)
    : bound_(bound), key_(up_to_line.empty() ? std::string() : "\n" + std::string(up_to_line)) {}

AnswerBody::Step AnswerBody::take(std::string_view piece) {
  if (found_) return Step::Enough;
  // `bytes_` never grows past `bound_`, so this difference cannot wrap.
  const std::string_view kept = piece.substr(0, std::min(piece.size(), bound_ - bytes_.size()));
  bytes_.append(kept);
  if (!key_.empty()) {
    // The line may begin in an earlier piece and end in a later one: the search goes on from
    // where a line began, or from the first place a key may still begin.
    const std::size_t at = bytes_.find(key_, search_from_);
    if (at == std::string::npos) {
      // With a key of 5 and 20 bytes held, the search resumes at 16: the last 4 bytes may be the
      // start of a key.
      search_from_ = bytes_.size() < key_.size() ? 0 : bytes_.size() - key_.size() + 1;
    } else if (const std::size_t end = bytes_.find('\n', at + 1); end != std::string::npos) {
      bytes_.resize(end + 1);
      found_ = true;
      return Step::Enough;
    } else {
      search_from_ = at;
    }
  }
  // Reached only while the line is incomplete or not sought, so a line completed within the bound
  // wins over TooLarge. A piece that fills the bound exactly still gives More.
  return kept.size() < piece.size() ? Step::TooLarge : Step::More;
}

}  // namespace pellora::printer
