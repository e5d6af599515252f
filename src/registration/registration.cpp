#include "registration/registration.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/executable.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_text.hpp"
#include "platform/whole_file.hpp"
#include "protocol/json_io.hpp"

#ifndef PELLORA_EXTENSION_IDS
#error "PELLORA_EXTENSION_IDS must name the allowed extension IDs"
#endif

namespace pellora::registration {
namespace {

constexpr std::size_t kExtensionIdLength = 32;
constexpr std::string_view kChromeName = "Google Chrome";

using Kind = RegistrationError::Kind;

std::unexpected<RegistrationError> fail(Kind kind, std::string text) {
  return std::unexpected(RegistrationError{kind, std::move(text)});
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Chrome writes extension IDs with the sixteen letters a to p.
bool is_extension_id(std::string_view id) {
  if (id.size() != kExtensionIdLength) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// The whole file, or none when it cannot be read for any reason (a FIFO left at the
// manifest's place included).
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  auto content = platform::read_whole_text_file(path, platform::FileKind::RegularOnly);
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::expected<void, RegistrationError> write_file(const std::filesystem::path& path,
                                                  std::string_view text) {
  if (auto written = platform::write_whole_file(path, text); !written) {
    return fail(Kind::FileSystem, platform::os_error_text(written.error()));
  }
  return {};
}

std::string manifest_name() { return std::string(kHostName) + ".json"; }

// The manifest text for every browser, or why none can be written. The checks come in the order
// in which Chrome's registration reports them.
std::expected<std::string, RegistrationError> manifest_for(const Inputs& inputs) {
  if (!inputs.executable) return fail(Kind::Executable, inputs.executable.error());
  const std::filesystem::path& executable = *inputs.executable;
  if (!executable.is_absolute())
    return fail(Kind::Executable, "Print helper path must be absolute");
  // Chrome reads the manifest as UTF-8; a path that is not would be written wrongly.
  if (!platform::is_valid_utf8(executable.native())) {
    return fail(Kind::Executable, "Print helper path is not valid UTF-8 text");
  }
  auto ids = parse_extension_ids(inputs.extension_ids);
  if (!ids) return std::unexpected(ids.error());
  return manifest_text(executable.native(), *ids);
}

std::expected<void, RegistrationError> register_chrome(
    const Inputs& inputs, const std::expected<std::string, RegistrationError>& text) {
  if (!inputs.executable) return fail(Kind::Executable, inputs.executable.error());
  auto manifest = manifest_path(inputs);
  if (!manifest) return std::unexpected(manifest.error());
  if (!manifest->has_parent_path()) return fail(Kind::HomeUnavailable, "Invalid registration path");

  std::error_code ec;
  std::filesystem::create_directories(manifest->parent_path(), ec);
  if (ec) return fail(Kind::FileSystem, platform::os_error_text(ec.value()));

  if (!text) return std::unexpected(text.error());
  return write_file(*manifest, *text);
}

// Another browser gets the manifest only where the seller has it: its own folder must be there
// already. Its NativeMessagingHosts folder is the one thing created for it.
std::expected<void, RegistrationError> register_other(const platform::BrowserFolder& browser,
                                                      const std::string& text) {
  std::error_code ec;
  if (!std::filesystem::is_directory(browser.dir, ec)) return {};
  const std::filesystem::path hosts = browser.hosts_dir();
  std::filesystem::create_directory(hosts, ec);
  if (ec) return fail(Kind::FileSystem, platform::os_error_text(ec.value()));
  return write_file(hosts / manifest_name(), text);
}

// Removes the manifest at `path` when it names `executable`; a file that cannot be read is
// nobody's to remove.
std::expected<void, RegistrationError> remove_if_ours(
    const std::filesystem::path& path,
    const std::expected<std::filesystem::path, std::string>& executable) {
  const std::optional<std::string> content = read_regular_file(path);
  if (!content) return {};  // nothing there to remove
  auto value = protocol::parse_value(*content);
  if (!value) return fail(Kind::Manifest, value.error());
  if (!executable) return fail(Kind::Executable, executable.error());

  // Only a manifest naming this very executable is ours to remove; another copy of the program
  // installed elsewhere keeps its registration.
  const auto named = value->is_object() ? value->find("path") : value->end();
  if (named == value->end() || !named->is_string() ||
      named->get_ref<const std::string&>() != executable->native()) {
    return {};
  }
  if (::unlink(path.c_str()) != 0) return fail(Kind::FileSystem, platform::last_os_error_text());
  return {};
}

// The line a failure for another browser prints: which browser, which folder, and why.
RegistrationError for_browser(const platform::BrowserFolder& browser,
                              const RegistrationError& error) {
  return RegistrationError{error.kind, "Browser registration for " + browser.name + " (" +
                                           browser.hosts_dir().string() + "): " + error.display()};
}

// Chrome's own failure is the whole outcome, printed bare by --register-host and after
// "Browser registration: " at a desktop start. A fault of the folder or the file names the
// browser and the folder, as another browser's line does, so the seller knows what to mend; a
// failure that is not about this folder (no home, no usable executable, a bad build setting)
// stays its fixed text.
std::expected<void, RegistrationError> naming_chrome(std::expected<void, RegistrationError> done,
                                                     const Inputs& inputs) {
  if (done || !inputs.hosts_dir) return done;
  const Kind kind = done.error().kind;
  if (kind != Kind::FileSystem && kind != Kind::Manifest) return done;
  return fail(kind, std::string(kChromeName) + " (" + inputs.hosts_dir->string() +
                        "): " + done.error().display());
}

}  // namespace

std::expected<std::vector<std::string>, RegistrationError> parse_extension_ids(
    std::string_view setting) {
  std::vector<std::string> ids;
  for (;;) {
    const std::size_t comma = setting.find(',');
    const std::string_view id = trim(setting.substr(0, comma));
    if (!is_extension_id(id))
      return fail(Kind::ExtensionIds, "Invalid extension identity in this build");
    ids.emplace_back(id);
    if (comma == std::string_view::npos) return ids;
    setting.remove_prefix(comma + 1);
  }
}

std::string manifest_text(std::string_view executable, const std::vector<std::string>& ids) {
  nlohmann::ordered_json origins = nlohmann::ordered_json::array();
  for (const std::string& id : ids) origins.push_back("chrome-extension://" + id + "/");
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  manifest["allowed_origins"] = std::move(origins);
  manifest["description"] = "Pellora local print helper";
  manifest["name"] = kHostName;
  manifest["path"] = executable;
  manifest["type"] = "stdio";
  return protocol::to_pretty_json(manifest);
}

Inputs Inputs::from_process() {
  Inputs inputs;
  inputs.executable = platform::current_executable();
  const platform::Os os = platform::current_os();
  const platform::Environment env = platform::Environment::from_process();
  inputs.hosts_dir = platform::native_messaging_hosts_dir(os, env);
  inputs.other_browsers = platform::other_browser_folders(os, env);
  inputs.extension_ids = PELLORA_EXTENSION_IDS;
  return inputs;
}

std::expected<std::filesystem::path, RegistrationError> manifest_path(const Inputs& inputs) {
  if (!inputs.hosts_dir) return fail(Kind::HomeUnavailable, "Home directory unavailable");
  return *inputs.hosts_dir / manifest_name();
}

Outcome register_host(const Inputs& inputs) {
  const auto text = manifest_for(inputs);
  Outcome outcome{naming_chrome(register_chrome(inputs, text), inputs), {}};
  // What keeps Chrome's manifest from being written keeps every other one too, and Chrome's
  // text already says it.
  if (!text) return outcome;
  for (const platform::BrowserFolder& browser : inputs.other_browsers) {
    if (auto done = register_other(browser, *text); !done) {
      outcome.other_browsers.push_back(for_browser(browser, done.error()));
    }
  }
  return outcome;
}

Outcome unregister_host(const Inputs& inputs) {
  Outcome outcome;
  if (auto manifest = manifest_path(inputs)) {
    outcome.chrome = naming_chrome(remove_if_ours(*manifest, inputs.executable), inputs);
  } else {
    outcome.chrome = std::unexpected(manifest.error());
  }
  for (const platform::BrowserFolder& browser : inputs.other_browsers) {
    if (auto done = remove_if_ours(browser.hosts_dir() / manifest_name(), inputs.executable);
        !done) {
      outcome.other_browsers.push_back(for_browser(browser, done.error()));
    }
  }
  return outcome;
}

Outcome register_host() { return register_host(Inputs::from_process()); }

Outcome unregister_host() { return unregister_host(Inputs::from_process()); }

std::expected<std::filesystem::path, RegistrationError> manifest_path() {
  return manifest_path(Inputs::from_process());
}

std::expected<std::vector<std::string>, RegistrationError> extension_ids() {
  return parse_extension_ids(PELLORA_EXTENSION_IDS);
}

}  // namespace pellora::registration
