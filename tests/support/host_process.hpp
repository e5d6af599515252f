#pragma once
// Runs the built `pellora` executable as Chrome or a seller would: a chosen argument list and
// environment (each test its own HOME), native-messaging frames on standard input, replies
// read back from standard output, and the exit status and standard error at the end.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temp_dir.hpp"

namespace pellora::test {

// The executable under test, as built.
std::filesystem::path host_executable();

// A fresh folder under the system's temporary folder, removed with everything in it.
using platform::TempDir;

using Environment = std::map<std::string, std::string>;

// HOME set to `home`, PATH, CUPS_SERVER at a scheduler that cannot answer (a test with a private
// cupsd sets its own), and the sanitizer settings of the test run (so a sanitizer report in the
// child fails the same way as in the test). Nothing else of the test's environment.
Environment host_environment(const std::filesystem::path& home);

// One native-messaging frame: the body's length as 4 little-endian bytes, then the body.
std::string frame(std::string_view body);
// The frame of one print_random_label request as the extension sends it: the job
// "<show>:<prefix><sequence>" of `listing`.
std::string print_label_frame(const std::string& show, char prefix, const std::string& sequence,
                              const std::string& listing = "L1");
// The frames in `bytes`, in order; `rest` (when given) receives bytes after the last whole frame.
std::vector<std::string> split_frames(std::string_view bytes, std::string* rest = nullptr);

struct HostOptions {
  std::vector<std::string> args;  // after the program name
  Environment env;                // the child's whole environment
  std::string input;              // written to standard input, which is then closed
  std::filesystem::path executable = host_executable();
  std::optional<std::string> program_name;  // argv[0]; the executable's path when none
  // A wrapper started instead, with the executable and its arguments after these (setpriv, ...).
  std::vector<std::string> wrapper;
  // A safety net against a hung child, which is then killed; not a measure of speed.
  std::chrono::seconds limit{120};
  // Runs the program in a session of its own whose controlling terminal is a new pseudo
  // terminal, as when a seller starts it from a terminal window: a library that prompts on
  // /dev/tty then writes there (and waits), where terminal_output() sees it.
  bool with_terminal = false;
};

struct HostResult {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
  bool input_accepted = true;  // false when the child closed its input before taking it all
  std::string output;          // standard output, byte for byte
  std::string errors;          // standard error
  long peak_rss_kb = 0;        // the most memory the program held at once (its own, not children's)
};

// Starts the program, feeds it the input, collects both outputs until it ends.
HostResult run_host(const HostOptions& options);

// A running program driven step by step: send some bytes, read a reply frame, send more.
class HostProcess {
 public:
  explicit HostProcess(const HostOptions& options);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The running program's process id (for looking at it under /proc).
  pid_t pid() const { return pid_; }
  // What the program wrote to its terminal so far (with_terminal only).
  std::string terminal_output();
  // Writes all of `bytes` to the program's standard input; false when it stopped reading.
  bool send(std::string_view bytes);
  // The next reply frame's body, or none when the output ended (or `wait` passed) first.
  std::optional<std::string> read_frame(std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Whether the program closed its standard output (normally: it ended) within `wait`, with
  // its input still open.
  bool output_ended(std::chrono::milliseconds wait = std::chrono::seconds(60));
  void close_input();
  // Writes `input` while collecting both outputs, then finishes.
  HostResult communicate(std::string_view input);
  // Closes the input, drains the outputs and reaps the program. The result's output holds what
  // read_frame has not taken.
  HostResult finish();

 private:
  // Moves bytes both ways until `done`, the deadline, or nothing is left to move.
  bool pump(std::string_view& pending, const std::function<bool()>& done,
            std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  int terminal_ = -1;  // the pseudo terminal's controlling side
  std::string terminal_buffer_;
  std::chrono::seconds limit_;
  std::string output_buffer_;
  HostResult result_;
};

// The files a running process has mapped (/proc/PID/maps), to see which libraries it loaded.
std::string mapped_files(pid_t pid);

}  // namespace pellora::test
