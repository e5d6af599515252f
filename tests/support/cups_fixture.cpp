/*
 * Runs a real cupsd inside a temporary folder and lets tests manage its queues and read back what
 * was printed. start() writes the configuration, launches the scheduler, waits until it listens
 * and only then creates queues, because the administration commands need a running scheduler. Jobs
 * end at a capture backend that shares one folder with the test: the test leaves a behaviour line
 * there, and finds each job there as a data file with a .meta file beside it. The restart methods
 * go through the same launch step on the same folder, so that step has to cope with what an
 * earlier run left. Waiting is done by polling against a deadline.
 */
#include "cups_fixture.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "background_process.hpp"
#include "platform/os_error.hpp"
#include "platform/process_runner.hpp"
#include "platform/unique_fd.hpp"
#include "printer/ipp_client.hpp"

namespace pellora::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Absolute paths, so PATH plays no part in which programs run. The machine needs CUPS installed in
// these places; ppdc is used only by compile_driver().
constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kLpadmin = "/usr/sbin/lpadmin";
constexpr const char* kCupsAccept = "/usr/sbin/cupsaccept";
constexpr const char* kCupsReject = "/usr/sbin/cupsreject";
constexpr const char* kSystemServerBin = "/usr/lib/cups";
constexpr const char* kLpstat = "/usr/bin/lpstat";
constexpr const char* kPpdc = "/usr/bin/ppdc";

// A file that cannot be opened gives an empty string, so log() and read_job() work even when a
// file is not there.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Flushing before the answer brings out errors that buffering would hide, such as a full disk. A
  // failed open also ends as false here.
  return static_cast<bool>(out.flush());
}

std::string cupsd_conf(const fs::path& socket_path, std::optional<std::uint16_t> loopback_port,
                       const std::vector<std::string>& also_listen_on, bool encryption_required,
                       const std::vector<std::string>& password_queues) {
  // No TCP listener unless asked for one (then on the loopback address and the addresses
  // named), nothing announced, and every operation allowed to every client: the scheduler is
  // reachable only through its socket inside the test's own folder, or from this machine.
  std::string tcp;
  if (loopback_port) {
    tcp = fmt::format("Listen 127.0.0.1:{}\n", *loopback_port);
    for (const std::string& address : also_listen_on) {
      tcp += fmt::format("Listen {}:{}\n", address, *loopback_port);
    }
  }
  // cupsd applies the most specific Location that matches, so these blocks override the open "/"
  // block for their own queue and leave the other queues without a password.
  std::string locked;
  for (const std::string& queue : password_queues) {
    locked += fmt::format(R"(<Location /printers/{}>
  AuthType Basic
  Require valid-user
  Order allow,deny
  Allow all
</Location>
)",
                          queue);
  }
  // The optional pieces (tcp, the encryption line, locked) each bring their own newline, so an
  // empty one leaves no gap. They fill the placeholders in order, so a new setting must keep text
  // and arguments in step. MaxJobs 0 sets no limit on the number of jobs kept.
  return fmt::format(R"(LogLevel warn
Listen {}
{}Browsing No
WebInterface No
DefaultAuthType None
{}MaxJobs 0
<Location />
  Order allow,deny
  Allow all
</Location>
{}<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
)",
                     socket_path.string(), tcp,
                     encryption_required ? "DefaultEncryption Required\n" : "", locked);
}

// The tests run as root, which a seller's account never is: a station on another network keeps
// its account's name for its jobs (cupsd would call root from elsewhere "remroot").
std::string cups_files_conf(const fs::path& root) {
  // Each path lies under the test's own root, which keeps this scheduler apart from one installed
  // on the machine. The folder names must match those launch() creates.
  const auto at = [&](const char* name) { return (root / name).string(); };
  return fmt::format(R"(ServerRoot {}
ServerBin {}
CacheDir {}
StateDir {}
RequestRoot {}
TempDir {}
ErrorLog {}
AccessLog {}
PageLog {}
Printcap {}
CreateSelfSignedCerts yes
RemoteRoot root
)",
                     at("etc"), at("bin"), at("cache"), at("state"), at("spool"), at("tmp"),
                     at("log/error_log"), at("log/access_log"), at("log/page_log"), at("printcap"));
}

