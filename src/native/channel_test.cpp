/*
 * Feeds prepared byte streams to serve and single replies to write_response, then compares the
 * exact bytes that came out. Input is built from header() and frame(), and replies() cuts the
 * output back into bodies, so a framing mistake fails even where the texts are right. Memory files
 * serve where the input position matters, and real pipes where a closed reader, a pause or partial
 * writes do. A table of cases covers the runs that end in success; the tests after it cover
 * failures, the drain after a refused length, the reply limit and the boundary callback.
 */
#include "native/channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"
#include "protocol/json_io.hpp"

namespace pellora::native {
namespace {

using platform::UniqueFd;
using protocol::NativeResponse;

// 33 bytes long, which is the \x21 that starts the partial headers in the cases below.
const std::string kStatus = R"({"type":"get_status","version":1})";

// Copies the length in the machine's own byte order, as the channel does when it reads one.
// Nothing ties it to a body, so a test can announce more bytes than it sends.
std::string header(std::uint32_t length) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

// A well-formed frame: the announced length is the body's real size. For kStatus that makes 4 + 33
// = 37 bytes.
std::string frame(std::string_view body) {
  return header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// An in-memory file stands in for a pipe: the whole input is there at once, and the read
// position afterwards shows how much the channel consumed.
UniqueFd memory_file(std::string_view bytes) {
  UniqueFd fd(::memfd_create("channel", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  // Writing moves the file's offset to the end, so without the rewind that follows serve would
  // find no input at all. An empty text writes 0 bytes and passes as well.
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// Rewinds first, so it needs a seekable file and not a pipe. Reading to the end leaves the offset
// there again, so a reply that serve writes afterwards is appended and does not overwrite an
// earlier one.
std::string contents(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

// Splits the output into reply bodies; leftover bytes are a framing fault.
std::vector<std::string> replies(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data(), 4);
    bytes.remove_prefix(4);
    EXPECT_LE(length, bytes.size());
    // EXPECT_LE only records the failure, so the loop has to stop by itself: with a length of 10
    // and 5 bytes left, removing the prefix would run past the end of the view.
    if (length > bytes.size()) break;
    out.emplace_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  EXPECT_TRUE(bytes.empty()) << "partial frame in the output";
  return out;
}

// Answers every request with its position, so order and count are visible in the replies.
struct CountingHandler {
  int calls = 0;
  Handler handler() {
    // Holds a pointer to this object, so the CountingHandler must outlive the serve call, and the
    // test can read the count afterwards. It counts before it answers: the first reply says "call
    // 1".
    return [this](const protocol::NativeRequest&) {
      ++calls;
      return NativeResponse::success(std::nullopt, "ready", "call " + std::to_string(calls));
    };
  }
};

// The whole reply text, compared byte for byte, so the order of the fields counts too. The empty
// first argument of success() leaves no field behind.
std::string answered(int call) {
  return R"({"ok":true,"status":"ready","message":"call )" + std::to_string(call) + R"("})";
}

const std::string kInvalid = "INVALID_MESSAGE";  // any reader description is acceptable
const std::string kLengthError =
    R"({"ok":false,"status":"failed","code":"INVALID_MESSAGE","message":"Native message length is invalid"})";

// One run of the channel. The name becomes part of the test's name, so it must be unique and use
// only letters, digits and underscores.
struct ChannelCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;  // exact reply texts, or kInvalid for a reader error
  std::size_t consumed;               // input bytes read when the channel stopped
};

class Channel : public testing::TestWithParam<ChannelCase> {};

TEST_P(Channel, AnswersFramesAndStopsCleanly) {
  const ChannelCase& c = GetParam();
  UniqueFd in = memory_file(c.input);
  UniqueFd out = memory_file("");
  CountingHandler counting;
  // No boundary is passed, so serve goes straight to reading each header without polling first.
  auto result = serve(in.get(), out.get(), counting.handler());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const std::vector<std::string> got = replies(contents(out.get()));
  // Must stop the test on a mismatch, since the loop below uses the index of got on both lists.
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The marker stands for a reply whose wording is left open. A refused length carries the same
    // code, so the message must differ from that one to show that the body was read and rejected.
    // The four fields are ok, status, code and message, with nothing extra.
    if (c.expected[i] == kInvalid) {
      auto reply = nlohmann::json::parse(got[i]);
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["status"], "failed");
      EXPECT_EQ(reply["code"], "INVALID_MESSAGE");
      EXPECT_EQ(reply.size(), 4u);
      EXPECT_NE(reply["message"], "Native message length is invalid");
    } else {
      EXPECT_EQ(got[i], c.expected[i]);
    }
  }
  // The offset counts the headers and any drained bytes. It shows that serve does not read ahead:
  // a zero length stops at 4 although a complete frame follows.
  EXPECT_EQ(static_cast<std::size_t>(::lseek(in.get(), 0, SEEK_CUR)), c.consumed);
}

// JSON allows blanks after the document, so the padded body is still a valid request of exactly
// the wanted size. A size below 33 would cut the request short.
std::string padded_status(std::size_t size) {
  std::string body = kStatus;
  body.resize(size, ' ');
  return body;
}

// The consumed counts add 4 for each header read. "one_byte_over" announces 1048577 bytes but only
// "{}" arrives, so 4 + 2 = 6; "no_type_then_next" reads 4 + 2 and then 4 + 33. An input that ends
// inside a header counts as a closed channel, not as a failure. A body the reader rejects leaves
// the channel in step, so the next frame is answered, and that answer is "call 1" because the
// handler never saw the rejected one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Channel,
    testing::Values(ChannelCase{"empty_input", "", {}, 0},
                    ChannelCase{"one_header_byte", std::string(1, '\x21'), {}, 1},
                    ChannelCase{"two_header_bytes", std::string("\x21\x00", 2), {}, 2},
                    ChannelCase{"three_header_bytes", std::string("\x21\x00\x00", 3), {}, 3},
                    ChannelCase{"one_request", frame(kStatus), {answered(1)}, 4 + kStatus.size()},
                    ChannelCase{"two_requests_in_one_write",
                                frame(kStatus) + frame(kStatus),
                                {answered(1), answered(2)},
                                2 * (4 + kStatus.size())},
                    ChannelCase{"end_after_reply_then_partial_header",
                                frame(kStatus) + std::string(2, '\0'),
                                {answered(1)},
                                4 + kStatus.size() + 2},
                    ChannelCase{"exactly_one_mebibyte",
                                frame(padded_status(1048576)),
                                {answered(1)},
                                4 + 1048576},
                    // A refused length is answered, then what arrives of the announced body is
                    // read and dropped; nothing after it is read or answered.
                    ChannelCase{"one_byte_over", header(1048577) + "{}", {kLengthError}, 6},
                    ChannelCase{"one_byte_over_with_its_body_then_next",
                                header(1048577) + std::string(1048577, ' ') + frame(kStatus),
                                {kLengthError},
                                4 + 1048577},
                    ChannelCase{"zero_length", header(0) + frame(kStatus), {kLengthError}, 4},
                    ChannelCase{"largest_length", header(0xFFFFFFFFu), {kLengthError}, 4},
                    ChannelCase{"no_type_then_next",
                                frame("{}") + frame(kStatus),
                                {kInvalid, answered(1)},
                                8 + 2 + kStatus.size()},
                    ChannelCase{"two_documents_then_next",
                                frame(kStatus + kStatus) + frame(kStatus),
                                {kInvalid, answered(1)},
                                8 + 3 * kStatus.size()},
                    ChannelCase{"not_utf8_then_next",
                                frame("{\"type\":\"\xC0\xAF\"}") + frame(kStatus),
                                {kInvalid, answered(1)},
                                8 + 13 + kStatus.size()},
                    ChannelCase{"not_json_then_next",
                                frame("hello") + frame(kStatus),
                                {kInvalid, answered(1)},
                                8 + 5 + kStatus.size()},
                    ChannelCase{"unknown_type_then_length_error",
                                frame(R"({"type":"x","version":1})") + header(0),
                                {kInvalid, kLengthError},
                                8 + 24}),
    [](const testing::TestParamInfo<ChannelCase>& p) { return std::string(p.param.name); });

// Unlike a partial header, a partial body is an error: 10 bytes are announced and 5 arrive.
// Nothing is written, and the handler must not see the incomplete request.
TEST(ChannelFailures, TruncatedBodyIsNotAnswered) {
  UniqueFd in = memory_file(header(10) + "12345");
  UniqueFd out = memory_file("");
  CountingHandler counting;
  auto result = serve(in.get(), out.get(), counting.handler());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoError::Kind::EndOfInput);
  EXPECT_EQ(result.error().display(), "input ended after 5 of 10 message bytes");
  EXPECT_EQ(contents(out.get()), "");
  EXPECT_EQ(counting.calls, 0);
}

// Opening a directory for reading succeeds, but read() on it fails with EISDIR, number 21 on
// Linux. That is neither an interruption nor a wait for data, so read_full reports it at once.
TEST(ChannelFailures, ReadErrorOnHeaderEndsTheChannel) {
  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd out = memory_file("");
  CountingHandler counting;
  auto result = serve(directory.get(), out.get(), counting.handler());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoError::Kind::Read);
  EXPECT_NE(result.error().display().find("(os error 21)"), std::string::npos)
      << result.error().display();
}

