/*
 * Drives the two checks on a print server's bytes with input built in memory. Bodies are cut into
 * pieces of several sizes and fed to an AnswerBody until it stops asking for more; step, kept
 * bytes and found flag must come out alike for each size. IPP messages are put together byte by
 * byte, closed with the end tag and given to check_ipp_outline, whose limits are tried on both
 * sides.
 */
#include "printer/ipp_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pellora::printer {
namespace {

using Step = AnswerBody::Step;

struct Taken {
  Step step = Step::More;
  std::string bytes;
  bool found = false;
};

// Gives `body` to an AnswerBody in pieces of `piece` bytes, as the connection cuts it.
Taken take(std::string_view body, std::size_t piece, std::size_t bound,
           std::string_view up_to_line = {}) {
  AnswerBody answer(bound, up_to_line);
  Taken out;
  // Stops at the first step other than More, so a finished or overfull body is given nothing
  // further. `piece` must not be 0, or the body would never shrink.
  while (!body.empty() && out.step == Step::More) {
    out.step = answer.take(body.substr(0, piece));
    body.remove_prefix(std::min(piece, body.size()));
  }
  out.bytes = answer.bytes();
  out.found = answer.found();
  return out;
}

TEST(AnswerBodyTest, ABodyReadsTheSameInAnyPiecesAndNeverPastItsBound) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t bound;
    std::string_view up_to_line;
    Step step;
    std::string bytes;
  };
  // The first two lines take 18 and 11 bytes, so the bound of 30 used below keeps only the star of
  // the margins line and its start is never matched.
  const std::string ppd = "*PPD-Adobe: \"4.3\"\n*% comment\n*HWMargins: 4 8 4 8\n*End\n";
  const Case cases[] = {
      {"whole, within the bound", "hello", 8, {}, Step::More, "hello"},
      {"exactly the bound", "12345678", 8, {}, Step::More, "12345678"},
      {"one byte past the bound", "123456789", 8, {}, Step::TooLarge, "12345678"},
      {"far past the bound", std::string(1000, 'x'), 64, {}, Step::TooLarge, std::string(64, 'x')},
      {"a PPD up to its margins line", ppd, 1024, "*HWMargins", Step::Enough,
       ppd.substr(0, ppd.find("*End"))},
      {"a PPD without that line is read whole", ppd, 1024, "*NoSuchKey", Step::More, ppd},
      {"the line past the bound is not found", ppd, 30, "*HWMargins", Step::TooLarge,
       ppd.substr(0, 30)},
      {"a line not yet ended is not enough", "*PPD\n*HWMargins: 1 2", 1024, "*HWMargins",
       Step::More, "*PPD\n*HWMargins: 1 2"},
      {"a line cut between pieces after its start", "*PPD\n*HWMargins: 1 2 3 4\n*End\n", 1024,
       "*HWMargins", Step::Enough, "*PPD\n*HWMargins: 1 2 3 4\n"},
      {"the body's first line never counts", "*HWMargins: 1\n", 1024, "*HWMargins", Step::More,
       "*HWMargins: 1\n"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.body.size()}) {
      const Taken got = take(c.body, piece, c.bound, c.up_to_line);
      EXPECT_EQ(got.step, c.step) << c.name << " in pieces of " << piece;
      EXPECT_EQ(got.bytes, c.bytes) << c.name << " in pieces of " << piece;
      EXPECT_EQ(got.found, c.step == Step::Enough) << c.name;
    }
  }
}

// IPP messages built by hand: header, then tags.
struct Message {
  // Version 2.0, a zero status and request id 1: the eight bytes before the first group.
  std::vector<std::uint8_t> bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  Message& tag(std::uint8_t t) {
    bytes.push_back(t);
    return *this;
  }
  // Both lengths go out as two bytes, high byte first. Outside a collection, an empty name adds a
  // further value to the attribute before it.
  Message& value(std::uint8_t t, std::string_view name, std::string_view value) {
    bytes.push_back(t);
    bytes.push_back(static_cast<std::uint8_t>(name.size() >> 8));
    bytes.push_back(static_cast<std::uint8_t>(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  // Opens `depth` collections inside one another, then closes them all. A depth of 3 gives begin,
  // member name, begin, member name, begin, end, end, end; the innermost stays empty.
  Message& nested(int depth) {
    for (int i = 0; i < depth; ++i) {
      value(0x34, i == 0 ? "media-col" : "", "");
      if (i + 1 < depth) value(0x4a, "", "c");
    }
    for (int i = 0; i < depth; ++i) value(0x37, "", "");
    return *this;
  }
};

TEST(IppOutlineTest, RealShapesPassAndDeepOrSwollenOnesAreRefused) {
  // Takes the message by copy, so `many` can be ended and checked twice without gathering a second
  // end tag.
  const auto text = [](Message m) { return m.tag(0x03).bytes; };
  EXPECT_TRUE(check_ipp_outline(text(Message().tag(0x01).value(0x47, "charset", "utf-8"))));
  EXPECT_TRUE(check_ipp_outline(text(Message().tag(0x04).nested(3))));
  EXPECT_TRUE(check_ipp_outline(text(Message().tag(0x04).nested(6))));

  EXPECT_FALSE(check_ipp_outline(text(Message().tag(0x04).nested(7))));
  EXPECT_FALSE(check_ipp_outline(text(Message().tag(0x04).nested(10'000))));
  Message many;
  many.tag(0x04).value(0x21, "sizes", std::string_view("\0\0\0\1", 4));
  // One named value and 100 unnamed ones make 101 values of a single attribute: a limit of 101
  // passes, 100 does not.
  for (int i = 0; i < 100; ++i) many.value(0x21, "", std::string_view("\0\0\0\1", 4));
  EXPECT_TRUE(check_ipp_outline(text(many), {.values = 101}));
  EXPECT_FALSE(check_ipp_outline(text(many), {.values = 100}));

  // Broken shapes: unclosed, closed twice, a value outside any group, cut short.
  Message open;
  open.tag(0x04).value(0x34, "media-col", "");
  EXPECT_FALSE(check_ipp_outline(text(open)));
  EXPECT_FALSE(check_ipp_outline(text(Message().tag(0x04).value(0x37, "", ""))));
  EXPECT_FALSE(
      check_ipp_outline(text(Message().value(0x21, "n", std::string_view("\0\0\0\1", 4)))));
  auto whole = text(Message().tag(0x04).value(0x41, "printer-name", "Office"));
  // Each proper prefix must fail, from no bytes at all to the message lacking just its end tag;
  // the whole one passing afterwards shows that the cut was the reason.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_FALSE(check_ipp_outline(std::span(whole.data(), cut))) << cut;
  }
  EXPECT_TRUE(check_ipp_outline(whole));
}

}  // namespace
}  // namespace pellora::printer
