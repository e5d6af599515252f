#pragma once
// What one exchange with a print server may read, checked on the raw bytes before anything
// else looks at them: the answer's body as libcups hands it over, with a bound on what is kept,
// and the outline of an IPP message (its nesting and its numbers of attributes and values)
// before libcups decodes it. A print server can send anything; the window and the print must
// not pay for it.

#include <cstddef>
#include <cstdint>
#include <expected>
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

// An answer's body as it arrives, in pieces of whatever size the connection cuts it into: kept
// up to its bound and never past it, and, for a PPD read only as far as one of its lines, ended
// once that line is whole. The same body reads the same way however it is cut.
class AnswerBody {
 public:
  enum class Step {
    More,      // give it more bytes
    Enough,    // the line asked for is whole: the rest is not wanted
    TooLarge,  // the body passed the bound: what was kept is a part only
  };

  // `up_to_line` empty keeps the whole body; else the body ends after the first line that
  // starts with it (after a line feed: the first line of the body is never taken).
  explicit AnswerBody(std::size_t bound, std::string_view up_to_line = {});

  Step take(std::string_view piece);

  const std::string& bytes() const { return bytes_; }
  std::size_t bound() const { return bound_; }
  bool found() const { return found_; }

 private:
  std::size_t bound_;
  std::string key_;  // "\n" and the line's start; empty for the whole body
  std::string bytes_;
  std::size_t search_from_ = 0;
  bool found_ = false;
};

}  // namespace pellora::printer
