#include "printer/ipp_wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace pellora::printer {
namespace {

// A head (status line, headers, a chunked body's trailers) is a few hundred bytes from any
// real server; a chunk's size line a few.
constexpr std::size_t kHeadBytes = 16 * 1024;
constexpr std::size_t kChunkLineBytes = 256;

// IPP's tags (RFC 8010): delimiters below 0x10, values from 0x10, 0x7f announces a longer tag.
constexpr std::uint8_t kEndOfAttributes = 0x03;
constexpr std::uint8_t kFirstValueTag = 0x10;
constexpr std::uint8_t kExtension = 0x7f;
constexpr std::uint8_t kBeginCollection = 0x34;
constexpr std::uint8_t kEndCollection = 0x37;
constexpr std::uint8_t kMemberName = 0x4a;

std::size_t two_bytes(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::size_t{bytes[at]} << 8) | bytes[at + 1];
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a comma-separated header value names `token` ("chunked", "close").
bool lists(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = std::min(value.find(','), value.size());
    if (lowered(trimmed(value.substr(0, comma))) == token) return true;
    value.remove_prefix(std::min(comma + 1, value.size()));
  }
  return false;
}

}  // namespace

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
    if (tag == kExtension) {
      if (message.size() - at < 4) break;
      at += 4;
    }
    if (message.size() - at < 2) break;
    const std::size_t name_length = two_bytes(message, at);
    at += 2;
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
    if (tag == kMemberName) {
      if (depth == 0) return bad("an IPP collection member outside any collection");
      if (++attributes > outline.attributes) return bad("too many IPP attributes");
      continue;
    }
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

HttpAnswerReader::HttpAnswerReader(std::size_t body_bound, BodySink sink)
    : body_bound_(body_bound), sink_(std::move(sink)) {}

void HttpAnswerReader::restart() {
  phase_ = Phase::StatusLine;
  failure_ = Failure::None;
  failure_text_.clear();
  partial_.clear();
  head_.clear();
  head_bytes_ = 0;
  status_ = 0;
  http10_ = false;
  reusable_ = false;
  remaining_ = 0;
  body_read_ = 0;
}

std::optional<std::string_view> HttpAnswerReader::header(std::string_view name) const {
  const std::string key = lowered(name) + ":";
  std::string_view head = head_;
  while (!head.empty()) {
    const std::size_t end = std::min(head.find('\n'), head.size());
    const std::string_view line = head.substr(0, end);
    if (line.starts_with(key)) return trimmed(line.substr(key.size()));
    head.remove_prefix(std::min(end + 1, head.size()));
  }
  return std::nullopt;
}

HttpAnswerReader::Step HttpAnswerReader::fail(Failure failure, std::string text) {
  failure_ = failure;
  failure_text_ = std::move(text);
  reusable_ = false;
  phase_ = Phase::Finished;
  return Step::Failed;
}

