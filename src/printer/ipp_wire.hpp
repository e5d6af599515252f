#pragma once
// What one exchange with a print server may read, checked on the raw bytes before anything
// else looks at them: an HTTP answer taken apart as it arrives (status line, headers, a body
// sized, chunked or ended by the server's close), with a bound on every part, and the outline
// of an IPP message (its nesting and its numbers of attributes and values) before libcups
// decodes it. A print server can send anything; the window and the print must not pay for it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellora::printer {

// The most an IPP answer may hold. A label queue's real answers are tens of kilobytes (the
// largest the tests see, a printer application's Zebra queue with its media list, is 14 KB).
inline constexpr std::size_t kAnswerBytes = std::size_t{1} << 20;
// The most of a PPD read for one line (a driver's PPDs are tens to hundreds of kilobytes).
inline constexpr std::size_t kPpdBytes = std::size_t{4} << 20;

// The outline an IPP answer may have. IPP's own collections go two or three levels deep
// (media-col-database → media-size); the counts are far above any queue's answer and keep
// what libcups builds from one small.
struct IppOutline {
  int depth = 6;
  std::size_t attributes = 20'000;  // attributes and collection members
  std::size_t values = 100'000;
};

// Whether `message` is one whole IPP message within `outline`: header, attribute groups,
// values of the lengths they announce, collections closed in order, the end tag. The text says
// what is wrong.
std::expected<void, std::string> check_ipp_outline(std::span<const std::uint8_t> message,
                                                   const IppOutline& outline = {});

// An HTTP/1.x answer read as its bytes arrive. Interim answers (100 Continue) are skipped.
class HttpAnswerReader {
 public:
  enum class Step {
    More,    // give it more bytes
    Done,    // the answer is whole, or the sink had enough
    Failed,  // see failure()
  };
  enum class Failure {
    None,
    TooLarge,   // the body passed the bound: what was read is a part only
    Malformed,  // not HTTP as a server writes it, or a head past its bound
    CutShort,   // the server closed before the answer was whole
  };
  // Takes the body's bytes as they come; false when it has read enough (the rest is left).
  using BodySink = std::function<bool(std::string_view)>;

  HttpAnswerReader(std::size_t body_bound, BodySink sink);

  Step feed(std::string_view bytes);
  // Back to the start, for the same request sent again on a new connection; only before any
  // of the body was taken.
  void restart();
  // The server closed its side: a body that runs to the close ends here.
  Step end_of_stream();

  int status() const { return status_; }
  // A header's value (the first, trimmed), by name in any case.
  std::optional<std::string_view> header(std::string_view name) const;
  Failure failure() const { return failure_; }
  const std::string& failure_text() const { return failure_text_; }
  // Whole, and the server keeps the connection for the next request.
  bool reusable() const { return reusable_; }
  std::size_t body_bytes() const { return body_read_; }

 private:
  enum class Phase {
    StatusLine,
    Headers,
    SizedBody,
    ChunkSize,
    ChunkData,
    ChunkEnd,
    Trailers,
    ClosedBody,
    Finished
  };
  Step fail(Failure failure, std::string text);
  Step headers_done();
  Step body(std::string_view bytes);
  // One line of the head from `pending`; none until a line feed arrives.
  std::optional<std::string> line(std::string_view& bytes, std::size_t bound);

  std::size_t body_bound_;
  BodySink sink_;
  Phase phase_ = Phase::StatusLine;
  Failure failure_ = Failure::None;
  std::string failure_text_;
  std::string partial_;  // a head line not yet ended
  std::string head_;     // the headers, "name: value\n" each, names in lower case
  std::size_t head_bytes_ = 0;
  int status_ = 0;
  bool http10_ = false;
  bool reusable_ = false;
  std::uint64_t remaining_ = 0;  // of the sized body or the current chunk
  std::size_t body_read_ = 0;
};

}  // namespace pellora::printer
