// A shop's print server that keeps its label queue behind a password (a Location with Basic
// authentication of an account of the computer): the program never has that password. A label
// sent there is refused at once, from a host with or without a terminal, and the window's health
// line says why instead of "Ready"; the server's other queues stay as they are.

#include <iostream>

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

// An account of this computer made for one test (cupsd checks Basic passwords against the
// system's accounts), removed at the end.
class ThrowawayAccount {
 public:
  ThrowawayAccount()
      : name_("pellora-" + platform::Uuid::random_v4().hyphenated().substr(0, 8)),
        password_(platform::Uuid::random_v4().hyphenated()) {
    auto added = platform::run_process(
        "/usr/sbin/useradd", std::vector<std::string>{"-M", "-s", "/usr/sbin/nologin", name_});
    made_ = added && added->succeeded();
    platform::RunOptions options;
    const std::string line = name_ + ":" + password_ + "\n";
    options.input = line;
    auto set = platform::run_process("/usr/sbin/chpasswd", std::vector<std::string>{}, options);
    ready_ = made_ && set && set->succeeded();
  }
  ~ThrowawayAccount() {
    if (made_) platform::run_process("/usr/sbin/userdel", std::vector<std::string>{name_});
  }
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_;
  std::string password_;
  bool made_ = false;
  bool ready_ = false;
};

// The queue is a shop's as it should be: an account that gives its password may print there
// (asked with CUPS's own ipptool), one that gives none may not.
TEST_F(PasswordQueueTest, AnAccountWithItsPasswordMayPrintThere) {
  ThrowawayAccount account;
  ASSERT_TRUE(account.ready()) << "could not make an account " << account.name();
  test::TempDir folder("pellora-ipptool");
  const auto test_file = folder.path() / "validate-job.test";
  std::ofstream(test_file) << R"({
  NAME "Validate-Job"
  OPERATION Validate-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  STATUS successful-ok
}
)";
  const auto validate = [&](const std::string& credentials) {
    auto ran = platform::run_process(
        "/usr/bin/ipptool",
        std::vector<std::string>{"-T", "10",
                                 "ipp://" + credentials + address_ + "/printers/Shop_Label",
                                 test_file.string()});
    return ran && ran->succeeded();
  };
  EXPECT_TRUE(validate(account.name() + ":" + account.password() + "@")) << server_->log();
  EXPECT_FALSE(validate(account.name() + ":wrong-" + account.password() + "@"));
  EXPECT_FALSE(validate(""));
}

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
  ::setenv("CUPS_SERVER", server_->socket_path().c_str(), 1);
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
                ::testing::StartsWith("print submission failed: /usr/bin/lp: Unauthorized"))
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
