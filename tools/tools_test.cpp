// The tools as a person runs them from a shell: each explains itself when asked, and
// native-frame carries a conversation with the real host in readable lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_process.hpp"

namespace pellora::test {
namespace {

// Runs the command-line tools as child processes and compares their exit status, output and errors
// with exact expectations. Calls to a tool go through this helper, which shares one home folder
// among them for the life of the process, so a tool that stored state there would show it to later
// calls. The conversation test instead starts the host directly with a new home, feeding it the
// frames one tool run produced and passing its replies to another.
HostResult run_tool(const std::string& tool, std::vector<std::string> args,
                    std::string input = {}) {
  static const TempDir home{"pellora-tools-home"};
  HostOptions options;
  options.executable = tool;
  options.args = std::move(args);
  options.env = host_environment(home.path());
  options.input = std::move(input);
  return run_host(options);
}

TEST(ToolsTest, EveryToolExplainsItselfWhenAsked) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {NATIVE_FRAME, "native-frame"},
      {RENDER_LABEL, "render-label"},
      {P21_EMULATOR, "p21-emulator"},
      {P21_DECODE, "p21-decode"},
  };
  for (const Case& c : cases) {
    for (const char* flag : {"--help", "-h"}) {
      const HostResult result = run_tool(c.path, {flag});
      EXPECT_EQ(result.exit_status, 0) << c.name << " " << flag;
      EXPECT_TRUE(result.output.starts_with(std::string("usage: ") + c.name + " "))
          << c.name << " " << flag << " wrote: " << result.output;
      EXPECT_EQ(result.errors, "") << c.name << " " << flag;
    }
  }
}

TEST(ToolsTest, NativeFrameWrapsEachTextAsGiven) {
  const std::string a = R"({"type":"get_status","version":1})";
  // An empty argument still yields a frame, unlike a blank line on standard input.
  const std::string expected = frame(a) + frame("x") + frame("");

  const HostResult from_args = run_tool(NATIVE_FRAME, {a, "x", ""});
  EXPECT_EQ(from_args.exit_status, 0) << from_args.errors;
  EXPECT_EQ(from_args.output, expected);

  // From standard input: one frame per line; blank lines (an empty frame cannot be typed
  // there) and a Windows line end are dropped.
  const HostResult from_lines = run_tool(NATIVE_FRAME, {}, a + "\r\n\n  \nx\n");
  EXPECT_EQ(from_lines.exit_status, 0) << from_lines.errors;
  EXPECT_EQ(from_lines.output, frame(a) + frame("x"));

  // The valid text comes first, so the empty output below shows that a bad option is refused
  // before any frame is written.
  const HostResult mistyped = run_tool(NATIVE_FRAME, {a, "--reed"});
  EXPECT_EQ(mistyped.exit_status, 2);
  EXPECT_EQ(mistyped.output, "");
  EXPECT_TRUE(mistyped.errors.starts_with("usage: native-frame")) << mistyped.errors;
}

TEST(ToolsTest, NativeFrameReadsTheHostsRepliesAsLines) {
  // The second text is framed like the first although it is not JSON, so it reaches the host and
  // draws an error reply.
  const HostResult requests =
      run_tool(NATIVE_FRAME, {R"({"type":"get_status","version":1})", "not json"});
  ASSERT_EQ(requests.exit_status, 0) << requests.errors;

  // A new home holds no saved settings, which is why the first reply expects "configured":false.
  const TempDir home{"pellora-home"};
  HostOptions host;
  host.args = {"--native-host"};
  host.env = host_environment(home.path());
  host.input = requests.output;
  const HostResult replies = run_host(host);
  ASSERT_EQ(replies.exit_status, 0) << replies.errors;

  const HostResult lines = run_tool(NATIVE_FRAME, {"--read"}, replies.output);
  EXPECT_EQ(lines.exit_status, 0) << lines.errors;
  EXPECT_EQ(lines.errors, "");
  // One reply per line, each exactly as the host wrote it; the parser's own words follow
  // "message" in the second.
  const std::string first = R"({"ok":true,"status":"ready","configured":false})"
                            "\n";
  ASSERT_TRUE(lines.output.starts_with(first)) << lines.output;
  const std::string second = lines.output.substr(first.size());
  EXPECT_TRUE(
      second.starts_with(R"({"ok":false,"status":"failed","code":"INVALID_MESSAGE","message":")"))
      << second;
  // The only newline is the last character, so the second reply fills one line and no third
  // follows.
  EXPECT_EQ(second.find('\n'), second.size() - 1) << second;
}

TEST(ToolsTest, NativeFrameSaysWhereTheInputBrokeOff) {
  struct Case {
    std::string input;
    std::string output;
    std::string error;
  };
  // Leading a case with a complete frame shows that it is still printed before the error, and that
  // the broken one is counted as frame 2.
  const std::string whole = frame("{}");
  // A frame is a four-byte length and then its text. The first case stops after two length bytes;
  // the second keeps 7 bytes, 4 of length and 3 of the 10 of text; the third announces 4294967295
  // bytes, the largest 32-bit length, and supplies 2. The explicit sizes matter where a literal
  // holds a zero byte, which would otherwise end the string early.
  const Case cases[] = {
      {whole + std::string("\x0A\x00", 2), "{}\n",
       "native-frame: the input ended inside the length of frame 2\n"},
      {whole + frame("0123456789").substr(0, 7), "{}\n",
       "native-frame: the input ended inside frame 2 (3 of 10 bytes)\n"},
      {std::string("\xFF\xFF\xFF\xFF{}", 6), "",
       "native-frame: the input ended inside frame 1 (2 of 4294967295 bytes)\n"},
  };
  for (const Case& c : cases) {
    const HostResult result = run_tool(NATIVE_FRAME, {"--read"}, c.input);
    EXPECT_EQ(result.exit_status, 1) << c.error;
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.errors, c.error);
  }
}

}  // namespace
}  // namespace pellora::test
