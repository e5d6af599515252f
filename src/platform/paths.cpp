/*
 * Works out per-user folders from a platform and a captured Environment. Environment::from_process
 * reads the process once; the folder functions then only combine the values they are given and
 * never look at the disk. home_dir feeds both the application data folder and browsers_root, and
 * the latter is the base for Chrome's and the other browsers' folders. An absolute XDG variable
 * takes precedence over the home folder on Linux and plays no part on macOS.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pellora::platform {
namespace {

// Keeps unset (none) apart from set but empty (""), so callers have to test for both.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves `found` null,
  // hence the separate test.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, which ends with this function, so the text is copied out.
  return std::string(found->pw_dir);
}

// An XDG variable counts only when it holds an absolute path, as the base-directory rules say.
std::optional<std::filesystem::path> absolute_xdg(const std::optional<std::string>& value) {
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// The folder under which the browsers keep their per-user folders.
std::optional<std::filesystem::path> browsers_root(Os os, const Environment& env) {
  if (os == Os::Linux) {
    // An unusable value falls through to the home folder: "rel" with HOME=/home/sam gives
    // /home/sam/.config.
    if (auto xdg = absolute_xdg(env.xdg_config_home)) return *xdg;
  }
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  if (os == Os::MacOS) return *home / "Library" / "Application Support";
  return *home / ".config";
}

}  // namespace

Os current_os() {
#ifdef __APPLE__
  return Os::MacOS;
#else
  return Os::Linux;
#endif
}

Environment Environment::from_process() {
  Environment env;
  env.home = env_value("HOME");
  env.xdg_data_home = env_value("XDG_DATA_HOME");
  env.xdg_config_home = env_value("XDG_CONFIG_HOME");
  // The user database is consulted only when HOME cannot answer, keeping the common path
  // free of NSS look-ups.
  if (!env.home || env.home->empty()) env.passwd_home = user_database_home();
  return env;
}

std::optional<std::filesystem::path> home_dir(const Environment& env) {
  if (env.home && !env.home->empty()) return std::filesystem::path(*env.home);
  if (env.passwd_home && !env.passwd_home->empty()) return std::filesystem::path(*env.passwd_home);
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir(Os os, const Environment& env) {
  // A missing home is not yet a failure on Linux: XDG_DATA_HOME=/x/data alone still gives
  // /x/data/pellora.
  auto home = home_dir(env);
  if (os == Os::MacOS) {
    if (!home) return std::nullopt;
    return *home / "Library" / "Application Support" / "com.Pellora.Pellora";
  }
  if (auto xdg = absolute_xdg(env.xdg_data_home)) return *xdg / "pellora";
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "pellora";
}

std::optional<std::filesystem::path> native_messaging_hosts_dir(Os os, const Environment& env) {
  auto root = browsers_root(os, env);
  if (!root) return std::nullopt;
  // Chrome's folder is two levels deep on macOS but a single one on Linux.
  const std::filesystem::path chrome =
      os == Os::MacOS ? std::filesystem::path("Google") / "Chrome" : "google-chrome";
  return *root / chrome / "NativeMessagingHosts";
}

std::vector<BrowserFolder> other_browser_folders(Os os, const Environment& env) {
  auto root = browsers_root(os, env);
  if (!root) return {};
  const std::filesystem::path brave = std::filesystem::path("BraveSoftware") / "Brave-Browser";
  if (os == Os::MacOS) {
    return {{"Chromium", *root / "Chromium"},
            {"Microsoft Edge", *root / "Microsoft Edge"},
            {"Brave", *root / brave}};
  }
  // The spelling differs from the macOS list because Linux file systems usually tell upper from
  // lower case.
  return {{"Chromium", *root / "chromium"},
          {"Microsoft Edge", *root / "microsoft-edge"},
          {"Brave", *root / brave},
          {"Vivaldi", *root / "vivaldi"}};
}

std::string this_machine(Os os) { return os == Os::MacOS ? "this Mac" : "this computer"; }

std::string platform_error_word(Os os) { return os == Os::MacOS ? "macOS error" : "system error"; }

}  // namespace pellora::platform
