/*
 * Settles which of two desktops goes on running and lists the socket paths where they can meet.
 * Nothing here opens a socket or keeps state: the answers follow from the arguments alone.
 */
#include "desktop/instance_rule.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "platform/build_version.hpp"

namespace pellora::desktop {

InstanceAnswer answer_to_start(std::string_view own_version, std::string_view peer_version,
                               platform::ProgramChange own_program) {
  // Comes before the version test: after a rollback the peer is the older build, and comparing
  // versions alone would answer Show.
  if (own_program != platform::ProgramChange::Same) return InstanceAnswer::Yield;
  if (platform::compare_build_versions(peer_version, own_version) > 0) return InstanceAnswer::Yield;
  return InstanceAnswer::Show;
}

std::vector<std::filesystem::path> socket_candidates(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& runtime_dir,
    const std::optional<std::filesystem::path>& private_tmp_dir) {
  // FNV-1a over the folder's path: stable across builds, which must find each other.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const unsigned char c : data_dir.string()) {
    hash = (hash ^ c) * 0x100000001b3u;
  }
  // Padding to 16 digits keeps the name at 37 bytes for every folder.
  const std::string name = fmt::format("pellora-desktop-{:016x}.sock", hash);
  std::vector<std::filesystem::path> candidates;
  const auto add = [&candidates](std::filesystem::path path) {
    // An overlong path is dropped silently, so the list can come back empty.
    if (path.string().size() <= kSocketPathLimit) candidates.push_back(std::move(path));
  };
  if (runtime_dir) add(*runtime_dir / name);
  if (private_tmp_dir) add(*private_tmp_dir / name);
  add(data_dir / "desktop.sock");
  return candidates;
}

}  // namespace pellora::desktop
