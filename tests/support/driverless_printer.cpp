/*
 * Runs real daemons, each writing into a temporary folder, so that a test can print to a network
 * printer on its own machine. PrivateDnsSd::start writes two configurations, starts dbus-daemon,
 * points the process environment at its socket and only then starts avahi-daemon, which looks for
 * the bus there. DriverlessPrinter::start turns the label table into an attribute file, starts
 * ippeveprinter on a free port and waits for it to accept connections. Both return an error text
 * when a step fails, with the daemon's log if it did not come up. What the printer received is
 * later read back from its spool folder.
 */
#include "driverless_printer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "background_process.hpp"

namespace pellora::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* kIppEvePrinter = "/usr/sbin/ippeveprinter";
// The D-Bus client library reads this variable to find the system bus.
constexpr const char* kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

// A file that cannot be opened gives an empty string, not an error; log() and the wait for
// avahi-daemon rely on that while a log does not exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A failed open or write leaves the stream in a failed state that flush() does not clear, so the
// one check at the end covers every step.
bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Tests the condition before the clock, so it runs at least once whatever the limit. False means
// that the deadline passed; callers whose condition also accepts a dead process must check
// afterwards which of the two happened.
template <typename Ready>
bool wait_until(Ready ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The policy is wide open because a system bus refuses name ownership unless a rule allows it, and
// avahi-daemon has to own its name here.
std::string bus_config(const fs::path& socket) {
  return fmt::format(
      R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)",
      socket.string());
}

// Loopback only, nothing about the machine published: the printers it announces are reachable
// from this machine alone.
constexpr const char* kAvahiConfig = R"([server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=no
publish-hinfo=no
publish-workstation=no
publish-domain=no
)";

// The label media, as self-describing PWG names and sizes in hundredths of millimetres. CUPS
// asks for "Custom.2x1in" as a media-col of 5080 x 2540; a printer that offers only office
// paper refuses it ("Unsupported media-col collection value").
struct Media {
  const char* name;
  int width;
  int height;
};
// The first entry is also the default media. Inches count 2540 each, so 4 inches give 10160;
// millimetres count 100 each, so 40 mm give 4000.
constexpr Media kLabelMedia[] = {
    {"oe_2x1-label_2x1in", 5080, 2540},
    {"oe_3x2-label_3x2in", 7620, 5080},
    {"oe_4x2-label_4x2in", 10160, 5080},
    {"om_40x14-label_40x14mm", 4000, 1400},
};

// Doubled braces come out as single ones, and {0} puts the name in both as key and as size name.
// The first entry gives "{MEMBER keyword media-key oe_2x1-label_2x1in MEMBER collection media-size
// {MEMBER integer x-dimension 5080 ...".
std::string media_col(const Media& media) {
  return fmt::format(
      "{{MEMBER keyword media-key {0} MEMBER collection media-size {{MEMBER integer x-dimension "
      "{1} MEMBER integer y-dimension {2}}} MEMBER keyword media-size-name {0} MEMBER integer "
      "media-bottom-margin 0 MEMBER integer media-left-margin 0 MEMBER integer media-right-margin "
      "0 MEMBER integer media-top-margin 0}}",
      media.name, media.width, media.height);
}

// Printer attributes in ippeveprinter's -a format (ipptool's ATTR lines).
std::string printer_attributes(std::uint32_t dpi) {
  // The three lists are filled from one table in one pass, so a size added there appears in every
  // attribute, in the same order.
  std::vector<std::string> names, sizes, cols;
  for (const Media& media : kLabelMedia) {
    names.emplace_back(media.name);
    sizes.push_back(fmt::format("{{MEMBER integer x-dimension {} MEMBER integer y-dimension {}}}",
                                media.width, media.height));
    cols.push_back(media_col(media));
  }
  // Numbered arguments let one list serve several attributes: all sizes are both supported and
  // ready. A dpi of 203 becomes "203dpi" in the resolutions and "RS203" in urf-supported.
  return fmt::format(
      "ATTR keyword media-supported {0}\n"
      "ATTR keyword media-default {1}\n"
      "ATTR keyword media-ready {0}\n"
      "ATTR collection media-size-supported {2}\n"
      "ATTR collection media-col-database {3}\n"
      "ATTR collection media-col-ready {3}\n"
      "ATTR collection media-col-default {4}\n"
      "ATTR integer media-bottom-margin-supported 0\n"
      "ATTR integer media-left-margin-supported 0\n"
      "ATTR integer media-right-margin-supported 0\n"
      "ATTR integer media-top-margin-supported 0\n"
      "ATTR resolution printer-resolution-supported {5}dpi\n"
      "ATTR resolution printer-resolution-default {5}dpi\n"
      "ATTR resolution pwg-raster-document-resolution-supported {5}dpi\n"
      "ATTR keyword pwg-raster-document-type-supported black_1,sgray_8\n"
      "ATTR keyword urf-supported V1.4,W8,RS{5}\n",
      fmt::join(names, ","), kLabelMedia[0].name, fmt::join(sizes, ","), fmt::join(cols, ","),
      media_col(kLabelMedia[0]), dpi);
}

}  // namespace

