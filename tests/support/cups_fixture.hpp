#pragma once
// A private CUPS scheduler for tests that print for real.
//
// CupsServer::start() runs `cupsd -f -c CONF -s FILES` in a fresh folder under /tmp, listening
// only on a Unix socket in that folder (no TCP port), and points CUPS_SERVER at that socket for
// the current process, so "/usr/bin/lp" and "/usr/bin/lpstat" started from the test (or from
// the program the test starts) talk to it. The queues are raw queues whose device is a small
// capture backend: each job's document is kept as a file the test can read. Queues with real
// printer drivers (add_driver_queue) capture what the driver sends to the printer instead, and
// queues for driverless IPP printers (add_everywhere_queue) send jobs on over IPP. Destroying
// the object stops cupsd, gives CUPS_SERVER back its earlier value and removes the folder.
//
//   auto cups = pellora::test_support::CupsServer::start();   // "Office" (default), "Label_Writer"
//   ASSERT_TRUE(cups) << cups.error();
//   ... run lp / the program ...
//   auto jobs = (*cups)->wait_for_jobs(1);
//   ASSERT_TRUE(jobs) << jobs.error();
//   EXPECT_EQ((*jobs)[0].data, png_bytes);
//   EXPECT_EQ((*jobs)[0].printer, "Office");
//
// Notes for users:
// - One CupsServer per process at a time (it owns the process's CUPS_SERVER). Every gtest case
//   runs in its own process under ctest, so each case can have its own server.
// - Create it on a thread that outlives it (the test's own thread): cupsd is ended by the kernel
//   when the thread that started it ends, so that a crashed test leaves no scheduler behind.
// - Must run as root: the backend then runs as root and can write into the private folder.
// - lpstat -d also honours LPDEST, PRINTER and ~/.cups/lpoptions; tests that check the default
//   should run with a temporary HOME and without those variables.
// - `lp` returns once the job is queued, before the backend has run; use wait_for_jobs.
// - Queues use the error policy abort-job: a job failed through set_backend_behaviour is
//   dropped and the queue keeps printing the next jobs.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"

namespace pellora::test_support {

class BackgroundProcess;

struct CupsOptions {
  // Queues created at start, in this order.
  std::vector<std::string> queues{"Office", "Label_Writer"};
  // The system default destination; none leaves "no system default destination".
  std::optional<std::string> default_queue{"Office"};
  // Also listen on this loopback TCP port, so that another scheduler can reach this one's queues
  // over ipp://localhost:PORT/printers/QUEUE, as a shop shares one printer between computers.
  std::optional<std::uint16_t> loopback_port{};
  // With loopback_port: the other addresses it listens on at that port as well ("127.0.0.2",
  // "[::1]", an address of a network of the test's own), as a print server reached under
  // several names does.
  std::vector<std::string> also_listen_on{};
  // The server demands TLS of every client (DefaultEncryption Required), with the self-signed
  // certificate it makes itself in its ServerRoot/ssl. cupsd lets clients on the loopback and
  // its local socket go unencrypted all the same; a client that asks for TLS gets it.
  bool encryption_required = false;
  // Whether CUPS_SERVER points at this scheduler. A second scheduler that the first one
  // forwards to leaves it alone; its own administration still reaches it.
  bool serve_this_process = true;
  // Queues (named in `queues`) behind a password, as a shop's print server may keep its printer:
  // their `<Location /printers/NAME>` asks for Basic authentication of an account of this
  // computer. Reach them over the loopback port: over the scheduler's own socket lp proves who
  // it is by the socket (peer credentials) and needs no password.
  std::vector<std::string> password_queues{};
};

// One job as the capture backend received it.
struct CapturedJob {
  int id = 0;
  std::string printer;  // the queue name
  std::string user;
  std::string title;
  std::string options;  // the job options as CUPS gave them to the backend, space separated
  bool failed = false;  // the backend was told to fail this job (its bytes are kept anyway)
  std::string data;     // the document bytes exactly as the backend received them
  std::filesystem::path file;
};

// How the capture backend treats the jobs that start after the call.
struct BackendBehaviour {
  // Time the backend spends on each job before it finishes (the job is "processing" meanwhile).
  std::chrono::milliseconds delay{0};
  // Exit status of the backend: 0 prints; 1 (CUPS_BACKEND_FAILED) fails the job, 4
  // (CUPS_BACKEND_STOP) stops the queue and keeps the job waiting, 5 (CUPS_BACKEND_CANCEL)
  // cancels the job.
  int exit_status = 0;
  // A printer-state-reasons change the backend reports before it ends, as a driver does on
  // its standard error ("+media-empty-error" adds that reason); empty for none.
  std::string state_reasons{};
  // Pages the backend reports as printed ("PAGE: page-number copies"), one line each.
  int pages = 0;
};

class CupsServer {
 public:
  // Starts cupsd, waits until it accepts connections and creates the queues. On failure the
  // text says what went wrong (with the scheduler's own log when it has one).
  static std::expected<std::unique_ptr<CupsServer>, std::string> start(CupsOptions options = {});

  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // The loopback TCP port it listens on, if it was asked to.
  std::optional<std::uint16_t> loopback_port() const { return loopback_port_; }
  // The private folder and the scheduler's socket (the value of CUPS_SERVER).
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& socket_path() const { return socket_; }

