// p21-emulator and p21-decode as programs: a print submitted to the emulator's Unix socket,
// saved, and decoded back into the picture the printer would have printed.

#include <gtest/gtest.h>

#include <fstream>

#include "p21/print_job.hpp"
#include "p21_test_support.hpp"

namespace pellora::p21 {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::run;
using test::TempDir;

// The emulator's socket appears a moment after it starts; keep knocking until it answers.
LinkOpener emulator_at(const std::filesystem::path& socket) {
  // The path is captured by value, so the opener stays valid after the caller's path is gone. The
  // address passed to it is ignored, as the socket alone decides where it connects.
  return [socket](std::string_view) -> LinkResult {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto link = open_unix_link(socket, 127, 2s);
      // The deadline is checked after an attempt, so at least one is made, and on giving up the
      // caller gets the last attempt's own error.
      if (link || std::chrono::steady_clock::now() > give_up) return link;
      std::this_thread::sleep_for(20ms);
    }
  };
}

Bytes read_file(const std::filesystem::path& path) {
  // A file that can't be opened reads as empty bytes, which lets a caller poll for a log that does
  // not exist yet.
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(P21ToolsTest, TheDecodedSaveShowsTheResampledLabel) {
  TempDir dir;
  const auto socket = dir.path() / "p21.sock";
  const auto label_file = dir.path() / "label.png";
  const label::GrayImage rendered = test::label_fixture();
  ASSERT_TRUE(label::write_gray_png(label_file, rendered).has_value());

  // With one connection allowed, the emulator ends by itself after this print, which is what lets
  // the wait below return.
  Child emulator({P21_EMULATOR, "--socket", socket.string(), "--save", dir.path().string(),
                  "--connections", "1"},
                 dir.path() / "emulator.log");
  ASSERT_TRUE(emulator.started());
  // No wait for the socket is needed first, because the opener retries while the emulator starts.
  auto result =
      submit_with(label_file, "AA:BB:CC:DD:EE:FF", test::p21_settings(), emulator_at(socket));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "NELKO P21 Bluetooth AA:BB:CC:DD:EE:FF");
  // Reaping the emulator comes before looking at its files: once it has exited, the save is
  // complete and the socket's removal can be checked.
  ASSERT_EQ(emulator.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the emulator removes its socket";

  const auto saved = dir.path() / "received-1.bin";
  EXPECT_EQ(read_file(saved).size(), STATUS_QUERY.size() + kStreamBytes);
  const auto picture = dir.path() / "printed.png";
  ASSERT_EQ(run({P21_DECODE, saved.string(), picture.string()}), 0);
  auto printed = label::load_gray_image(picture);
  ASSERT_TRUE(printed.has_value()) << printed.error();
  // The comparison is exact, dot by dot: after resampling, a grey of 128 must come back as 255 and
  // 127 as 0.
  EXPECT_EQ(printed->pixels, test::thresholded(rendered).pixels);
}

TEST(P21ToolsTest, AScriptedLidOpenIsReportedAndNothingButTheQueryIsSaved) {
  TempDir dir;
  const auto socket = dir.path() / "p21.sock";
  const auto label_file = dir.path() / "label.png";
  const auto server_log = dir.path() / "emulator.log";
  ASSERT_TRUE(label::write_gray_png(label_file, test::label_fixture()).has_value());

  Child emulator({P21_EMULATOR, "--socket", socket.string(), "--replies", "lid-open", "--save",
                  dir.path().string(), "--connections", "1"},
                 server_log);
  // It says so once it accepts connections.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // The sender below is a separate process that doesn't go through emulator_at, so readiness is
  // awaited here. A missing log counts as empty, and after 20 seconds the test goes on and fails
  // at the sender's checks.
  while (read_file(server_log).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  const auto client_log = dir.path() / "send.log";
  EXPECT_EQ(
      run({P21_EMULATOR, "--socket", socket.string(), "--send", label_file.string()}, client_log),
      1);
  // The log holds both standard output and standard error, so any extra line from the sender fails
  // the comparison.
  const Bytes said = read_file(client_log);
  EXPECT_EQ(std::string(said.begin(), said.end()),
            "p21-emulator: P21 reports that its lid is open\n");
  ASSERT_EQ(emulator.wait(), 0);

  const auto saved = dir.path() / "received-1.bin";
  // The save must equal the query exactly: once the lid is reported open, no label data may
  // follow.
  EXPECT_EQ(read_file(saved), Bytes(STATUS_QUERY.begin(), STATUS_QUERY.end()));
  const auto picture = dir.path() / "printed.png";
  // A save without label data must make the decoder fail and leave no picture behind.
  EXPECT_EQ(run({P21_DECODE, saved.string(), picture.string()}, dir.path() / "decode.log"), 1);
  EXPECT_FALSE(std::filesystem::exists(picture));
}

TEST(P21ToolsTest, BadInvocationsFailWithoutServingOrWriting) {
  TempDir dir;
  const auto log = dir.path() / "tools.log";
  const std::string socket = (dir.path() / "p21.sock").string();
  const std::string missing = (dir.path() / "missing.bin").string();
  const std::string out = (dir.path() / "out.png").string();
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  // Status 2 goes with missing arguments or a connection count of 0; status 1 with a complete
  // command line whose content fails, such as an unknown reply word, a byte above 255 or a missing
  // input file.
  const Case cases[] = {
      {{P21_EMULATOR}, 2},
      {{P21_EMULATOR, "--socket"}, 2},
      {{P21_EMULATOR, "--socket", socket, "--connections", "0"}, 2},
      {{P21_EMULATOR, "--socket", socket, "--replies", "ready,maybe"}, 1},
      {{P21_EMULATOR, "--socket", socket, "--replies", "byte:256"}, 1},
      {{P21_DECODE, missing}, 2},
      {{P21_DECODE, missing, out}, 1},
  };
  for (const Case& c : cases) {
    // Each run appends to the same log, and a failure is labelled with the last argument of its
    // case.
    EXPECT_EQ(run(c.argv, log), c.status) << c.argv.back();
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(P21ToolsTest, ReplyScriptsReadEveryWord) {
  using Kind = tools::ScriptStep::Kind;
  // The parser is called directly because test::script turns a parse error into an empty script.
  auto parsed = tools::parse_reply_script("ready,lid-open,no-roll,busy,byte:7,silent,hangup");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const std::vector<tools::ScriptStep> expected = {
      {Kind::Reply, 0x00}, {Kind::Reply, 0x01}, {Kind::Reply, 0x04}, {Kind::Reply, 0x20},
      {Kind::Reply, 0x07}, {Kind::Silent, 0},   {Kind::HangUp, 0},
  };
  EXPECT_EQ(*parsed, expected);
  // Empty words count as errors, so a leading or trailing comma fails, as do a sign, trailing
  // characters after the number and a capital letter.
  for (const char* bad : {"", "ready,", ",busy", "byte:", "byte:-1", "byte:1x", "Ready"}) {
    EXPECT_FALSE(tools::parse_reply_script(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pellora::p21