std::expected<std::unique_ptr<PrivateDnsSd>, std::string> PrivateDnsSd::start() {
  // The object owns the folder and the processes from the start, so an early return releases what
  // was set up so far. The constructor is private, which rules out std::make_unique.
  std::unique_ptr<PrivateDnsSd> dns_sd(new PrivateDnsSd());
  const fs::path& dir = dns_sd->dir_.path();
  const fs::path socket = dir / "system_bus_socket";
  if (!write_file(dir / "bus.conf", bus_config(socket)) ||
      !write_file(dir / "avahi-daemon.conf", kAvahiConfig)) {
    return std::unexpected("cannot write the DNS-SD configuration in " + dir.string());
  }

  auto bus = BackgroundProcess::start(
      {kDbusDaemon, "--nofork", "--nopidfile", "--config-file=" + (dir / "bus.conf").string()},
      dir / "bus.log");
  if (!bus) return std::unexpected(bus.error());
  dns_sd->bus_ = std::move(*bus);
  // A daemon that exits ends the wait at once instead of using up the 20 seconds; the second
  // running() check then tells that exit from a bus that answers.
  if (!wait_until([&] { return accepts_connections(socket) || !dns_sd->bus_->running(); }, 20s) ||
      !dns_sd->bus_->running()) {
    return std::unexpected("the private system bus did not start:\n" + dns_sd->log());
  }
  // The old value is kept before it is overwritten, for the destructor to restore. The new one has
  // to be in place before avahi-daemon starts.
  if (const char* previous = std::getenv(kBusVariable)) dns_sd->previous_bus_ = previous;
  ::setenv(kBusVariable, ("unix:path=" + socket.string()).c_str(), 1);

  // avahi-daemon keeps its pid file at a fixed place under /run; a /run of its own lets it run
  // beside another test's and beside the machine's own daemon.
  auto avahi = BackgroundProcess::start(
      {kAvahiDaemon, "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title",
       "--file=" + (dir / "avahi-daemon.conf").string()},
      dir / "avahi.log", {.private_run_folder = true});
  if (!avahi) return std::unexpected(avahi.error());
  dns_sd->avahi_ = std::move(*avahi);
  // The log is the sign of readiness here: the daemon counts as started once it has written this
  // line.
  const auto ready = [&] {
    return read_file(dir / "avahi.log").find("Server startup complete") != std::string::npos;
  };
  if (!wait_until([&] { return ready() || !dns_sd->avahi_->running(); }, 20s) || !ready()) {
    return std::unexpected("avahi-daemon did not start:\n" + dns_sd->log());
  }
  return dns_sd;
}

PrivateDnsSd::~PrivateDnsSd() {
  // avahi-daemon is a client of the bus, so it goes first, and the variable is put back after
  // both.
  avahi_.reset();
  bus_.reset();
  if (previous_bus_) {
    ::setenv(kBusVariable, previous_bus_->c_str(), 1);
  } else {
    ::unsetenv(kBusVariable);
  }
}

// Also used while start() is failing: before avahi-daemon has run, its log is missing and adds
// nothing.
std::string PrivateDnsSd::log() const {
  return read_file(dir_.path() / "bus.log") + read_file(dir_.path() / "avahi.log");
}

std::expected<std::unique_ptr<DriverlessPrinter>, std::string> DriverlessPrinter::start(
    const std::string& name, std::uint32_t dpi) {
  std::unique_ptr<DriverlessPrinter> printer(new DriverlessPrinter());
  const fs::path& dir = printer->dir_.path();
  const fs::path spool = dir / "spool";
  std::error_code error;
  fs::create_directories(spool, error);
  if (error || !write_file(dir / "attributes.conf", printer_attributes(dpi))) {
    return std::unexpected("cannot prepare the printer's folder " + dir.string());
  }
  // The port is settled before the server starts because both the command line and the URI need
  // it.
  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());

  // -n localhost keeps it on the loopback interface; -c /bin/true stands in for the print
  // engine (without a command it spends several seconds on every job); -k keeps the documents.
  auto server = BackgroundProcess::start(
      {kIppEvePrinter, "-n", "localhost", "-p", std::to_string(*port), "-d", spool.string(), "-k",
       "-c", "/bin/true", "-a", (dir / "attributes.conf").string(), name},
      dir / "ippeveprinter.log");
  if (!server) return std::unexpected(server.error());
  printer->server_ = std::move(*server);
  // An answering port alone is not enough: if the server has exited, whatever listens there is not
  // this printer, hence the running() check after the wait.
  if (!wait_until([&] { return accepts_connections(*port) || !printer->server_->running(); },
                  20s) ||
      !printer->server_->running()) {
    return std::unexpected("ippeveprinter did not start:\n" + printer->log());
  }
  printer->uri_ = fmt::format("ipp://localhost:{}/ipp/print", *port);
  return printer;
}

// Defined here and not in the header, where BackgroundProcess is only declared: unique_ptr needs
// the complete type to delete it.
DriverlessPrinter::~DriverlessPrinter() = default;

std::vector<ReceivedDocument> DriverlessPrinter::documents() const {
  std::vector<ReceivedDocument> documents;
  std::error_code error;
  // With an error code the iterator does not throw on a missing folder; the loop is skipped and
  // the list stays empty.
  for (const auto& entry : fs::directory_iterator(dir_.path() / "spool", error)) {
    const std::string name = entry.path().filename().string();
    // atoi stops at the first character that is not a digit: "12-label.pwg" gives 12, while a name
    // without a leading number gives 0 and is skipped below.
    const int job_id = std::atoi(name.c_str());
    // Beside each document lies the print command's output (".prn"), empty here.
    if (job_id <= 0 || !entry.is_regular_file() || entry.path().extension() == ".prn") continue;
    documents.push_back({job_id, name, read_file(entry.path())});
  }
  // Directory order is unspecified. Sorting by number puts job 10 after job 9, where sorting by
  // name would put "10-" first.
  std::ranges::sort(documents, {}, &ReceivedDocument::job_id);
  return documents;
}

std::string DriverlessPrinter::log() const { return read_file(dir_.path() / "ippeveprinter.log"); }

}  // namespace pellora::test_support
