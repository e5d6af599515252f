// The native messaging host as Chrome runs it: frames written to the program's standard input,
// replies read from its standard output.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "host_process.hpp"

namespace pellora::test {
namespace {

const std::string kStatus = R"({"type":"get_status","version":1})";
const std::string kFreshStatus = R"({"ok":true,"status":"ready","configured":false})";
const std::string kLengthError =
    R"({"ok":false,"status":"failed","code":"INVALID_MESSAGE","message":"Native message length is invalid"})";

std::string header(std::uint32_t length) { return frame(std::string(length, ' ')).substr(0, 4); }

class NativeHost : public testing::Test {
 protected:
  HostOptions options(std::string input = {}) {
    HostOptions o;
    o.args = {"chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/"};
    o.env = host_environment(home_.path());
    o.input = std::move(input);
    return o;
  }

  // Standard output must hold whole frames and nothing else.
  static std::vector<std::string> replies(const HostResult& result) {
    std::string rest;
    std::vector<std::string> frames = split_frames(result.output, &rest);
    EXPECT_EQ(rest, "") << "bytes outside frames on standard output";
    return frames;
  }

  static void expect_invalid_message(const std::string& reply) {
    auto value = nlohmann::json::parse(reply);
    EXPECT_EQ(value.size(), 4u) << reply;
    EXPECT_EQ(value["ok"], false);
    EXPECT_EQ(value["status"], "failed");
    EXPECT_EQ(value["code"], "INVALID_MESSAGE");
    EXPECT_TRUE(value["message"].is_string());
  }

  TempDir home_{"pellora-home"};
};

TEST_F(NativeHost, AnswersAndEndsWhenTheBrowserCloses) {
  HostResult result = run_host(options(frame(kStatus)));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.errors, "");
  // The header is little-endian: 47 bytes of reply.
  ASSERT_GE(result.output.size(), 4u);
  EXPECT_EQ(result.output.substr(0, 4), std::string("\x2F\x00\x00\x00", 4));
  EXPECT_EQ(replies(result), std::vector<std::string>{kFreshStatus});
}

TEST_F(NativeHost, EndsQuietlyAtOrInsideAHeader) {
  for (std::string input : {std::string(), std::string("\x21\x00", 2), frame(kStatus) + "\x01"}) {
    HostResult result = run_host(options(input));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(replies(result).size(), input.size() > 4 ? 1u : 0u);
  }
}

TEST_F(NativeHost, LargestRequestIsAnsweredAndOneByteMoreIsRefused) {
  std::string largest = kStatus;
  largest.resize(1048576, ' ');
  HostResult accepted = run_host(options(frame(largest)));
  EXPECT_EQ(accepted.exit_status, 0);
  EXPECT_EQ(replies(accepted), std::vector<std::string>{kFreshStatus});

  // Only the header of the oversized request is sent and the input stays open: the program
  // answers and, after a second without any byte of the announced body, ends.
  HostProcess process(options());
  ASSERT_TRUE(process.send(header(1048577)));
  EXPECT_EQ(process.read_frame(), kLengthError);
  EXPECT_TRUE(process.output_ended());
  HostResult refused = process.finish();
  EXPECT_EQ(refused.exit_status, 0);
  EXPECT_EQ(refused.output, "");
  EXPECT_EQ(refused.errors, "");
}

// As Chrome sends it: the whole oversized message in one write. The write must succeed (a
// failed write makes Chrome drop the port and the answer), and the refusal must arrive.
TEST_F(NativeHost, OversizedMessageIsTakenWholeAndRefused) {
  const std::string oversized = header(1048577) + std::string(1048577, ' ');
  for (int attempt = 0; attempt < 10; ++attempt) {
    HostProcess process(options());
    EXPECT_TRUE(process.send(oversized)) << "attempt " << attempt;
    EXPECT_EQ(process.read_frame(), kLengthError) << "attempt " << attempt;
    HostResult refused = process.finish();
    EXPECT_EQ(refused.exit_status, 0);
    EXPECT_EQ(refused.errors, "");
  }
}

TEST_F(NativeHost, ZeroLengthIsRefusedAndTheChannelEnds) {
  HostResult result = run_host(options(header(0) + frame(kStatus)));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(replies(result), std::vector<std::string>{kLengthError});
}

TEST_F(NativeHost, TruncatedBodyIsReportedOnStandardError) {
  HostResult result = run_host(options(header(10) + "12345"));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors,
            "native messaging host failed: input ended after 5 of 10 message bytes\n");
}

TEST_F(NativeHost, UnreadableBodiesAreAnsweredAndTheNextFrameStillIs) {
  const std::string bodies[] = {
      "{}",
      kStatus + kStatus,
      "{\"type\":\"get_status\",\"version\":1,\"x\":\"\xFF\"}",
      R"({"type":"get_status","version":256})",
      R"({"type":"print_manual_label","version":1,"code":"F1"})",
      "not json",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    HostResult result = run_host(options(frame(body) + frame(kStatus)));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.errors, "");
    std::vector<std::string> got = replies(result);
    ASSERT_EQ(got.size(), 2u);
    expect_invalid_message(got[0]);
    EXPECT_EQ(got[1], kFreshStatus);
  }
}

TEST_F(NativeHost, RequestsInOneWriteAreAnsweredInOrder) {
  const std::string version_two = R"({"type":"get_status","version":2})";
  HostResult result = run_host(options(frame(kStatus) + frame(version_two) + frame(kStatus)));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(replies(result), (std::vector<std::string>{
                                 kFreshStatus,
                                 R"({"ok":false,"status":"failed","code":"UNSUPPORTED_VERSION",)"
                                 R"("message":"Only protocol version 1 is supported"})",
                                 kFreshStatus}));
}

TEST_F(NativeHost, EachReplyIsWholeBeforeTheNextRequestIsRead) {
  HostProcess process(options());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(process.send(frame(kStatus)));
    EXPECT_EQ(process.read_frame(), kFreshStatus);
  }
  HostResult result = process.finish();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, "");
}

// Chrome starts the host for every connection, so a status answer must not pay for loading the
// renderer's and printers' libraries; the first request that prints or lists printers does.
TEST_F(NativeHost, PrintingLibrariesAreLoadedOnlyWhenNeeded) {
  HostProcess process(options());
  ASSERT_TRUE(process.send(frame(kStatus)));
  ASSERT_EQ(process.read_frame(), kFreshStatus);
  const std::string before = mapped_files(process.pid());
  ASSERT_NE(before.find("libsqlite3"), std::string::npos) << "the map was not readable";
  for (const char* library : {"libpellora-print", "libfontconfig", "libfreetype", "libharfbuzz",
                              "libpng16", "libjpeg", "libsdbus-c++", "libQt6"}) {
    EXPECT_EQ(before.find(library), std::string::npos) << library << " loaded for a status request";
  }

  ASSERT_TRUE(process.send(frame(R"({"type":"get_setup","version":1})")));
  ASSERT_TRUE(process.read_frame().has_value());
  EXPECT_NE(mapped_files(process.pid()).find("libpellora-print"), std::string::npos);
  EXPECT_EQ(process.finish().exit_status, 0);
}

}  // namespace
}  // namespace pellora::test
