#pragma once
// One desktop per user: what the running desktop does when another start of the program asks
// for the window.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A local socket's path must fit the system's address (108 bytes with its terminator on Linux,
// 104 on macOS): a longer one cannot be listened on.
inline constexpr std::size_t kSocketPathLimit = 103;

// Where the desktops of one data folder meet, best first: in the session's runtime folder when
// it has one, else in a private folder of the user's under the temporary folder, else beside the
// data folder (where builds before these looked). Only paths that fit a socket address are
// given. The name is the same for every build and differs for each data folder, so that two
// homes of one account keep to their own desktops. A desktop listens at the first; a start
// asks at each in turn.
std::vector<std::filesystem::path> socket_candidates(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& runtime_dir,
    const std::optional<std::filesystem::path>& private_tmp_dir);

}  // namespace pellora::desktop