// A browser that stopped reading: the failure is reported instead of SIGPIPE ending the process
// (which would also end this test program).
TEST(ChannelFailures, ClosedReaderIsAWriteFailure) {
  // As the native host's start does.
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  // Covers both places where serve writes: the answer to a request, and the refusal of a length,
  // where the write error is returned and no drain takes place.
  for (const std::string& input : {frame(kStatus), header(0)}) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    // Closes the only read end before serve runs, so the first write already fails.
    read_end.reset();
    UniqueFd in = memory_file(input);
    CountingHandler counting;
    auto result = serve(in.get(), write_end.get(), counting.handler());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IoError::Kind::Write);
    EXPECT_NE(result.error().display().find("Broken pipe"), std::string::npos)
        << result.error().display();
  }
  // An ignored signal is discarded, while a blocked one would stay pending and show up here.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "our own SIGPIPE was left pending";
  // The disposition belongs to the whole process, so the tests that follow need the old one back.
  std::signal(SIGPIPE, old_pipe);
}

// The drain after a refused length: at most 64 MiB of an announced body is read.
TEST(RefusedLength, AtMost64MiBOfTheAnnouncedBodyIsRead) {
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  // The file holds 100 bytes more than the limit, so the drain stops at the limit and not at the
  // end of the input: min(4294967295, 67108864) leaves the offset at 4 + 67108864.
  UniqueFd in = memory_file(header(0xFFFFFFFFu) + std::string(kLimit + 100, 'x'));
  UniqueFd out = memory_file("");
  CountingHandler counting;
  ASSERT_TRUE(serve(in.get(), out.get(), counting.handler()).has_value());
  EXPECT_EQ(replies(contents(out.get())), std::vector<std::string>{kLengthError});
  EXPECT_EQ(static_cast<std::size_t>(::lseek(in.get(), 0, SEEK_CUR)), 4 + kLimit);
}

