#pragma once
// Runs one command to completion: no shell, standard input on /dev/null, both outputs captured.
// The printing commands must never see the process's own standard input: in native-host mode it
// carries the browser channel.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace pellora::printer {

struct ProcessResult {
  // The exit status; none when the command was ended by a signal.
  std::optional<int> exit_code;
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool succeeded() const { return exit_code == 0; }
  // Standard output read as UTF-8 (invalid sequences become U+FFFD), white space trimmed.
  std::string stdout_trimmed() const;
  std::string stderr_trimmed() const;
};

// Starts `program` with `arguments` (argv[0] is the program path itself), the environment
// inherited, and waits for it to exit. Fails only when the command could not be run at all,
// with the system's text ("No such file or directory (os error 2)").
std::expected<ProcessResult, std::string> run_process(const std::filesystem::path& program,
                                                      std::span<const std::string> arguments);

}  // namespace pellora::printer