  // Queue administration through lpadmin and friends; errors carry the command's own text.
  std::expected<void, std::string> add_queue(const std::string& name);
  std::expected<void, std::string> remove_queue(const std::string& name);
  std::expected<void, std::string> set_default(const std::string& name);
  // A rejecting queue makes lp itself fail ("... is not accepting jobs.").
  std::expected<void, std::string> reject_jobs(const std::string& name);
  std::expected<void, std::string> accept_jobs(const std::string& name);

  // A queue with a real printer driver, whose output to the printer the capture backend keeps
  // (CapturedJob::data is then what the driver sent). `driver` is a model that CUPS knows
  // ("drv:///sample.drv/zebra.ppd", as `lpinfo -m` lists them) or the path of a PPD file;
  // `options` become the queue's defaults ("Resolution=300dpi").
  std::expected<void, std::string> add_driver_queue(const std::string& name,
                                                    const std::string& driver,
                                                    const std::vector<std::string>& options = {});
  // Compiles a driver information file with ppdc into PPD files in this server's folder and
  // gives the path of the one named `ppd_name` (its PCFileName).
  std::expected<std::filesystem::path, std::string> compile_driver(
      const std::filesystem::path& drv_file, const std::string& ppd_name);
  // A raw queue whose jobs go on, untouched, to another scheduler's queue at `printer_uri`
  // (ipp://localhost:PORT/printers/QUEUE) through CUPS's own ipp backend.
  std::expected<void, std::string> add_forwarding_queue(const std::string& name,
                                                        const std::string& printer_uri);
  // A queue for a driverless IPP printer, set up from what the printer says about itself, as
  // "lpadmin -m everywhere" does. Jobs reach the printer through CUPS's own ipp backend. Returns
  // once the scheduler answers for the queue with that description (a moment after lpadmin).
  std::expected<void, std::string> add_everywhere_queue(const std::string& name,
                                                        const std::string& printer_uri);

  void set_backend_behaviour(BackendBehaviour behaviour);

  // Finished jobs so far, in job id order.
  std::vector<CapturedJob> captured_jobs() const;
  // Waits until at least `count` jobs have finished (captured or failed) and gives them all.
  std::expected<std::vector<CapturedJob>, std::string> wait_for_jobs(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Waits until no job is waiting or printing on any queue (finished, failed or cancelled).
  std::expected<void, std::string> wait_until_idle(
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Freezes the scheduler (SIGSTOP): lp and lpstat then block until resume(). For tests that
  // need a print to be in progress, for instance to end the program in the middle of it.
  void pause();
  void resume();

  // Stops cupsd (SIGTERM, then SIGKILL after ten seconds). Afterwards lp and lpstat report that
  // the scheduler is not running. Called by the destructor when still running.
  void stop();
  bool running() const { return cupsd_ != nullptr; }
  // Kills the scheduler (SIGKILL) and starts it again on the same folder and socket, as after
  // a crash: what it had not written down yet is lost (it writes its jobs and queues some
  // seconds after they change), so a job it took just before is gone and its number is given
  // again. restart() first (SIGTERM writes everything down) keeps the queues.
  std::expected<void, std::string> crash_and_restart();
  // Stops the scheduler as a shutdown does and starts it again with everything it had.
  std::expected<void, std::string> restart();
  // Stops the scheduler and starts a fresh one on the same socket, with the same queues (and
  // their states) but no jobs at all: its job numbers start again at 1, as after a reinstalled
  // print system or a wiped spool folder. The capture folder is left as it is.
  std::expected<void, std::string> start_afresh();

  // The scheduler's error log and its own standard error, for failure messages.
  std::string log() const;

 private:
  CupsServer() = default;
  std::expected<void, std::string> launch(bool serve_this_process);
  std::expected<void, std::string> install_ipp_backend();
  std::expected<void, std::string> admin(const std::string& program,
                                         const std::vector<std::string>& arguments);

  // Removed with everything in it after the scheduler has stopped (members go after the body).
  platform::TempDir folder_{"pellora-cups"};
  std::filesystem::path root_;
  std::filesystem::path socket_;
  std::filesystem::path capture_dir_;
  std::unique_ptr<BackgroundProcess> cupsd_;
  std::optional<std::uint16_t> loopback_port_;
  std::vector<std::string> also_listen_on_;
  bool encryption_required_ = false;
  std::vector<std::string> password_queues_;
  bool paused_ = false;
  bool owns_cups_server_ = false;
  std::optional<std::string> previous_cups_server_;
};

}  // namespace pellora::test_support