// A writer that stops sending but keeps the pipe open does not keep the channel: a pause of a
// second ends the drain.
TEST(RefusedLength, PauseInTheAnnouncedBodyEndsTheChannel) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // The same thread writes all of this before anyone reads, so it has to fit into the pipe's
  // buffer; 30004 bytes do, with the usual 64 KiB on Linux. The drain takes the 30000 body bytes
  // and then waits for the other 1970000 in vain.
  const std::string sent = header(2000000) + std::string(30000, 'x');
  ASSERT_EQ(::write(write_end.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  UniqueFd out = memory_file("");
  CountingHandler counting;
  // The write end stays open until serve has returned.
  ASSERT_TRUE(serve(read_end.get(), out.get(), counting.handler()).has_value());
  EXPECT_EQ(replies(contents(out.get())), std::vector<std::string>{kLengthError});
  char left = 0;
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  // With the write end still open, an empty non-blocking pipe gives -1; a leftover body byte would
  // give 1.
  EXPECT_EQ(::read(read_end.get(), &left, 1), -1) << "the body was not read";
}

TEST(ReplyLimit, LargestReplyPassesAndOneMoreByteIsReplaced) {
  // The size of the reply around an empty message. The letter m needs no escaping in JSON, so a
  // message of size - overhead letters makes a reply of exactly size bytes: 1048575 is the largest
  // that passes, and 1048576 is replaced.
  const std::size_t overhead = protocol::to_json(NativeResponse::error("X", "")).size();
  for (std::size_t size : {std::size_t{1048575}, std::size_t{1048576}, std::size_t{3000000}}) {
    const NativeResponse big = NativeResponse::error("X", std::string(size - overhead, 'm'));
    UniqueFd out = memory_file("");
    ASSERT_TRUE(write_response(out.get(), big).has_value());
    const std::vector<std::string> got = replies(contents(out.get()));
    ASSERT_EQ(got.size(), 1u);
    if (size < 1048576) {
      EXPECT_EQ(got[0].size(), size);
      EXPECT_EQ(got[0], protocol::to_json(big));
    } else {
      EXPECT_EQ(got[0],
                R"({"ok":false,"status":"failed","code":"RESPONSE_TOO_LARGE","message":"Saved )"
                R"(settings are too large. Remove the old logo in the print helper and upload it )"
                R"(again in the extension."})");
    }
  }
}

