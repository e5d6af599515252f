// Wherever `lp` can print, the window can follow. A shop's station names its print server in
// one of several ways (the scheduler's local socket, `localhost`, another loopback address, the
// computer's own name, [::1], an address on the shop's network), through CUPS_SERVER or its
// account's ~/.cups/client.conf, in the clear or encrypted (the station's configuration asks for
// TLS, or the server demands it of a station it does not see on the loopback). For each kind of
// station, against a real private scheduler: the window's status commands follow, count and
// cancel its own label, and a label to a Brother QL-800 driver queue comes out as one sheet,
// which only happens when the check before `lp` could read the queue.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"
#include "printed_pages.hpp"
#include "window_status_fixture.hpp"

namespace pellora::desktop {
namespace {

enum class Name { Socket, Localhost, SecondLoopback, HostName, Ipv6Loopback, OtherNetwork };
enum class Through { CupsServer, ClientConf };

struct Station {
  const char* name;
  Name server;
  Through through;
  bool client_encrypts;  // "Encryption Required" in the station's client.conf
  bool server_demands;   // the server's DefaultEncryption Required
};

void PrintTo(const Station& station, std::ostream* out) { *out << station.name; }

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool resolves(const std::string& name) {
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, nullptr, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

bool has_ipv6_loopback() {
  platform::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::optional<std::string> run_ip(const std::vector<std::string>& arguments) {
  auto ran = platform::run_process("/usr/sbin/ip", arguments);
  if (!ran) return ran.error();
  if (ran->exit_code != 0)
    return "ip " + fmt::format("{}", fmt::join(arguments, " ")) + ": " + ran->stderr_trimmed();
  return std::nullopt;
}

// A network of the test's own: a namespace with one end of a virtual cable, the other end in
// the machine's namespace where the server listens. A station whose threads enter the namespace
// reaches the server from another address than the loopback, as a shop's other computer does.
class StationNetwork {
 public:
  static std::expected<std::unique_ptr<StationNetwork>, std::string> create() {
    std::unique_ptr<StationNetwork> made(new StationNetwork());
    const int id = static_cast<int>(::getpid() % 250) + 1;
    made->name_ = fmt::format("pellora-station-{}", ::getpid());
    made->server_address_ = fmt::format("10.213.{}.1", id);
    made->station_address_ = fmt::format("10.213.{}.2", id);
    const std::string outside = fmt::format("plrs{}a", ::getpid());
    const std::string inside = fmt::format("plrs{}b", ::getpid());
    if (auto failed = run_ip({"netns", "add", made->name_})) return std::unexpected(*failed);
    made->created_ = true;
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"link", "add", outside, "type", "veth", "peer", "name", inside},
             {"link", "set", inside, "netns", made->name_},
             {"addr", "add", made->server_address_ + "/30", "dev", outside},
             {"link", "set", outside, "up"},
             {"-n", made->name_, "addr", "add", made->station_address_ + "/30", "dev", inside},
             {"-n", made->name_, "link", "set", inside, "up"},
             {"-n", made->name_, "link", "set", "lo", "up"}}) {
      if (auto failed = run_ip(step)) return std::unexpected(*failed);
    }
    made->fd_ =
        platform::UniqueFd(::open(("/run/netns/" + made->name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!made->fd_.valid()) return std::unexpected("cannot open the namespace " + made->name_);
    return made;
  }
  ~StationNetwork() {
    // Deleting the namespace removes its end of the cable, and with it the other.
    if (created_) run_ip({"netns", "delete", name_});
  }

  const std::string& server_address() const { return server_address_; }
  // Moves the calling thread (and what it starts) into the station's network.
  bool enter() const { return ::setns(fd_.get(), CLONE_NEWNET) == 0; }

 private:
  StationNetwork() = default;
  std::string name_, server_address_, station_address_;
  platform::UniqueFd fd_;
  bool created_ = false;
};

class StationTest : public PrinterStatusTest, public ::testing::WithParamInterface<Station> {
 protected:
  void SetUp() override {
    const Station& station = GetParam();
    if (station.server == Name::Ipv6Loopback && !has_ipv6_loopback()) {
      GTEST_SKIP() << "the kernel has no IPv6 on the loopback here";
    }
    if (station.server == Name::HostName && !resolves(host_name())) {
      GTEST_SKIP() << "this computer's own name (" << host_name() << ") does not resolve here";
    }
    if (station.server == Name::OtherNetwork) {
      if (::geteuid() != 0) GTEST_SKIP() << "a network of the test's own needs root";
      auto network = StationNetwork::create();
      if (!network) {
        GTEST_SKIP() << "no network namespace of the test's own can be made here: "
                     << network.error();
      }
      network_ = std::move(*network);
    }
    auto port = test_support::free_loopback_port();
    ASSERT_TRUE(port) << port.error();
    port_number_ = *port;
    test_support::CupsOptions options{.queues = {"Office"},
                                      .default_queue = std::nullopt,
                                      .loopback_port = *port,
                                      .encryption_required = station.server_demands,
                                      .serve_this_process = false};
    if (station.server == Name::SecondLoopback) options.also_listen_on = {"127.0.0.2"};
    if (station.server == Name::Ipv6Loopback) options.also_listen_on = {"[::1]"};
    if (network_) options.also_listen_on = {network_->server_address()};
    auto cups = CupsServer::start(options);
    ASSERT_TRUE(cups) << cups.error();
    cups_ = std::move(*cups);
    auto ql = cups_->add_driver_queue(
        "QL", "ptouch:0/ppd/ptouch-driver/Brother-QL-800-ptouch-ql.ppd", {});
    ASSERT_TRUE(ql) << ql.error();

    // The station's configuration, as its seller's account has it.
    const std::string server = server_name();
    std::string client_conf;
    if (station.through == Through::CupsServer) {
      ::setenv("CUPS_SERVER", server.c_str(), 1);
    } else {
      ::unsetenv("CUPS_SERVER");
      client_conf += "ServerName " + server + "\n";
    }
    if (station.client_encrypts) client_conf += "Encryption Required\n";
    if (!client_conf.empty()) {
      std::filesystem::create_directories(home_.home() / ".cups");
      std::ofstream(home_.home() / ".cups/client.conf") << client_conf;
    }
    choose("Office");
    // The window's pool threads run in the station's network, and so does every lp they start.
    const StationNetwork* network = network_.get();
    bridge_.emplace(service_operations(port_), [network](std::function<void()> task) {
      std::thread([network, task = std::move(task)] {
        if (network != nullptr && !network->enter()) return;
        task();
      }).detach();
    });
  }

  void TearDown() override {
    bridge_.reset();
    ::unsetenv("CUPS_SERVER");
  }

  std::string server_name() const {
    const std::string port = std::to_string(port_number_);
    switch (GetParam().server) {
      case Name::Socket:
        return cups_->socket_path().string();
      case Name::Localhost:
        return "localhost:" + port;
      case Name::SecondLoopback:
        return "127.0.0.2:" + port;
      case Name::HostName:
        return host_name() + ":" + port;
      case Name::Ipv6Loopback:
        return "[::1]:" + port;
      case Name::OtherNetwork:
        return network_->server_address() + ":" + port;
    }
    return {};
  }

  // Administration at the server itself, whatever the station's configuration says.
  bool at_server(const char* program, const std::vector<std::string>& arguments) {
    platform::RunOptions options;
    options.environment.emplace_back("CUPS_SERVER", cups_->socket_path().string());
    auto ran = platform::run_process(program, arguments, options);
    return ran && ran->exit_code == 0;
  }

  std::unique_ptr<StationNetwork> network_;
  std::uint16_t port_number_ = 0;
};

TEST_P(StationTest, TheWindowFollowsCountsAndCancelsItsLabelAndTheQlPrintsOneSheet) {
  // The raw queue is paused: our label waits there, followed, counted and cancelled.
  ASSERT_TRUE(at_server("/usr/sbin/cupsdisable", {"Office"}));
  const json printed = manual_print("F1");
  ASSERT_EQ(printed["status"], "submitted") << printed << cups_->log();
  const json waiting = status_when([](const json& s) { return s["waiting"] == 1; });
  EXPECT_EQ(waiting["state"], "stopped") << waiting;
  EXPECT_EQ(waiting["waiting"], 1) << waiting;
  const json pending =
      rows_when([](const json& r) { return r[0]["spooler"]["state"] == "pending"; });
  EXPECT_EQ(pending[0]["spooler"]["state"], "pending") << pending;
  EXPECT_EQ(call("cancel_waiting"), json::parse(R"({"cancelled":1})"));
  EXPECT_EQ(rows_when([](const json& r) {
              return r[0]["spooler"]["state"] == "canceled";
            })[0]["spooler"]["state"],
            "canceled");

  // The QL-800: the queue is read before lp, and the label comes out whole on one sheet.
  choose("QL");
  const json fit = status_when(
      [](const json& s) { return s["fit"]["verdict"] == "whole"; },
      {{"printerName", "QL"}, {"paperWidthIn", 2.0}, {"paperHeightIn", 1.0}, {"dpi", 300}});
  EXPECT_EQ(fit["fit"]["verdict"], "whole") << fit;
  ASSERT_EQ(manual_print("F2")["status"], "submitted");
  const auto jobs = cups_->wait_for_jobs(1);
  ASSERT_TRUE(jobs) << jobs.error();
  const test_support::CapturedJob& job = jobs->back();
  EXPECT_EQ(job.printer, "QL");
  EXPECT_THAT(job.options, ::testing::HasSubstr("print-scaling=none"));
  const auto sheets = test_support::decode_brother(job.data);
  ASSERT_TRUE(sheets) << sheets.error();
  EXPECT_EQ(sheets->size(), 1u) << "the label tiled over " << sheets->size() << " sheets";
  const json done =
      rows_when([](const json& r) { return r[0]["spooler"]["state"] == "completed"; });
  EXPECT_EQ(done[0]["spooler"]["state"], "completed") << done;
}

INSTANTIATE_TEST_SUITE_P(
    EachKindOfStation, StationTest,
    ::testing::Values(
        Station{"LocalSocket", Name::Socket, Through::CupsServer, false, false},
        Station{"LocalSocketInClientConf", Name::Socket, Through::ClientConf, false, false},
        Station{"Localhost", Name::Localhost, Through::CupsServer, false, false},
        Station{"SecondLoopbackAddress", Name::SecondLoopback, Through::CupsServer, false, false},
        Station{"SecondLoopbackAddressInClientConf", Name::SecondLoopback, Through::ClientConf,
                false, false},
        Station{"OwnHostName", Name::HostName, Through::CupsServer, false, false},
        Station{"OwnHostNameInClientConf", Name::HostName, Through::ClientConf, false, false},
        Station{"Ipv6Loopback", Name::Ipv6Loopback, Through::CupsServer, false, false},
        // TLS for real: the station's configuration asks for it of a server that demands it.
        Station{"EncryptedSecondLoopbackInClientConf", Name::SecondLoopback, Through::ClientConf,
                true, true},
        Station{"EncryptedOwnHostName", Name::HostName, Through::CupsServer, true, true},
        Station{"EncryptedIpv6Loopback", Name::Ipv6Loopback, Through::CupsServer, true, false},
        // Another computer of the shop: the server sees it on its network, not the loopback,
        // names its jobs' computer by its address, and demands TLS of it (HTTP 426).
        Station{"OtherNetworkServerDemandsEncryption", Name::OtherNetwork, Through::CupsServer,
                false, true},
        Station{"OtherNetworkInClientConfEncrypted", Name::OtherNetwork, Through::ClientConf, true,
                true}),
    [](const ::testing::TestParamInfo<Station>& station) { return station.param.name; });

}  // namespace
}  // namespace pellora::desktop
