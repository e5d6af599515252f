/*
 * Runs a private lprint server for a test and reads back what its printers wrote. start() lays out
 * the folders, picks a port, launches the server, waits until the port answers and only then adds
 * the printers one by one; a failure it detects comes back as text instead of an object. The log
 * and the received documents are read from disk at each call, so they show the state at that
 * moment.
 */
#include "printer_application.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "background_process.hpp"
#include "platform/process_runner.hpp"

namespace pellora::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEnv = "/usr/bin/env";
constexpr const char* kLprint = "/usr/bin/lprint";
constexpr const char* kNsenter = "/usr/bin/nsenter";

// A file that cannot be opened gives an empty string, which lets log() be called before the server
// has written anything.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

std::expected<std::unique_ptr<PrinterApplication>, std::string> PrinterApplication::start(
    const std::vector<ApplicationPrinter>& printers) {
  std::unique_ptr<PrinterApplication> app(new PrinterApplication());
  const fs::path& dir = app->dir_.path();
  std::error_code error;
  fs::create_directories(dir / "spool", error);
  for (const auto& printer : printers) fs::create_directories(dir / "out" / printer.name, error);
  if (error) return std::unexpected("cannot prepare " + dir.string() + ": " + error.message());
  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());
  app->port_ = *port;

  const std::string home = dir.string();
  auto server = BackgroundProcess::start(
      {kEnv, "HOME=" + home, "TMPDIR=" + home, "SNAP_DATA=" + home, "XDG_DATA_HOME=" + home,
       kLprint, "server", "-o", fmt::format("server-port={}", *port), "-o",
       "spool-directory=" + (dir / "spool").string(), "-o",
       "log-file=" + (dir / "lprint.log").string(), "-o", "log-level=info", "-o",
       "server-options=no-web-interface,no-tls"},
      dir / "server.log", {.private_run_folder = true});
  if (!server) return std::unexpected(server.error());
  app->server_ = std::move(*server);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!accepts_connections(*port)) {
    // A server that has already exited is reported at once, with its log, rather than after the
    // full 20 seconds.
    if (!app->server_->running() || std::chrono::steady_clock::now() > deadline) {
      return std::unexpected("lprint did not start:\n" + app->log());
    }
    std::this_thread::sleep_for(10ms);
  }
  // The two -m options differ: before the "--" it makes nsenter enter the mount namespace of the
  // server's pid, after it names the driver for lprint add.
  for (const auto& printer : printers) {
    // The command reaches the server through /run/lprint.sock, inside the server's namespace.
    const std::vector<std::string> add{"-t",    std::to_string(app->server_->pid()),
                                       "-m",    "--",
                                       kLprint, "add",
                                       "-d",    printer.name,
                                       "-m",    printer.driver,
                                       "-v",    "file://" + (dir / "out" / printer.name).string()};
    auto added = platform::run_process(kNsenter, add);
    if (!added || !added->succeeded()) {
      return std::unexpected(fmt::format("lprint add {} failed: {}\n{}", printer.name,
                                         added ? added->stderr_trimmed() : added.error(),
                                         app->log()));
    }
  }
  return app;
}

// Defined here, where BackgroundProcess is complete, as the unique_ptr needs for deletion. Members
// go in reverse order of declaration, so the server goes before the folder it writes into.
PrinterApplication::~PrinterApplication() = default;

std::string PrinterApplication::uri(const std::string& printer) const {
  return fmt::format("ipp://localhost:{}/ipp/print/{}", port_, printer);
}

std::vector<ReceivedDocument> PrinterApplication::documents(const std::string& printer) const {
  std::vector<ReceivedDocument> documents;
  std::error_code error;
  // A folder that cannot be opened sets error and yields no entries, so an unknown printer gives
  // an empty list.
  for (const auto& entry : fs::directory_iterator(dir_.path() / "out" / printer, error)) {
    const std::string name = entry.path().filename().string();
    // lprint asks the printer for its status when it is added; that query is no job.
    if (!entry.is_regular_file() || name == "printer.prn") continue;
    documents.push_back({0, name, read_file(entry.path())});
  }
  // Directory order is unspecified. The names compare as text, so job10.prn comes before job2.prn.
  std::ranges::sort(documents, {}, &ReceivedDocument::name);
  return documents;
}

std::string PrinterApplication::log() const {
  return read_file(dir_.path() / "server.log") + read_file(dir_.path() / "lprint.log");
}

}  // namespace pellora::test_support