// The first message alone has 1048576 bytes, so its reply is replaced by the fixed error. Unlike a
// refused request length, this does not end the channel, since the input is still at a frame
// start.
TEST(ReplyLimit, OversizedReplyLeavesTheChannelOpen) {
  UniqueFd in = memory_file(frame(kStatus) + frame(kStatus));
  UniqueFd out = memory_file("");
  int calls = 0;
  auto result = serve(in.get(), out.get(), [&](const protocol::NativeRequest&) {
    ++calls;
    return NativeResponse::success(std::nullopt, "ready",
                                   calls == 1 ? std::string(1048576, 'x') : "small");
  });
  ASSERT_TRUE(result.has_value());
  const std::vector<std::string> got = replies(contents(out.get()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("RESPONSE_TOO_LARGE"), std::string::npos);
  EXPECT_EQ(got[1], R"({"ok":true,"status":"ready","message":"small"})");
}

// A pipe takes a large reply in many partial writes; the frame must come out whole and in order.
TEST(ReplyFrame, LargeReplyThroughAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  std::string message;
  // Running numbers make a lost, repeated or swapped piece visible, which a single repeated letter
  // would not. The message ends just above 1000000 bytes, so the reply stays under the limit and
  // is not replaced.
  for (std::size_t i = 0; message.size() < 1000000; ++i) message += std::to_string(i) + ",";
  const NativeResponse reply = NativeResponse::success("job", "submitted", message);
  std::string received;
  // The reader must run beside the writer: the reply is larger than the pipe's buffer, so
  // write_response would otherwise block for good.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const auto written = write_response(write_end.get(), reply);
  // Closing the write end is what ends the reader's loop; without it join() would never return.
  // The result is checked only after the join, because leaving the test with a joinable thread
  // would end the program.
  write_end.reset();
  reader.join();
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(received, header(static_cast<std::uint32_t>(protocol::to_json(reply).size())) +
                          protocol::to_json(reply));
}

// The body has 27 bytes, 0x1B, and the absent message leaves no field. write_response copies the
// length in the machine's own byte order, so this holds on little-endian machines.
TEST(ReplyFrame, HeaderIsLittleEndian) {
  UniqueFd out = memory_file("");
  ASSERT_TRUE(write_response(out.get(), NativeResponse::success(std::nullopt, "done", std::nullopt))
                  .has_value());
  const std::string bytes = contents(out.get());
  ASSERT_EQ(bytes.size(), 4u + 27u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x1B\x00\x00\x00", 4));
  EXPECT_EQ(bytes.substr(4), R"({"ok":true,"status":"done"})");
}

}  // namespace
}  // namespace pellora::native

namespace pellora::native {
namespace {

// What happens between two messages (the channel handed to another program) must find the
// input at the start of the next frame, nothing of it read, and every earlier answer written.
TEST(ChannelBoundary, ComesBetweenFramesWithNothingOfTheNextRead) {
  const std::string first = frame(kStatus);
  const std::string second = frame(R"({"type":"get_setup","version":1})");
  UniqueFd in = memory_file(first + second);
  UniqueFd out = memory_file("");
  CountingHandler counting;
  // A snapshot taken at each boundary: the input offset and the number of requests handled so far.
  struct Seen {
    off_t input_at;
    int answered;
  };
  std::vector<Seen> seen;
  auto result = serve(in.get(), out.get(), counting.handler(), [&] {
    seen.push_back({::lseek(in.get(), 0, SEEK_CUR), counting.calls});
    // Each handled request must already have its reply in the output. Reading the file here moves
    // the offset it shares with serve, but contents() leaves it at the end, where the next reply
    // belongs.
    EXPECT_EQ(replies(contents(out.get())).size(), static_cast<std::size_t>(counting.calls));
  });
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto at = [](std::size_t bytes) { return static_cast<off_t>(bytes); };
  // The offsets are 0, 37 and 37 + 36 = 73. At the end of the input poll still reports the file as
  // ready, so the boundary runs a third time before the empty header read ends serve.
  ASSERT_EQ(seen.size(), 3u);  // before each frame, and once more where the input ends
  EXPECT_EQ(seen[0].input_at, at(0));
  EXPECT_EQ(seen[1].input_at, at(first.size()));
  EXPECT_EQ(seen[2].input_at, at(first.size() + second.size()));
  EXPECT_EQ(seen[0].answered, 0);
  EXPECT_EQ(seen[1].answered, 1);
  EXPECT_EQ(seen[2].answered, 2);
}

}  // namespace
}  // namespace pellora::native
