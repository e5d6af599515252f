#include "cups_fixture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/process_runner.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace pellora::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kLpadmin = "/usr/sbin/lpadmin";
constexpr const char* kCupsAccept = "/usr/sbin/cupsaccept";
constexpr const char* kCupsReject = "/usr/sbin/cupsreject";
constexpr const char* kSystemServerBin = "/usr/lib/cups";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

bool can_connect(const fs::path& socket_path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string cupsd_conf(const fs::path& socket_path) {
  // No TCP listener, nothing announced, and every operation allowed to every local client: the
  // scheduler is reachable only through its socket inside the test's own folder.
  return fmt::format(R"(LogLevel warn
Listen {}
Browsing No
WebInterface No
DefaultAuthType None
MaxJobs 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
)",
                     socket_path.string());
}

std::string cups_files_conf(const fs::path& root) {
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
)",
                     at("etc"), at("bin"), at("cache"), at("state"), at("spool"), at("tmp"),
                     at("log/error_log"), at("log/access_log"), at("log/page_log"), at("printcap"));
}

std::optional<CapturedJob> read_job(const fs::path& data_file) {
  CapturedJob job;
  const std::string stem = data_file.stem().string();  // job-000012
  job.id = std::atoi(stem.c_str() + 4);
  job.file = data_file;
  job.data = read_file(data_file);
  std::istringstream meta(read_file(fs::path(data_file).replace_extension(".meta")));
  for (std::string line; std::getline(meta, line);) {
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
  std::unique_ptr<CupsServer> server(new CupsServer());
  char folder[] = "/tmp/pellora-cups-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    return std::unexpected("cannot create the CUPS folder: " + platform::last_os_error_text());
  }
  server->root_ = folder;
  server->socket_ = server->root_ / "cups.sock";
  server->capture_dir_ = server->root_ / "capture";

  if (auto launched = server->launch(); !launched) return std::unexpected(launched.error());
  for (const std::string& queue : options.queues) {
    if (auto added = server->add_queue(queue); !added) return std::unexpected(added.error());
  }
  if (options.default_queue) {
    if (auto set = server->set_default(*options.default_queue); !set) {
      return std::unexpected(set.error());
    }
  }
  return server;
}