std::optional<CapturedJob> read_job(const fs::path& data_file) {
  CapturedJob job;
  const std::string stem = data_file.stem().string();  // job-000012
  // Skips the four characters of "job-", a prefix captured_jobs() has checked before calling. The
  // leading zeros do no harm: "000012" is read as decimal 12.
  job.id = std::atoi(stem.c_str() + 4);
  job.file = data_file;
  job.data = read_file(data_file);
  std::istringstream meta(read_file(fs::path(data_file).replace_extension(".meta")));
  for (std::string line; std::getline(meta, line);) {
    // Splits at the first equals sign only, so "title=a=b" keeps the value "a=b". A line without
    // one is skipped, and a key that never appears leaves its field at the default.
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (key == "printer") job.printer = value;
    if (key == "user") job.user = value;
    if (key == "title") job.title = value;
    if (key == "options") job.options = value;
    if (key == "outcome") job.failed = value == "failed";
  }
  return job;
}

}  // namespace

std::expected<std::unique_ptr<CupsServer>, std::string> CupsServer::start(CupsOptions options) {
  // From here the object owns whatever has been set up. On an early error return its destructor
  // stops cupsd and puts CUPS_SERVER back.
  std::unique_ptr<CupsServer> server(new CupsServer());
  if (server->folder_.path().empty()) {
    return std::unexpected("cannot create the CUPS folder: " + platform::last_os_error_text());
  }
  server->root_ = server->folder_.path();
  server->socket_ = server->root_ / "cups.sock";
  server->capture_dir_ = server->root_ / "capture";
  server->loopback_port_ = options.loopback_port;
  server->also_listen_on_ = options.also_listen_on;
  server->encryption_required_ = options.encryption_required;
  server->password_queues_ = options.password_queues;

  if (auto launched = server->launch(options.serve_this_process); !launched) {
    return std::unexpected(launched.error());
  }
  for (const std::string& queue : options.queues) {
    if (auto added = server->add_queue(queue); !added) return std::unexpected(added.error());
  }
  // Comes after the queues, since the default has to name one that exists.
  if (options.default_queue) {
    if (auto set = server->set_default(*options.default_queue); !set) {
      return std::unexpected(set.error());
    }
  }
  return server;
}

