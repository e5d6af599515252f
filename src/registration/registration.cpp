#include "registration/registration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/executable.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/json_io.hpp"

#ifndef PELLORA_EXTENSION_IDS
#error "PELLORA_EXTENSION_IDS must name the allowed extension IDs"
#endif

namespace pellora::registration {
namespace {

constexpr std::size_t kExtensionIdLength = 32;

std::unexpected<RegistrationError> fail(std::string text) {
  return std::unexpected(RegistrationError(std::move(text)));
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

// The whole file, or none when it cannot be read for any reason. Opened without blocking so
// that a FIFO left at the manifest's place cannot stall the program.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::expected<void, RegistrationError> write_file(const std::filesystem::path& path,
                                                  std::string_view text) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(platform::last_os_error_text());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_os_error_text());
    }
    done += static_cast<std::size_t>(n);
  }
  // close() is where some file systems report a failed write.
  if (::close(fd.release()) != 0) return fail(platform::last_os_error_text());
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, RegistrationError> parse_extension_ids(
    std::string_view setting) {
  std::vector<std::string> ids;
  for (;;) {
    const std::size_t comma = setting.find(',');
    const std::string_view id = trim(setting.substr(0, comma));
    if (!is_extension_id(id)) return fail("Invalid extension identity in this build");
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
  inputs.hosts_dir = platform::native_messaging_hosts_dir(platform::current_os(),
                                                          platform::Environment::from_process());
  inputs.extension_ids = PELLORA_EXTENSION_IDS;
  return inputs;
}

std::expected<std::filesystem::path, RegistrationError> manifest_path(const Inputs& inputs) {
  if (!inputs.hosts_dir) return fail("Home directory unavailable");
  return *inputs.hosts_dir / (std::string(kHostName) + ".json");
}

std::expected<void, RegistrationError> register_host(const Inputs& inputs) {
  if (!inputs.executable) return fail(inputs.executable.error());
  const std::filesystem::path& executable = *inputs.executable;
  auto manifest = manifest_path(inputs);
  if (!manifest) return std::unexpected(manifest.error());
  if (!manifest->has_parent_path()) return fail("Invalid registration path");

  std::error_code ec;
  std::filesystem::create_directories(manifest->parent_path(), ec);
  if (ec) return fail(platform::os_error_text(ec.value()));

  if (!executable.is_absolute()) return fail("Print helper path must be absolute");
  // Chrome reads the manifest as UTF-8; a path that is not would be written wrongly.
  if (!protocol::is_utf8(executable.native())) {
    return fail("Print helper path is not valid UTF-8 text");
  }
  auto ids = parse_extension_ids(inputs.extension_ids);
  if (!ids) return std::unexpected(ids.error());
  return write_file(*manifest, manifest_text(executable.native(), *ids));
}

std::expected<void, RegistrationError> unregister_host(const Inputs& inputs) {
  auto manifest = manifest_path(inputs);
  if (!manifest) return std::unexpected(manifest.error());
  const std::optional<std::string> content = read_regular_file(*manifest);
  if (!content) return {};  // nothing there to remove
  auto value = protocol::parse_value(*content);
  if (!value) return fail(value.error());
  if (!inputs.executable) return fail(inputs.executable.error());

  // Only a manifest naming this very executable is ours to remove; another copy of the program
  // installed elsewhere keeps its registration.
  const auto path = value->is_object() ? value->find("path") : value->end();
  if (path == value->end() || !path->is_string() ||
      path->get_ref<const std::string&>() != inputs.executable->native()) {
    return {};
  }
  if (::unlink(manifest->c_str()) != 0) return fail(platform::last_os_error_text());
  return {};
}

std::expected<void, RegistrationError> register_host() {
  return register_host(Inputs::from_process());
}

std::expected<void, RegistrationError> unregister_host() {
  return unregister_host(Inputs::from_process());
}

std::expected<std::filesystem::path, RegistrationError> manifest_path() {
  return manifest_path(Inputs::from_process());
}

std::expected<std::vector<std::string>, RegistrationError> extension_ids() {
  return parse_extension_ids(PELLORA_EXTENSION_IDS);
}

}  // namespace pellora::registration
