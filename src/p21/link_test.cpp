/*
 * Exercises the part of the link that needs no Bluetooth: failure texts, device selection, the
 * receive buffer, the reply rule, the wait for a reply and chunked sending. Lambdas and
 * ScriptedPump stand where a platform's pump and chunk writer would be. In the wait tests the pump
 * appends to the same ReceiveBuffer that wait_for_reply copies, all on one thread, so the order of
 * delivery is fixed. Most tests walk a table of cases and start each one with fresh state.
 */
#include "p21/link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace pellora::p21 {
namespace {

using platform::Os;
using std::chrono::milliseconds;

// The texts are compared whole, so a change of wording has to be made here too. The macOS statuses
// are negative and must keep their sign.
TEST(P21LinkMessagesTest, PlatformWordsAndNumbersAreWrittenAsShown) {
  EXPECT_EQ(not_paired_message(Os::Linux), "NELKO P21 is not paired with this computer");
  EXPECT_EQ(not_paired_message(Os::MacOS), "NELKO P21 is not paired with this Mac");
  EXPECT_EQ(channel_open_failed_message(Os::Linux, 97),
            "unable to open the P21 Bluetooth channel (system error 97); make sure the printer "
            "is on and not connected to the phone app");
  EXPECT_EQ(channel_open_failed_message(Os::MacOS, -536870212),
            "unable to open the P21 Bluetooth channel (macOS error -536870212); make sure the "
            "printer is on and not connected to the phone app");
  EXPECT_EQ(write_failed_message(Os::Linux, 32), "P21 Bluetooth write failed (system error 32)");
  EXPECT_EQ(write_failed_message(Os::MacOS, -536870185),
            "P21 Bluetooth write failed (macOS error -536870185)");
  EXPECT_EQ(channel_did_not_open_message(), "P21 Bluetooth channel did not open");
  EXPECT_EQ(invalid_packet_size_message(), "P21 reported an invalid Bluetooth packet size");
}

TEST(P21DeviceNameTest, OnlyAsciiP21OrNelkoAnywhereInTheName) {
  struct Case {
    const char* name;
    bool kept;
  };
  // The look-alike literals are split because a hex escape swallows every hex digit after it:
  // "\xA021" would be read as one escape, not as the byte A0 followed by the text 21. "NELK0" ends
  // in a zero, not the letter O.
  const Case cases[] = {
      {"NELKO P21", true},
      {"nelko label", true},
      {"P21_A1B2", true},
      {"Printer-P21", true},
      {"xNeLkOx", true},
      {"P 21", false},
      {"P-21", false},
      {"NELK0", false},
      {"", false},
      // Cyrillic capital ER (U+0420) looks like P; fullwidth P (U+FF30) likewise.
      {"\xD0\xA0"
       "21",
       false},
      {"\xEF\xBC\xB0"
       "21",
       false},
      // Bytes outside ASCII stay as they are and do not disturb a real match beside them.
      {"\xC3\x89tiquette P21", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_p21_device_name(c.name), c.kept) << c.name;
}

// Of the five candidates the second lacks a name, the third lacks an address and the fourth has a
// name that does not match. The first and last remain, and their addresses (02 before 01) would
// show up any sorting.
TEST(P21DeviceNameTest, DevicesWithoutNameOrAddressAreLeftOutAndOrderKept) {
  const std::vector<DeviceCandidate> candidates = {
      {"Printer-P21", "AA:00:00:00:00:02"}, {std::nullopt, "AA:00:00:00:00:03"},
      {"NELKO P21", std::nullopt},          {"Headphones", "AA:00:00:00:00:05"},
      {"NELKO P21", "AA:00:00:00:00:01"},
  };
  const std::vector<PairedP21> kept = select_p21_devices(candidates);
  // Stops the test here on a wrong count, since the lines below index both elements.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "Printer-P21");
  EXPECT_EQ(kept[0].address, "AA:00:00:00:00:02");
  EXPECT_EQ(kept[1].name, "NELKO P21");
  EXPECT_EQ(kept[1].address, "AA:00:00:00:00:01");
  EXPECT_TRUE(select_p21_devices({}).empty());
}

TEST(P21ReceiveBufferTest, JoinsPacketsInOrderIgnoresEmptyOnesAndClears) {
  ReceiveBuffer buffer;
  const std::uint8_t first[] = {1, 2};
  const std::uint8_t second[] = {3};
  buffer.append(first, 2);
  // A null pointer with a nonzero length, then a real pointer with length zero: each alone must be
  // enough to add nothing.
  buffer.append(nullptr, 7);
  buffer.append(second, 0);
  buffer.append(second, 1);
  EXPECT_EQ(buffer.snapshot(), (Bytes{1, 2, 3}));
  EXPECT_EQ(buffer.snapshot(), (Bytes{1, 2, 3})) << "a copy leaves the buffer as it was";
  buffer.clear();
  EXPECT_TRUE(buffer.snapshot().empty());
}

TEST(P21ReplyRuleTest, SixteenBytesOrALineEnding) {
  struct Case {
    Bytes reply;
    bool complete;
  };
  // Pins both edges of the rule: 15 bytes are not enough and 16 are, whatever they hold, while CR
  // LF completes a reply only at its very end and in that order.
  const Case cases[] = {
      {{}, false},
      {{0x00}, false},
      {{0x0A}, false},
      {{0x0D, 0x0A}, true},
      {{0x00, 0x0D, 0x0A}, true},
      {{0x00, 0x0A, 0x0D}, false},
      {Bytes(15, 0x00), false},
      {Bytes(16, 0x00), true},
      {Bytes(40, 0x41), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_complete(c.reply), c.complete) << ::testing::PrintToString(c.reply);
  }
}

// A pump that hands over one scripted packet per call, as a platform delivering packets
// between slices would.
class ScriptedPump {
 public:
  // Keeps a reference to the buffer, which must therefore outlive the pump.
  ScriptedPump(ReceiveBuffer& buffer, std::vector<Bytes> packets)
      : buffer_(buffer), packets_(std::move(packets)) {}
  // Ignores the deadline and always reports a live peer, so a wait using this pump can end only
  // through a complete reply or the limit.
  bool operator()(std::chrono::steady_clock::time_point) {
    ++calls_;
    if (next_ < packets_.size()) {
      const Bytes& packet = packets_[next_++];
      buffer_.append(packet.data(), packet.size());
    } else {
      // With the script used up, a short sleep keeps the wait from spinning until its limit.
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }
  int calls() const { return calls_; }

 private:
  ReceiveBuffer& buffer_;
  std::vector<Bytes> packets_;
  std::size_t next_ = 0;
  int calls_ = 0;
};

TEST(P21WaitForReplyTest, GivesTheReplyOnceCompleteOrWhatThereIsAtTheLimit) {
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    Bytes expected;
    bool runs_to_limit;
  };
  const Case cases[] = {
      {"line ending", {{0x00, 0x0D, 0x0A}}, {0x00, 0x0D, 0x0A}, false},
      {"split over packets", {{0x00}, {0x0D}, {0x0A}}, {0x00, 0x0D, 0x0A}, false},
      {"sixteen bytes", {Bytes(16, 0x07)}, Bytes(16, 0x07), false},
      {"single byte", {{0x00}}, {0x00}, true},
      {"fifteen bytes", {Bytes(15, 0x07)}, Bytes(15, 0x07), true},
      {"nothing", {}, {}, true},
  };
  // Three of the cases run to the limit, so it is kept short.
  const auto limit = milliseconds(60);
  for (const Case& c : cases) {
    ReceiveBuffer buffer;
    ScriptedPump pump(buffer, c.packets);
    const auto start = std::chrono::steady_clock::now();
    // Pump is a std::function, which copies what it is given; without std::ref the calls would be
    // counted in the copy and pump.calls() would stay 0.
    const Bytes reply = wait_for_reply(buffer, limit, std::ref(pump));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply, c.expected) << c.name;
    if (c.runs_to_limit) {
      // Only a lower bound is checked, because a busy machine may wake the thread late.
      EXPECT_GE(elapsed, limit) << c.name;
    } else {
      // One pump per packet and none after completion: the split reply grows as 00, 00 0D, 00 0D
      // 0A and is complete after the third call.
      EXPECT_EQ(pump.calls(), static_cast<int>(c.packets.size())) << c.name;
    }
  }
}

TEST(P21WaitForReplyTest, AReplyAlreadyThereNeedsNoPump) {
  ReceiveBuffer buffer;
  const std::uint8_t reply[] = {0x01, 0x0D, 0x0A};
  buffer.append(reply, 3);
  const Bytes got = wait_for_reply(buffer, milliseconds(60), [](auto) -> bool {
    ADD_FAILURE() << "pumped although the reply was complete";
    return true;
  });
  EXPECT_EQ(got, (Bytes{0x01, 0x0D, 0x0A}));
}

TEST(P21WaitForReplyTest, APeerThatHasGoneEndsTheWaitWithWhatArrived) {
  ReceiveBuffer buffer;
  int calls = 0;
  // With a limit of one hour, only the false result can end this wait in reasonable time. The
  // first call gives 1 < 2, true; the second 2 < 2, false. The byte added by that last call must
  // still be in the reply.
  const Bytes got = wait_for_reply(buffer, std::chrono::hours(1), [&](auto) {
    const std::uint8_t last[] = {0x04};
    buffer.append(last, 1);
    return ++calls < 2;
  });
  EXPECT_EQ(got, (Bytes{0x04, 0x04}));
}

TEST(P21SendInChunksTest, WritesCeilNOverMChunksAllFullButTheLast) {
  struct Case {
    std::size_t n, m;
    std::vector<std::size_t> writes;
  };
  // 27 * 127 = 3429, and 3515 - 3429 = 86 bytes are left for the 28th write.
  std::vector<std::size_t> label_in_127(27, 127);
  label_in_127.push_back(86);
  const Case cases[] = {
      {0, 127, {}},
      {5, 127, {5}},
      {127, 127, {127}},
      {128, 127, {127, 1}},
      {3515, 127, label_in_127},
      {3515, 1000, {1000, 1000, 1000, 515}},
      {3, 1, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    Bytes input(c.n);
    // Multiples of 7 modulo 256 repeat only after 256 bytes, so a chunk sent twice or out of order
    // changes the joined bytes.
    for (std::size_t i = 0; i < c.n; ++i) input[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::size_t> writes;
    Bytes joined;
    auto sent = send_in_chunks(input, c.m, [&](ByteView chunk) -> std::expected<void, long> {
      writes.push_back(chunk.size());
      joined.insert(joined.end(), chunk.begin(), chunk.end());
      return {};
    });
    EXPECT_TRUE(sent.has_value());
    EXPECT_EQ(writes, c.writes) << "n=" << c.n << " m=" << c.m;
    EXPECT_EQ(joined, input);
  }
}

TEST(P21SendInChunksTest, StopsAtTheFirstFailedWriteWithItsStatusInDecimal) {
  // 300 bytes in packets of 100 would take three writes; the second fails, so the third must not
  // happen. A positive and a negative status are both tried.
  for (const long status : {32L, -536870212L}) {
    const Bytes input(300, 0xAB);
    std::vector<std::size_t> writes;
    auto sent = send_in_chunks(input, 100, [&](ByteView chunk) -> std::expected<void, long> {
      writes.push_back(chunk.size());
      if (writes.size() == 2) return std::unexpected(status);
      return {};
    });
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), write_failed_message(platform::current_os(), status));
    // Looks for the number itself, since the comparison above takes its expected text from the
    // same message function.
    EXPECT_THAT(sent.error(), ::testing::HasSubstr(std::to_string(status) + ")"));
    EXPECT_EQ(writes, (std::vector<std::size_t>{100, 100})) << "no write after the failed one";
  }
}

TEST(P21SendInChunksTest, AZeroPacketSizeWritesNothing) {
  const Bytes input(10, 0);
  auto sent = send_in_chunks(input, 0, [](ByteView) -> std::expected<void, long> {
    // ADD_FAILURE records the failure without returning, so it can be used in a lambda that has to
    // give a value.
    ADD_FAILURE() << "wrote with a zero packet size";
    return {};
  });
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), invalid_packet_size_message());
}

}  // namespace
}  // namespace pellora::p21
