// A shop's print server that keeps its label queue behind a password (a Location with Basic
// authentication of an account of the computer): the program never has that password. A label
// sent there is refused at once, from a host with or without a terminal, and the window's health
// line says why instead of "Ready"; the server's other queues stay as they are.

#include "window_status_fixture.hpp"

namespace pellora::desktop {
namespace {

class PasswordQueueTest : public PrinterStatusTest {
 protected:
  void SetUp() override {
    PrinterStatusTest::SetUp();
    auto port = test_support::free_loopback_port();
    ASSERT_TRUE(port) << port.error();
    auto server = CupsServer::start({.queues = {"Shop_Label", "Open_Label"},
                                     .default_queue = std::nullopt,
                                     .loopback_port = *port,
                                     .serve_this_process = false,
                                     .password_queues = {"Shop_Label"}});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // Over the network, as a station reaches the shop's print server: there lp has nothing but
    // a password to prove who it is.
    address_ = "localhost:" + std::to_string(*port);
    ::setenv("CUPS_SERVER", address_.c_str(), 1);
    choose("Shop_Label");
  }

  std::unique_ptr<CupsServer> server_;
  std::string address_;
};

TEST_F(PasswordQueueTest, TheHealthLineSaysLabelsAreRefusedNotReady) {
  const json refused = call("printer_status");
  EXPECT_EQ(refused["printer"], "Shop_Label");
  EXPECT_EQ(refused["state"], "refused") << refused;
  EXPECT_EQ(refused["message"], "the print server asks for a password") << refused;
  EXPECT_EQ(refused["accepting"], true) << "the queue itself takes jobs: " << refused;
  EXPECT_EQ(keys(refused), (std::vector<std::string>{"printer", "state", "accepting", "reasons",
                                                     "message", "waiting", "fit"}));
  EXPECT_EQ(call("printer_status", {{"printerName", "Open_Label"}})["state"], "idle");

  // Over the scheduler's own socket lp proves who it is by the socket and prints there: the
  // same queue is not said to refuse.
  ::setenv("CUPS_SERVER", (server_->root() / "cups.sock").c_str(), 1);
  EXPECT_EQ(call("printer_status")["state"], "idle");
}

// The browser's host started from a terminal (as when the seller started the browser from
// one) and without: lp must never ask there for the password, nor be stopped by the terminal
// waiting for it, until its deadline.
TEST_F(PasswordQueueTest, ALabelIsRefusedAtOnceWithOrWithoutATerminal) {
  for (const bool with_terminal : {true, false}) {
    SCOPED_TRACE(with_terminal ? "with a terminal" : "without a terminal");
    test::HostOptions options;
    options.args = {"chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/"};
    options.env = test::host_environment(home_.home());
    options.env["CUPS_SERVER"] = address_;
    options.with_terminal = with_terminal;
    const std::string sequence = with_terminal ? "1" : "2";
    const auto started = std::chrono::steady_clock::now();
    test::HostProcess host(options);
    std::optional<std::string> reply;
    if (host.send(test::print_label_frame("S1", 'F', sequence))) reply = host.read_frame();
    const auto answered = std::chrono::steady_clock::now() - started;
    const test::HostResult ended = host.finish();
    std::cout << "[ refused  ] " << (with_terminal ? "with" : "without") << " a terminal in "
              << std::chrono::duration<double>(answered).count() << " s\n";

    ASSERT_TRUE(reply) << ended.errors;
    const json answer = json::parse(*reply);
    EXPECT_EQ(answer["code"], "PRINT_UNCONFIRMED") << answer;
    EXPECT_THAT(answer["message"].get<std::string>(),
                ::testing::StartsWith("print submission failed: lp: Unauthorized"))
        << answer;
    EXPECT_EQ(host.terminal_output(), "") << "nothing is ever asked on the terminal";
    EXPECT_EQ(ended.exit_status, 0) << ended.errors;
  }
  const auto jobs = platform::run_process("/usr/bin/lpstat", std::vector<std::string>{"-o"});
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->stdout_trimmed(), "") << "the print server took no label";
  EXPECT_EQ(call("printer_status")["state"], "refused");
}

}  // namespace
}  // namespace pellora::desktop