std::expected<void, std::string> CupsServer::launch() {
  std::error_code error;
  for (const char* sub :
       {"etc", "bin/backend", "cache", "state", "spool", "tmp", "log", "capture"}) {
    fs::create_directories(root_ / sub, error);
    if (error)
      return std::unexpected("cannot create " + (root_ / sub).string() + ": " + error.message());
  }
  // The scheduler finds its helpers through ServerBin; everything but the backends is the
  // system's own, the backends are only ours.
  for (const char* sub : {"filter", "daemon", "cgi-bin", "notifier", "monitor", "driver"}) {
    fs::create_symlink(fs::path(kSystemServerBin) / sub, root_ / "bin" / sub, error);
    if (error) return std::unexpected("cannot link " + std::string(sub) + ": " + error.message());
  }
  const fs::path backend = root_ / "bin/backend/capture";
  fs::copy_file(PELLORA_CAPTURE_BACKEND, backend, error);
  if (error) return std::unexpected("cannot install the capture backend: " + error.message());
  // Without permissions for others, cupsd runs the backend as root instead of user lp, which
  // could not enter this private folder.
  fs::permissions(backend, fs::perms::owner_all, error);
  if (error) return std::unexpected("cannot set the backend's permissions: " + error.message());

  const fs::path conf = root_ / "etc/cupsd.conf";
  const fs::path files_conf = root_ / "etc/cups-files.conf";
  if (!write_file(conf, cupsd_conf(socket_)) || !write_file(files_conf, cups_files_conf(root_))) {
    return std::unexpected("cannot write the CUPS configuration in " + root_.string());
  }

  const std::string output = (root_ / "log/cupsd.out").string();
  platform::UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  platform::UniqueFd log_output(
      ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  int report[2];
  if (!null_input.valid() || !log_output.valid() || ::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected("cannot prepare cupsd's files: " + platform::last_os_error_text());
  }
  platform::UniqueFd report_read(report[0]);
  platform::UniqueFd report_write(report[1]);
  const std::string conf_text = conf.string();
  const std::string files_text = files_conf.string();
  std::vector<char*> argv{const_cast<char*>(kCupsd),
                          const_cast<char*>("-f"),
                          const_cast<char*>("-c"),
                          const_cast<char*>(conf_text.c_str()),
                          const_cast<char*>("-s"),
                          const_cast<char*>(files_text.c_str()),
                          nullptr};

  // fork rather than posix_spawn for the one thing posix_spawn cannot do: have the kernel end
  // cupsd when the test process dies without running destructors (a crash, a sanitizer abort,
  // a ctest timeout), so that no scheduler outlives its test. Only async-signal-safe calls
  // between fork and exec.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) return std::unexpected("cannot start cupsd: " + platform::last_os_error_text());
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_input.get(), STDIN_FILENO);
    ::dup2(log_output.get(), STDOUT_FILENO);
    ::dup2(log_output.get(), STDERR_FILENO);
    ::execve(kCupsd, argv.data(), environ);
    const int exec_errno = errno;
    [[maybe_unused]] auto written = ::write(report_write.get(), &exec_errno, sizeof exec_errno);
    ::_exit(127);
  }
  report_write.reset();
  int exec_error = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got == sizeof exec_error) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::unexpected("cannot start cupsd: " + platform::os_error_text(exec_error));
  }

  if (const char* previous = std::getenv("CUPS_SERVER")) previous_cups_server_ = previous;
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);
  owns_cups_server_ = true;

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!can_connect(socket_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("cupsd ended at start:\n" + log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected("cupsd did not listen on " + socket_.string() + " within 20 s:\n" +
                             log());
    }
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

CupsServer::~CupsServer() {
  stop();
  if (owns_cups_server_) {
    if (previous_cups_server_) {
      ::setenv("CUPS_SERVER", previous_cups_server_->c_str(), 1);
    } else {
      ::unsetenv("CUPS_SERVER");
    }
  }
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

void CupsServer::stop() {
  if (pid_ <= 0) return;
  if (paused_) resume();
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

void CupsServer::pause() {
  if (pid_ > 0 && !paused_) {
    ::kill(pid_, SIGSTOP);
    paused_ = true;
  }
}

void CupsServer::resume() {
  if (pid_ > 0 && paused_) {
    ::kill(pid_, SIGCONT);
    paused_ = false;
  }
}

std::expected<void, std::string> CupsServer::admin(const std::string& program,
                                                   const std::vector<std::string>& arguments) {
  auto result = platform::run_process(program, arguments);
  if (!result) return std::unexpected(program + ": " + result.error());
  if (!result->succeeded()) {
    return std::unexpected(fmt::format("{} {} failed: {}{}", program, fmt::join(arguments, " "),
                                       result->stderr_trimmed(), result->stdout_trimmed()));
  }
  return {};
}

std::expected<void, std::string> CupsServer::add_queue(const std::string& name) {
  return admin(kLpadmin, {"-p", name, "-E", "-v", "capture:" + capture_dir_.string(), "-o",
                          "printer-error-policy=abort-job"});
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
  const std::string text = fmt::format("{}.{:03} {}\n", behaviour.delay.count() / 1000,
                                       behaviour.delay.count() % 1000, behaviour.exit_status);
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
    if (path.extension() != ".data" || !path.filename().string().starts_with("job-")) continue;
    if (auto job = read_job(path)) jobs.push_back(std::move(*job));
  }
  std::ranges::sort(jobs, {}, &CapturedJob::id);
  return jobs;
}

std::expected<std::vector<CapturedJob>, std::string> CupsServer::wait_for_jobs(
    std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto jobs = captured_jobs();
    if (jobs.size() >= count) return jobs;
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(fmt::format("{} of {} jobs captured after {} ms; CUPS log:\n{}",
                                         jobs.size(), count, timeout.count(), log()));
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string CupsServer::log() const {
  return read_file(root_ / "log/error_log") + read_file(root_ / "log/cupsd.out");
}

}  // namespace pellora::test_support
