// The host manifest as registration reads it back when unregistering: whatever lies in the
// browser's folder, only a JSON object whose "path" names this very executable is removed, and
// nothing else happens to the folder.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "platform/temp_dir.hpp"
#include "protocol/json_io.hpp"
#include "registration/registration.hpp"

namespace {

const std::filesystem::path kExecutable = "/opt/pellora/bin/pellora";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora;
  static auto* folder = new platform::TempDir("pellora-fuzz-manifest");
  const std::filesystem::path hosts = folder->path() / "NativeMessagingHosts";
  std::filesystem::create_directories(hosts);
  const auto manifest = hosts / (std::string(registration::kHostName) + ".json");
  {
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  registration::Inputs inputs{kExecutable, hosts, {}, "mdkhjaplcoebnfigokcalhpmdjbenfia"};
  const auto outcome = registration::unregister_host(inputs);
  FUZZ_CHECK(outcome.other_browsers.empty());

  const auto value = protocol::parse_value(fuzz::as_text({data, size}));
  const bool ours = value && value->is_object() && value->contains("path") &&
                    (*value)["path"].is_string() &&
                    (*value)["path"].get<std::string>() == kExecutable.native();
  FUZZ_CHECK(std::filesystem::exists(manifest) == !ours);
  FUZZ_CHECK(outcome.chrome.has_value() == value.has_value());
  if (!outcome.chrome) FUZZ_CHECK(!outcome.chrome.error().display().empty());
  std::filesystem::remove(manifest);
  return 0;
}
