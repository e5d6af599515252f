#pragma once
// The per-user native messaging host manifest, which tells the browser to start this executable
// when the companion extension connects to "com.pellora.host". Google Chrome's is always
// written; the other Chromium-family browsers get the same file where the seller has them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"

namespace pellora::registration {

inline constexpr std::string_view kHostName = "com.pellora.host";

// A failure of registration. Each kind's detail is already the exact text the entry point
// prints (the system's text for a file system failure), so display() gives it unchanged.
struct RegistrationError {
  enum class Kind { Executable, ExtensionIds, HomeUnavailable, FileSystem, Manifest };
  Kind kind;
  std::string detail;

  const std::string& display() const { return detail; }
};

// The allowed extension IDs from a comma-separated setting: each piece trimmed of white space
// and then exactly 32 letters from 'a' to 'p'. Any other piece (an empty one included) fails
// the whole setting with "Invalid extension identity in this build".
std::expected<std::vector<std::string>, RegistrationError> parse_extension_ids(
    std::string_view setting);

// The manifest's text: two-space pretty JSON, keys in sorted order, no final newline.
std::string manifest_text(std::string_view executable, const std::vector<std::string>& ids);

// Everything registration takes from the process, so that tests can give their own.
struct Inputs {
  // The running executable, or the system's error text.
  std::expected<std::filesystem::path, std::string> executable;
  // Chrome's NativeMessagingHosts folder; none when no home folder can be found.
  std::optional<std::filesystem::path> hosts_dir;
  // The other browsers' own folders, whether they exist or not.
  std::vector<platform::BrowserFolder> other_browsers;
  // The build's extension ID setting.
  std::string extension_ids;

  static Inputs from_process();
};

// What a registration did. Google Chrome's outcome alone decides success and the text shown;
// another browser's failure is one whole line for standard error and changes nothing else.
struct Outcome {
  std::expected<void, RegistrationError> chrome;
  std::vector<RegistrationError> other_browsers;
};

// Writes the manifest naming the running executable into Chrome's folder, and the same file into
// each other browser's folder that already exists. Steps already done stay done on failure.
Outcome register_host(const Inputs& inputs);
Outcome register_host();

// Removes each browser's manifest only when its "path" names the running executable; a missing
// or unreadable manifest, or one naming another copy of the program, is left alone with success.
Outcome unregister_host(const Inputs& inputs);
Outcome unregister_host();

// The manifest's full path, or "Home directory unavailable".
std::expected<std::filesystem::path, RegistrationError> manifest_path(const Inputs& inputs);
std::expected<std::filesystem::path, RegistrationError> manifest_path();

// The IDs fixed when the program was built.
std::expected<std::vector<std::string>, RegistrationError> extension_ids();

}  // namespace pellora::registration
