/*
 * Runs SocketLink over local Unix sockets in place of Bluetooth: the link under test owns one end,
 * and the test plays the printer on the other. Timed tests read the steady clock around a call, to
 * tell an early answer from a wait that ran to its limit. The reply tests cover when a wait ends
 * and what it hands back, the send tests how a job is cut into packets and how a write fails. The
 * last two open a link by path, against a listener with a full queue and against none.
 */
#include "p21/socket_link.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"

namespace pellora::p21 {
namespace {

using platform::TempDir;
using platform::UniqueFd;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Both descriptors are owned, so an assertion that leaves a test early still closes them.
struct Ends {
  UniqueFd link;
  UniqueFd printer;
};

// The type is a parameter because the packet test needs write boundaries kept, which a stream does
// not do. Should socketpair() fail, EXPECT records it and goes on, with both descriptors still -1.
Ends socket_pair(int type = SOCK_STREAM) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A short write counts as a failure too. ASSERT leaves only this helper, so the calling test
// carries on after a failure here.
void write_bytes(int fd, const Bytes& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(P21SocketLinkTest, CompleteRepliesEndTheWaitAtOnce) {
  struct Case {
    const char* name;
    std::vector<Bytes> writes;
    Bytes expected;
  };
  // A reply is complete once it ends in 0x0D 0x0A or reaches sixteen bytes. The third case splits
  // the line ending over two packets, so it must be recognised in the collected bytes and not in a
  // single read.
  const Case cases[] = {
      {"status and line ending", {{0x00, 0x0D, 0x0A}}, {0x00, 0x0D, 0x0A}},
      {"sixteen bytes, no line ending", {Bytes(16, 0x31)}, Bytes(16, 0x31)},
      {"one reply in three packets", {{0x01}, {0x0D}, {0x0A}}, {0x01, 0x0D, 0x0A}},
  };
  // Long enough that a wait running to its limit could not pass for an early answer.
  const auto limit = std::chrono::seconds(3);
  for (const Case& c : cases) {
    Ends ends = socket_pair();
    SocketLink link(std::move(ends.link), 127, limit);
    // The pause before each packet lets the wait begin first and keeps the packets apart. Three
    // packets take about 60 ms, far below the limit of 3 s.
    std::thread printer([&] {
      for (const Bytes& packet : c.writes) {
        std::this_thread::sleep_for(milliseconds(20));
        write_bytes(ends.printer.get(), packet);
      }
    });
    const auto start = Clock::now();
    const Bytes reply = link.wait_for_response();
    const auto elapsed = Clock::now() - start;
    // The thread uses this iteration's locals by reference, and destroying a joinable std::thread
    // ends the process, so it is joined before they go.
    printer.join();
    EXPECT_EQ(reply, c.expected) << c.name;
    EXPECT_LT(elapsed, limit) << c.name;
  }
}

TEST(P21SocketLinkTest, IncompleteRepliesWaitForTheLimit) {
  struct Case {
    const char* name;
    Bytes written;
  };
  // Near misses of both endings: fifteen bytes is one short of sixteen, and 0x0A without 0x0D
  // before it ends nothing.
  const Case cases[] = {
      {"single status byte", {0x00}},
      {"fifteen bytes", Bytes(15, 0x31)},
      {"line feed alone", {0x00, 0x0A}},
      {"nothing", {}},
  };
  const auto limit = milliseconds(150);
  for (const Case& c : cases) {
    Ends ends = socket_pair();
    SocketLink link(std::move(ends.link), 127, limit);
    if (!c.written.empty()) write_bytes(ends.printer.get(), c.written);
    const auto start = Clock::now();
    const Bytes reply = link.wait_for_response();
    // Only a lower bound is checked, since a busy machine may wake the waiter late. What did
    // arrive is still returned, though it is no complete reply.
    EXPECT_GE(Clock::now() - start, limit) << c.name;
    EXPECT_EQ(reply, c.written) << c.name;
  }
}

TEST(P21SocketLinkTest, ASingleByteIsGivenBackAfterTheFullFiveSeconds) {
  Ends ends = socket_pair();
  // No limit is passed, so this checks the default one. The cast below drops fractions, so a count
  // of 5 means five full seconds went by.
  SocketLink link(std::move(ends.link), 127);
  write_bytes(ends.printer.get(), {0x00});
  const auto start = Clock::now();
  const Bytes reply = link.wait_for_response();
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(reply, Bytes{0x00});
  EXPECT_GE(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 5);
  EXPECT_LT(elapsed, std::chrono::seconds(6));
}

TEST(P21SocketLinkTest, APrinterThatHangsUpEndsTheWaitWithWhatItSent) {
  Ends ends = socket_pair();
  const auto limit = std::chrono::seconds(3);
  SocketLink link(std::move(ends.link), 127, limit);
  write_bytes(ends.printer.get(), {0x04});
  // Closing the printer's end leaves the byte already sent readable, with end of stream after it.
  // The link must return that byte without using up its 3 s.
  ends.printer.reset();
  const auto start = Clock::now();
  EXPECT_EQ(link.wait_for_response(), Bytes{0x04});
  EXPECT_LT(Clock::now() - start, limit);
}

TEST(P21SocketLinkTest, ClearForgetsWhatWasCollected) {
  Ends ends = socket_pair();
  SocketLink link(std::move(ends.link), 127, milliseconds(50));
  write_bytes(ends.printer.get(), {0x00, 0x0D, 0x0A});
  EXPECT_EQ(link.wait_for_response(), (Bytes{0x00, 0x0D, 0x0A}));
  // The complete reply is still in the buffer, so a second wait finds it again. Only clear() drops
  // it, after which the last wait runs its 50 ms and returns nothing.
  EXPECT_EQ(link.wait_for_response(), (Bytes{0x00, 0x0D, 0x0A})) << "waiting does not consume";
  link.clear();
  EXPECT_TRUE(link.wait_for_response().empty());
}

TEST(P21SocketLinkTest, EachWriteCarriesAtMostOnePacket) {
  // A packet socket keeps write boundaries, so the printer end sees every write on its own.
  struct Case {
    // n is the job's length and m the packet size. 254 is exactly two packets of 127, which must
    // not be followed by an empty write.
    std::size_t n, m;
  };
  for (const Case c : {Case{3515, 127}, Case{3515, 1000}, Case{5, 127}, Case{254, 127}}) {
    Ends ends = socket_pair(SOCK_SEQPACKET);
    SocketLink link(std::move(ends.link), c.m);
    Bytes input(c.n);
    // A period of 251 divides neither packet size, so neighbouring full packets differ and a
    // swapped or repeated one shows in the joined bytes.
    for (std::size_t i = 0; i < c.n; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    ASSERT_TRUE(link.send(input).has_value());
    // The job waits in the socket until it is read below. Closing first makes recv() return 0
    // after the last record, which ends the loop.
    link.close();

    std::vector<std::size_t> sizes;
    Bytes joined;
    // Larger than the largest packet, 1000, because a packet socket discards whatever part of a
    // record does not fit the buffer.
    std::uint8_t record[4096];
    for (ssize_t got; (got = ::recv(ends.printer.get(), record, sizeof record, 0)) > 0;) {
      sizes.push_back(static_cast<std::size_t>(got));
      joined.insert(joined.end(), record, record + got);
    }
    EXPECT_EQ(joined, input);
    // Division rounded up: 3515 bytes in packets of 127 give 3641 / 127 = 28 writes, 27 full ones
    // (3429 bytes) and a last one of 86.
    const std::size_t expected_writes = (c.n + c.m - 1) / c.m;
    ASSERT_EQ(sizes.size(), expected_writes) << "n=" << c.n << " m=" << c.m;
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], c.m);
    EXPECT_EQ(sizes.back(), c.n - (expected_writes - 1) * c.m);
  }
}

// Writing to a closed peer raises SIGPIPE, which by default ends the process, so EPIPE can be
// reported only where that signal is suppressed or ignored. The message is spelled out here, which
// pins its wording.
TEST(P21SocketLinkTest, AWriteToAPrinterThatHasGoneFailsWithTheSystemError) {
  Ends ends = socket_pair();
  SocketLink link(std::move(ends.link), 127);
  ends.printer.reset();
  const Bytes job(3515, 0xFF);
  auto sent = link.send(job);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(),
            "P21 Bluetooth write failed (system error " + std::to_string(EPIPE) + ")");
}

TEST(P21SocketLinkTest, ClosingTwiceIsHarmlessAndAClosedLinkDoesNotWait) {
  Ends ends = socket_pair();
  SocketLink link(std::move(ends.link), 127, std::chrono::seconds(3));
  link.close();
  link.close();
  EXPECT_FALSE(link.is_open());
  const auto start = Clock::now();
  // A closed link has nothing to wait for, so the answer is empty well before the 3 s limit.
  EXPECT_TRUE(link.wait_for_response().empty());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

// A printer that stops taking bytes: the send fails once its limit has passed, as a write that
// timed out, instead of blocking the print (and the operations lock) for ever.
TEST(P21SocketLinkTest, SendToAPrinterThatStopsReadingFailsAtItsLimit) {
  Ends ends = socket_pair();
  // The 200 ms is the send limit; the 50 ms reply limit plays no part. The printer's end stays
  // open in `ends`, so the failure is a timeout and not a broken pipe.
  SocketLink link(std::move(ends.link), 127, milliseconds(50), milliseconds(200));
  // Far more than the socket buffers hold, so the sender must wait for a reader that never comes.
  const Bytes job(8 << 20, 0xFF);
  auto sent = link.send(job);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), write_failed_message(platform::Os::Linux, ETIMEDOUT));
}

// A listener that never accepts: opening the channel fails once its limit has passed.
TEST(P21SocketLinkTest, ConnectThatNeverCompletesFailsAtItsLimit) {
  TempDir dir{"pellora-p21-link"};
  const auto path = dir.path() / "p21.sock";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero from the initialisation, so
  // the path is terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // Fill the listener's queue with connections it never takes.
  std::vector<UniqueFd> waiting;
  // The clients do not block, so connect() fails at once when the queue is full and the loop stops
  // there.
  for (int i = 0; i < 16; ++i) {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      break;
    waiting.push_back(std::move(client));
  }
  auto link = open_unix_link(path, 127, milliseconds(50), milliseconds(200));
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), channel_open_failed_message(platform::Os::Linux, ETIMEDOUT));
}

TEST(P21SocketLinkTest, NoListenerGivesTheChannelOpenFailure) {
  // The folder does not exist, so connecting fails with ENOENT straight away instead of running to
  // the connect limit.
  auto link = open_unix_link("/nonexistent-dir/p21.sock", 127);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), channel_open_failed_message(platform::Os::Linux, ENOENT));
}

}  // namespace
}  // namespace pellora::p21
