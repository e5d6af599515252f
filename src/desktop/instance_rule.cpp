#include "desktop/instance_rule.hpp"

#include "platform/build_version.hpp"

namespace pellora::desktop {

InstanceAnswer answer_to_start(std::string_view own_version, std::string_view peer_version,
                               platform::ProgramChange own_program) {
  if (own_program != platform::ProgramChange::Same) return InstanceAnswer::Yield;
  if (platform::compare_build_versions(peer_version, own_version) > 0) return InstanceAnswer::Yield;
  return InstanceAnswer::Show;
}

}  // namespace pellora::desktop
