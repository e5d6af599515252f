#include "printer/ipp_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::printer {
namespace {

using Step = HttpAnswerReader::Step;
using Failure = HttpAnswerReader::Failure;

struct Read {
  Step step = Step::More;
  std::string body;
  int status = 0;
  Failure failure = Failure::None;
  bool reusable = false;
};

// Feeds `answer` in pieces of `piece` bytes (then the server's close when `closes`).
Read read(std::string_view answer, std::size_t piece, bool closes, std::size_t bound = 64,
          std::size_t enough = std::string::npos) {
  Read out;
  HttpAnswerReader reader(bound, [&](std::string_view bytes) {
    out.body.append(bytes);
    return out.body.size() < enough;
  });
  while (!answer.empty() && out.step == Step::More) {
    out.step = reader.feed(answer.substr(0, piece));
    answer.remove_prefix(std::min(piece, answer.size()));
  }
  if (out.step == Step::More && closes) out.step = reader.end_of_stream();
  out.status = reader.status();
  out.failure = reader.failure();
  out.reusable = reader.reusable();
  return out;
}

TEST(HttpAnswerReaderTest, EachWayOfEndingABodyReadsTheSameInAnyPieces) {
  struct Case {
    const char* name;
    std::string answer;
    bool closes;
    Step step;
    int status;
    std::string body;
    bool reusable;
  };
  const Case cases[] = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, Step::Done, 200,
       "hello", true},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n"
       "X-End: 1\r\n\r\n",
       false, Step::Done, 200, "hello", true},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\nhello", true, Step::Done, 200, "hello", false},
      {"after an interim answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\nok",
       false, Step::Done, 200, "ok", false},
      {"a redirect's head only", "HTTP/1.1 301 Moved\r\nLocation: /\r\nContent-Length: 0\r\n\r\n",
       false, Step::Done, 301, "", true},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, Step::Done, 200, "ok",
       true},
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true, Step::Failed,
       200, "hello", false},
      {"closed mid-head", "HTTP/1.1 200 OK\r\nContent-Le", true, Step::Failed, 200, "", false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", false, Step::Failed, 0, "", false},
      {"a chunk size that is no number",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, Step::Failed, 200, "",
       false},
      {"a chunk size past any bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", false,
       Step::Failed, 200, "", false},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
       Step::Failed, 200, "", false},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.answer.size()}) {
      const Read got = read(c.answer, piece, c.closes);
      EXPECT_EQ(got.step, c.step) << c.name << " in pieces of " << piece;
      EXPECT_EQ(got.status, c.status) << c.name;
      EXPECT_EQ(got.body, c.body) << c.name;
      EXPECT_EQ(got.reusable, c.reusable) << c.name;
    }
  }
}

TEST(HttpAnswerReaderTest, ABodyPastTheBoundIsAPartNeverTheWhole) {
  const std::string big(100, 'x');
  for (const std::string& answer :
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + big,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + big + "\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n" + big,
        "HTTP/1.1 200 OK\r\n\r\n" + big}) {
    const Read got = read(answer, 13, true);
    EXPECT_EQ(got.step, Step::Failed) << answer.substr(0, 40);
    EXPECT_EQ(got.failure, Failure::TooLarge);
    EXPECT_EQ(got.body.size(), 64u);
  }
  // A sink that has read enough ends the answer there: done, and the connection is not reused.
  const Read enough =
      read("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + big, 10, false, 64, 20);
  EXPECT_EQ(enough.step, Step::Done);
  EXPECT_FALSE(enough.reusable);
}

TEST(HttpAnswerReaderTest, AnAnswerCutBeforeItsStatusIsReadAgainWhole) {
  std::string body;
  HttpAnswerReader reader(64, [&](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
  EXPECT_EQ(reader.feed("HTTP/1."), Step::More);
  EXPECT_EQ(reader.end_of_stream(), Step::Failed);
  reader.restart();
  EXPECT_EQ(reader.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), Step::Done);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(reader.failure(), Failure::None);
}

TEST(HttpAnswerReaderTest, AnEndlessHeadIsRefused) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 2000; ++i) head += "X-Filler: 0123456789\r\n";
  EXPECT_EQ(read(head, 4096, false).failure, Failure::Malformed);
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), 4096, false).failure,
            Failure::Malformed);
  std::string interim;
  for (int i = 0; i < 2000; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(read(interim, 4096, false).failure, Failure::Malformed);
}

// IPP messages built by hand: header, then tags.
struct Message {
  std::vector<std::uint8_t> bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  Message& tag(std::uint8_t t) {
    bytes.push_back(t);
    return *this;
  }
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
  const auto text = [](Message m) { return m.tag(0x03).bytes; };
  EXPECT_TRUE(check_ipp_outline(text(Message().tag(0x01).value(0x47, "charset", "utf-8"))));
  EXPECT_TRUE(check_ipp_outline(text(Message().tag(0x04).nested(3))));
  EXPECT_TRUE(check_ipp_outline(text(Message().tag(0x04).nested(6))));

  EXPECT_FALSE(check_ipp_outline(text(Message().tag(0x04).nested(7))));
  EXPECT_FALSE(check_ipp_outline(text(Message().tag(0x04).nested(10'000))));
  Message many;
  many.tag(0x04).value(0x21, "sizes", std::string_view("\0\0\0\1", 4));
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
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_FALSE(check_ipp_outline(std::span(whole.data(), cut))) << cut;
  }
  EXPECT_TRUE(check_ipp_outline(whole));
}

}  // namespace
}  // namespace pellora::printer
