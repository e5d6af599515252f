#pragma once
// Runs one command to completion: no shell, standard input on /dev/null (or the bytes given),
// both outputs captured, in a session of its own without a controlling terminal (nothing it
// runs can ask on, or be stopped by, the terminal the program was started from). Every child
// of the program goes through here, so that each one has a deadline and a cap on what is kept
// of its output: a command that hangs or writes without end costs a bounded wait and bounded
// memory, never the process.
//
// The commands must never see the process's own standard input: in native-host mode it carries
// the browser channel.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::platform {

struct RunOptions {
  // Past this the command and everything it started in its process group are killed and reaped.
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};
  // The most that is kept of each output stream. A command that writes more has failed: it is
  // killed and reaped as at the deadline.
  std::size_t output_limit = std::size_t{4} << 20;
  // Variables set (or replaced) in the child's environment only; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> environment;
  // Bytes for the child's standard input, which then ends. Empty: /dev/null.
  std::string_view input;
};

enum class ProcessEnd {
  Exited,          // exit_code holds the status
  Signalled,       // signal holds the signal number
  TimedOut,        // killed at the deadline
  OutputTooLarge,  // killed on passing the output limit
};

struct ProcessResult {
  ProcessEnd end = ProcessEnd::Exited;
  // The exit status; none unless the command exited by itself.
  std::optional<int> exit_code;
  int signal = 0;
  // What was read before the end, never more than the output limit each.
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool succeeded() const { return end == ProcessEnd::Exited && exit_code == 0; }
  // Killed by the runner rather than ended by itself: its outputs are incomplete.
  bool stopped() const { return end == ProcessEnd::TimedOut || end == ProcessEnd::OutputTooLarge; }
  // Standard output read as UTF-8 (invalid sequences become U+FFFD), white space trimmed.
  std::string stdout_trimmed() const;
  std::string stderr_trimmed() const;
};

// How a command that did not succeed ended, as the tail of a sentence naming it: "exited with
// status 3", "was ended by signal 6", "did not finish within 30 s and was stopped", "wrote more
// than 4 MiB of output and was stopped".
std::string describe_end(const ProcessResult& result, const RunOptions& options);

// Starts `program` with `arguments` (argv[0] is the program path itself) and waits for it to end
// or to be stopped. Fails only when the command could not be run at all, with the system's text
// ("No such file or directory (os error 2)"); no exception leaves it.
std::expected<ProcessResult, std::string> run_process(const std::filesystem::path& program,
                                                      std::span<const std::string> arguments,
                                                      const RunOptions& options = {});

}  // namespace pellora::platform
