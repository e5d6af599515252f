#pragma once
// One desktop per user: what the running desktop does when another start of the program asks
// for the window.

#include <string_view>

#include "platform/program_file.hpp"

namespace pellora::desktop {

enum class InstanceAnswer {
  Show,   // the running desktop raises its window; the new start ends
  Yield,  // the running desktop quits; the new start takes its place
};

// A running desktop gives way to a later build, and to any start at all once its own program
// was replaced or removed (after an upgrade or a rollback the one installed now is the one to
// run); otherwise it shows its window, and a start of the same or an earlier build ends.
InstanceAnswer answer_to_start(std::string_view own_version, std::string_view peer_version,
                               platform::ProgramChange own_program);

// The words on the desktops' socket: the new start sends its version on one line, the running
// one answers with one of these.
inline constexpr std::string_view kShownWord = "shown";
inline constexpr std::string_view kYieldWord = "yield";

}  // namespace pellora::desktop