// Prepares the folder, starts cupsd and waits until it accepts connections. start() and the three
// restart methods share it, so each step must also succeed on a folder that is already filled.
std::expected<void, std::string> CupsServer::launch(bool serve_this_process) {
  std::error_code error;
  for (const char* sub :
       {"etc", "etc/ssl", "bin/backend", "cache", "state", "spool", "tmp", "log", "capture"}) {
    // An existing folder is no error here. After start_afresh() this also brings back the spool
    // folder that was removed.
    fs::create_directories(root_ / sub, error);
    if (error)
      return std::unexpected("cannot create " + (root_ / sub).string() + ": " + error.message());
  }
  // The scheduler finds its helpers through ServerBin; everything but the backends is the
  // system's own, the backends are only ours.
  for (const char* sub : {"filter", "daemon", "cgi-bin", "notifier", "monitor", "driver"}) {
    if (fs::is_symlink(root_ / "bin" / sub)) continue;  // started afresh
    // Linked one by one rather than as a whole folder, so that bin/backend can stay a real folder
    // of our own.
    fs::create_symlink(fs::path(kSystemServerBin) / sub, root_ / "bin" / sub, error);
    if (error) return std::unexpected("cannot link " + std::string(sub) + ": " + error.message());
  }
  const fs::path backend = root_ / "bin/backend/capture";
  fs::copy_file(PELLORA_CAPTURE_BACKEND, backend, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected("cannot install the capture backend: " + error.message());
  // Without permissions for others, cupsd runs the backend as root instead of user lp, which
  // could not enter this private folder.
  fs::permissions(backend, fs::perms::owner_all, error);
  if (error) return std::unexpected("cannot set the backend's permissions: " + error.message());

  // Filters run as the unprivileged user lp and must reach the spooled documents inside.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  error);
  if (error) return std::unexpected("cannot open up " + root_.string() + ": " + error.message());

  const fs::path conf = root_ / "etc/cupsd.conf";
  const fs::path files_conf = root_ / "etc/cups-files.conf";
  if (!write_file(conf, cupsd_conf(socket_, loopback_port_, also_listen_on_, encryption_required_,
                                   password_queues_)) ||
      !write_file(files_conf, cups_files_conf(root_))) {
    return std::unexpected("cannot write the CUPS configuration in " + root_.string());
  }

  // With -f cupsd stays in the foreground, so the process held here is the scheduler itself and
  // signals sent to it reach the right one.
  auto cupsd = BackgroundProcess::start(
      {kCupsd, "-f", "-c", conf.string(), "-s", files_conf.string()}, root_ / "log/cupsd.out");
  if (!cupsd) return std::unexpected(cupsd.error());
  cupsd_ = std::move(*cupsd);

  // Done on the first launch only. On a restart CUPS_SERVER already names our own socket, and
  // saving that as the previous value would lose the one the destructor must restore.
  if (serve_this_process && !owns_cups_server_) {
    if (const char* previous = std::getenv("CUPS_SERVER")) previous_cups_server_ = previous;
    ::setenv("CUPS_SERVER", socket_.c_str(), 1);
    owns_cups_server_ = true;
  }

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Both the socket and the loopback port, if there is one, must answer. The addresses in
  // also_listen_on_ are not waited for.
  while (!accepts_connections(socket_) ||
         (loopback_port_ && !accepts_connections(*loopback_port_))) {
    // A scheduler that gives up, for instance over its configuration, is reported at once with its
    // log instead of after the full 20 seconds.
    if (!cupsd_->running()) return std::unexpected("cupsd ended at start:\n" + log());
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected("cupsd did not listen on " + socket_.string() + " within 20 s:\n" +
                             log());
    }
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

CupsServer::~CupsServer() {
  // The scheduler has to end before the members are destroyed, because folder_ takes the files it
  // works on with it.
  stop();
  if (owns_cups_server_) {
    // No saved value means the variable was not set before, so it is removed rather than set to an
    // empty string.
    if (previous_cups_server_) {
      ::setenv("CUPS_SERVER", previous_cups_server_->c_str(), 1);
    } else {
      ::unsetenv("CUPS_SERVER");
    }
  }
}

// Does nothing when no scheduler is held, so the destructor can call it after a test has done so.
// The paused mark goes too, because it belongs to the process that ended.
void CupsServer::stop() {
  if (!cupsd_) return;
  cupsd_->stop();
  cupsd_.reset();
  paused_ = false;
}

std::expected<void, std::string> CupsServer::crash_and_restart() {
  if (cupsd_) {
    // SIGKILL also ends a process frozen by pause(), so no resume() is needed first.
    cupsd_->signal(SIGKILL);
    cupsd_->stop();  // reaps it
    cupsd_.reset();
    paused_ = false;
  }
  // Passing the current ownership leaves CUPS_SERVER as it is: if true, launch() finds it already
  // taken over; if false, it does not touch it.
  return launch(owns_cups_server_);
}

std::expected<void, std::string> CupsServer::restart() {
  stop();
  return launch(owns_cups_server_);
}

std::expected<void, std::string> CupsServer::start_afresh() {
  // The scheduler must be down before its files go, or it could write its jobs out again as it
  // ends.
  stop();
  // The jobs, their files and the scheduler's note of the next job number; the queues live in
  // printers.conf, beside the configuration.
  std::error_code error;
  fs::remove_all(root_ / "spool", error);
  if (!error) fs::remove(root_ / "cache/job.cache", error);
  // On this error the scheduler stays stopped.
  if (error) return std::unexpected("cannot wipe the scheduler's jobs: " + error.message());
  return launch(owns_cups_server_);
}

void CupsServer::pause() {
  // The paused mark makes a second pause() or a resume() without a pause do nothing.
  if (cupsd_ && !paused_) {
    cupsd_->signal(SIGSTOP);
    paused_ = true;
  }
}

void CupsServer::resume() {
  if (cupsd_ && paused_) {
    cupsd_->signal(SIGCONT);
    paused_ = false;
  }
}

// Runs one command to its end. Both a command that could not be run and one that ended with a
// failure status become an error; the latter carries the whole command line and what the command
// printed.
std::expected<void, std::string> CupsServer::admin(const std::string& program,
                                                   const std::vector<std::string>& arguments) {
  // Always this scheduler, whichever one the process's CUPS_SERVER names.
  platform::RunOptions options;
  options.environment.emplace_back("CUPS_SERVER", socket_.string());
  auto result = platform::run_process(program, arguments, options);
  if (!result) return std::unexpected(program + ": " + result.error());
  if (!result->succeeded()) {
    return std::unexpected(fmt::format("{} {} failed: {}{}", program, fmt::join(arguments, " "),
                                       result->stderr_trimmed(), result->stdout_trimmed()));
  }
  return {};
}

std::expected<void, std::string> CupsServer::add_queue(const std::string& name) {
  // The "capture" scheme makes cupsd run the backend file of that name in bin/backend, and the
  // rest of the URI is the folder for the jobs. The place of -E matters: after -p it enables the
  // queue and lets it accept jobs, while before it lpadmin would take it as a request for
  // encryption.
  return admin(kLpadmin, {"-p", name, "-E", "-v", "capture:" + capture_dir_.string(), "-o",
                          "printer-error-policy=abort-job"});
}

std::expected<void, std::string> CupsServer::add_driver_queue(
    const std::string& name, const std::string& driver, const std::vector<std::string>& options) {
  std::vector<std::string> arguments{"-p",
                                     name,
                                     "-E",
                                     "-v",
                                     "capture:" + capture_dir_.string(),
                                     driver.starts_with("/") ? "-P" : "-m",
                                     driver,
                                     "-o",
                                     "printer-error-policy=abort-job"};
  // lpadmin wants an -o before each option, so two options add four arguments.
  for (const std::string& option : options) {
    arguments.push_back("-o");
    arguments.push_back(option);
  }
  return admin(kLpadmin, arguments);
}

std::expected<std::filesystem::path, std::string> CupsServer::compile_driver(
    const std::filesystem::path& drv_file, const std::string& ppd_name) {
  const fs::path folder = root_ / "ppdc";
  // ppdc does not talk to the scheduler; admin() is used here for the way it runs a command and
  // reports its errors.
  if (auto compiled = admin(kPpdc, {"-d", folder.string(), drv_file.string()}); !compiled) {
    return std::unexpected(compiled.error());
  }
  // ppdc can succeed without making a file of this name, as the names come from the driver file.
  // Checking here gives a clearer error than a later lpadmin would.
  if (!fs::exists(folder / ppd_name)) {
    return std::unexpected(drv_file.string() + " makes no " + ppd_name);
  }
  return folder / ppd_name;
}

std::expected<void, std::string> CupsServer::install_ipp_backend() {
  // Only ours live in the private ServerBin; the ipp backend joins them as a copy without
  // permissions for others, so that cupsd runs it as root like the capture backend.
  const fs::path backend = root_ / "bin/backend/ipp";
  std::error_code error;
  // Both kinds of IPP queue call this, so the copy may be there already. It also survives a
  // restart, as launch() leaves other files in bin/backend alone.
  if (!fs::exists(backend)) {
    fs::copy_file(fs::path(kSystemServerBin) / "backend/ipp", backend, error);
    if (!error) fs::permissions(backend, fs::perms::owner_all, error);
    if (error) return std::unexpected("cannot install the ipp backend: " + error.message());
  }
  return {};
}

std::expected<void, std::string> CupsServer::add_everywhere_queue(const std::string& name,
                                                                  const std::string& printer_uri) {
  if (auto installed = install_ipp_backend(); !installed) return installed;
  auto added = admin(kLpadmin, {"-p", name, "-E", "-v", printer_uri, "-m", "everywhere", "-o",
                                "printer-error-policy=abort-job"});
  if (!added) return added;
  // The scheduler loads the description lpadmin made from the printer's answer a moment later;
  // until then the queue answers as a raw one.
  constexpr std::string_view kModel[] = {"printer-make-and-model"};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    // Each round opens a new connection, and a failed connection or request just leads to another
    // try until the deadline.
    auto connection = printer::IppConnection::open();
    auto answer = connection ? connection->printer_attributes(name, kModel)
                             : std::expected<printer::IppResponse, printer::IppError>(
                                   std::unexpected(connection.error()));
    if (answer &&
        answer->view().text("printer-make-and-model").value_or("") != "Local Raw Printer") {
      return {};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(name + " still answers as a raw queue 20 s after lpadmin");
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::expected<void, std::string> CupsServer::add_forwarding_queue(const std::string& name,
                                                                  const std::string& printer_uri) {
  // The backend must be in place before lpadmin names an ipp address, since bin/backend holds only
  // what was put there. With neither -m nor -P the queue gets no driver, so jobs pass through
  // unchanged.
  if (auto installed = install_ipp_backend(); !installed) return installed;
  return admin(kLpadmin,
               {"-p", name, "-E", "-v", printer_uri, "-o", "printer-error-policy=abort-job"});
}

std::expected<void, std::string> CupsServer::remove_queue(const std::string& name) {
  return admin(kLpadmin, {"-x", name});
}

std::expected<void, std::string> CupsServer::set_default(const std::string& name) {
  return admin(kLpadmin, {"-d", name});
}

std::expected<void, std::string> CupsServer::reject_jobs(const std::string& name) {
  return admin(kCupsReject, {name});
}

std::expected<void, std::string> CupsServer::accept_jobs(const std::string& name) {
  return admin(kCupsAccept, {name});
}

void CupsServer::set_backend_behaviour(BackendBehaviour behaviour) {
  const fs::path part = capture_dir_ / ".behaviour.part";
  // One line of four fields: seconds, exit status, pages and reasons. A delay of 1500 ms, status
  // 1, 2 pages and no reasons gives "1.500 1 2 -"; 50 ms gives "0.050", where the padding to three
  // digits keeps it from reading as half a second. The dash keeps the fourth field from being
  // empty.
  const std::string text =
      fmt::format("{}.{:03} {} {} {}\n", behaviour.delay.count() / 1000,
                  behaviour.delay.count() % 1000, behaviour.exit_status, behaviour.pages,
                  behaviour.state_reasons.empty() ? "-" : behaviour.state_reasons);
  // Renamed into place, so a backend starting meanwhile reads the old or the new line whole.
  if (write_file(part, text)) {
    std::error_code ignored;
    fs::rename(part, capture_dir_ / "behaviour", ignored);
  }
}

std::vector<CapturedJob> CupsServer::captured_jobs() const {
  std::vector<CapturedJob> jobs;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(capture_dir_, error)) {
    const fs::path& path = entry.path();
    // The folder also holds the behaviour file and the .meta files, which are passed over here.
    if (path.extension() != ".data" || !path.filename().string().starts_with("job-")) continue;
    if (auto job = read_job(path)) jobs.push_back(std::move(*job));
  }
  // A folder is listed in no particular order, so the jobs are sorted by number.
  std::ranges::sort(jobs, {}, &CapturedJob::id);
  return jobs;
}

std::expected<std::vector<CapturedJob>, std::string> CupsServer::wait_for_jobs(
    std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto jobs = captured_jobs();
    // May give more jobs than asked for. The folder is read before the clock is checked, so even a
    // timeout of zero looks once.
    if (jobs.size() >= count) return jobs;
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(fmt::format("{} of {} jobs captured after {} ms; CUPS log:\n{}",
                                         jobs.size(), count, timeout.count(), log()));
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::expected<void, std::string> CupsServer::wait_until_idle(
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // "lpstat -o" lists the jobs not yet completed, one a line.
    platform::RunOptions options;
    options.environment.emplace_back("CUPS_SERVER", socket_.string());
    auto listing = platform::run_process(kLpstat, std::vector<std::string>{"-o"}, options);
    // A failure to run lpstat at all ends the wait at once. An lpstat that ran but reported an
    // error is tried again until the deadline, because its empty output would not prove that the
    // queues are empty.
    if (!listing) return std::unexpected(std::string(kLpstat) + ": " + listing.error());
    if (listing->succeeded() && listing->stdout_trimmed().empty()) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(
          fmt::format("jobs still not finished after {} ms:\n{}{}\nCUPS log:\n{}", timeout.count(),
                      listing->stdout_bytes, listing->stderr_bytes, log()));
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::string CupsServer::log() const {
  // The error log comes first, then what cupsd itself printed, which may be all there is when it
  // ends before opening its log.
  return read_file(root_ / "log/error_log") + read_file(root_ / "log/cupsd.out");
}

}  // namespace pellora::test_support