std::optional<std::string> HttpAnswerReader::line(std::string_view& bytes, std::size_t bound) {
  const std::size_t feed = bytes.find('\n');
  const std::size_t taken = feed == std::string_view::npos ? bytes.size() : feed + 1;
  partial_.append(bytes.substr(0, std::min(taken, bound + 2)));
  bytes.remove_prefix(taken);
  if (feed == std::string_view::npos || partial_.size() > bound) {
    if (partial_.size() > bound) failure_text_ = "a line of the answer's head is too long";
    return std::nullopt;
  }
  std::string out = std::move(partial_);
  partial_.clear();
  out.pop_back();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

HttpAnswerReader::Step HttpAnswerReader::headers_done() {
  if (status_ >= 100 && status_ < 200) {
    if (status_ == 101) return fail(Failure::Malformed, "the server switched protocols");
    head_.clear();
    phase_ = Phase::StatusLine;
    return Step::More;
  }
  const auto connection = header("connection");
  reusable_ = http10_ ? connection && lists(*connection, "keep-alive")
                      : !(connection && lists(*connection, "close"));
  if (status_ == 204 || status_ == 304) {
    phase_ = Phase::Finished;
    return Step::Done;
  }
  if (const auto coding = header("transfer-encoding")) {
    if (!lists(*coding, "chunked")) return fail(Failure::Malformed, "an unknown transfer coding");
    phase_ = Phase::ChunkSize;
    return Step::More;
  }
  if (const auto length = header("content-length")) {
    std::uint64_t value = 0;
    const auto read = std::from_chars(length->data(), length->data() + length->size(), value);
    if (read.ec != std::errc{} || read.ptr != length->data() + length->size()) {
      return fail(Failure::Malformed, "a content length that is no number");
    }
    remaining_ = value;
    phase_ = value == 0 ? Phase::Finished : Phase::SizedBody;
    return value == 0 ? Step::Done : Step::More;
  }
  reusable_ = false;
  phase_ = Phase::ClosedBody;
  return Step::More;
}

HttpAnswerReader::Step HttpAnswerReader::body(std::string_view bytes) {
  const std::size_t room = body_bound_ - body_read_;
  const std::string_view kept = bytes.substr(0, std::min(bytes.size(), room));
  body_read_ += kept.size();
  if (!kept.empty() && !sink_(kept)) {
    reusable_ = false;
    phase_ = Phase::Finished;
    return Step::Done;
  }
  if (kept.size() < bytes.size()) {
    return fail(Failure::TooLarge,
                fmt::format("the answer is larger than {} KB", body_bound_ / 1024));
  }
  return Step::More;
}

HttpAnswerReader::Step HttpAnswerReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (phase_) {
      case Phase::StatusLine:
      case Phase::Headers:
      case Phase::Trailers: {
        const std::size_t before = bytes.size();
        auto text = line(bytes, kHeadBytes);
        head_bytes_ += before - bytes.size();
        if (head_bytes_ > kHeadBytes) {
          return fail(Failure::Malformed, "the answer's head is too long");
        }
        if (!text) {
          if (!failure_text_.empty()) return fail(Failure::Malformed, failure_text_);
          return Step::More;
        }
        if (phase_ == Phase::StatusLine) {
          // "HTTP/1.1 200 OK"
          const std::string_view status_line = *text;
          if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 ||
              status_line[8] != ' ') {
            return fail(Failure::Malformed, "the server does not answer in HTTP");
          }
          http10_ = status_line[7] == '0';
          const auto read =
              std::from_chars(status_line.data() + 9, status_line.data() + 12, status_);
          if (read.ec != std::errc{} || read.ptr != status_line.data() + 12 || status_ < 100) {
            return fail(Failure::Malformed, "the server's answer has no status");
          }
          phase_ = Phase::Headers;
        } else if (text->empty()) {
          if (phase_ == Phase::Trailers) {
            phase_ = Phase::Finished;
          } else if (headers_done() == Step::Failed) {
            return Step::Failed;
          }
        } else if (phase_ == Phase::Headers) {
          const std::size_t colon = text->find(':');
          if (colon == std::string::npos || colon == 0) {
            return fail(Failure::Malformed, "a header line without a name");
          }
          head_ += lowered(std::string_view(*text).substr(0, colon));
          head_ += ':';
          head_ += trimmed(std::string_view(*text).substr(colon + 1));
          head_ += '\n';
        }
        break;
      }
      case Phase::SizedBody:
      case Phase::ChunkData: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        const Step step = body(bytes.substr(0, n));
        bytes.remove_prefix(n);
        remaining_ -= n;
        if (step != Step::More) return step;
        if (remaining_ == 0) {
          phase_ = phase_ == Phase::SizedBody ? Phase::Finished : Phase::ChunkEnd;
        }
        break;
      }
      case Phase::ChunkSize:
      case Phase::ChunkEnd: {
        auto text = line(bytes, kChunkLineBytes);
        if (!text) {
          if (!failure_text_.empty()) return fail(Failure::Malformed, failure_text_);
          return Step::More;
        }
        if (phase_ == Phase::ChunkEnd) {
          if (!text->empty()) return fail(Failure::Malformed, "a chunk longer than it said");
          phase_ = Phase::ChunkSize;
          break;
        }
        // "1a2b" or "1a2b;extension": hexadecimal, at most 15 digits so it cannot overflow.
        const std::string_view size =
            trimmed(std::string_view(*text).substr(0, std::min(text->find(';'), text->size())));
        std::uint64_t value = 0;
        const auto read = std::from_chars(size.data(), size.data() + size.size(), value, 16);
        if (size.empty() || size.size() > 15 || read.ec != std::errc{} ||
            read.ptr != size.data() + size.size()) {
          return fail(Failure::Malformed, "a chunk without a size");
        }
        remaining_ = value;
        phase_ = value == 0 ? Phase::Trailers : Phase::ChunkData;
        break;
      }
      case Phase::ClosedBody: {
        const Step step = body(bytes);
        bytes = {};
        if (step != Step::More) return step;
        break;
      }
      case Phase::Finished:
        // Bytes after a whole answer belong to no request: the connection is not used again.
        reusable_ = false;
        return failure_ == Failure::None ? Step::Done : Step::Failed;
    }
  }
  if (phase_ == Phase::Finished) return failure_ == Failure::None ? Step::Done : Step::Failed;
  return Step::More;
}

HttpAnswerReader::Step HttpAnswerReader::end_of_stream() {
  if (phase_ == Phase::ClosedBody) {
    phase_ = Phase::Finished;
    reusable_ = false;
    return Step::Done;
  }
  if (phase_ == Phase::Finished) return failure_ == Failure::None ? Step::Done : Step::Failed;
  return fail(Failure::CutShort, "the server closed the connection before the answer was whole");
}

}  // namespace pellora::printer
