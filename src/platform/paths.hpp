#pragma once
// Where Pellora keeps its state on each platform. Every choice is a pure function of
// (platform, environment) so both platforms' rules are tested on any machine.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellora::platform {

enum class Os { Linux, MacOS };

// The platform this binary was built for.
Os current_os();

// The few environment facts that locate state. Tests build one by hand; the program
// takes it from the process with from_process().
struct Environment {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> passwd_home;      // the user database's home folder

  static Environment from_process();
};

// HOME when set and non-empty, else the user database's entry; none when both are empty.
std::optional<std::filesystem::path> home_dir(const Environment& env);

// The application data folder ("com.Pellora.Pellora" on macOS, "pellora" under the XDG
// data folder on Linux); none when no home folder can be found.
std::optional<std::filesystem::path> app_data_dir(Os os, const Environment& env);

// Chrome's per-user NativeMessagingHosts folder.
std::optional<std::filesystem::path> native_messaging_hosts_dir(Os os, const Environment& env);

// A Chromium-family browser besides Google Chrome. It installs the same extension from the same
// store and looks for host manifests in "NativeMessagingHosts" inside its own per-user folder.
struct BrowserFolder {
  std::string name;           // as the seller knows it: "Chromium", "Microsoft Edge", ...
  std::filesystem::path dir;  // the browser's own folder, there once the browser has run

  std::filesystem::path hosts_dir() const { return dir / "NativeMessagingHosts"; }
};

// The other browsers of this platform, always in the same order; none when no home folder (and,
// on Linux, no absolute XDG_CONFIG_HOME) can be found.
std::vector<BrowserFolder> other_browser_folders(Os os, const Environment& env);

// Texts that name the machine: "this Mac" / "this computer".
std::string this_machine(Os os);

// Prefix of platform error numbers inside P21 messages: "macOS error" / "system error".
std::string platform_error_word(Os os);

}  // namespace pellora::platform
