#pragma once
// A pipe whose both ends close on exec, so no child started by another thread can inherit
// them. Linux makes this one atomic call; elsewhere the flag is set right after creation.

#include <expected>
#include <string>

#include "platform/unique_fd.hpp"

namespace pellora::platform {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// On failure, the system's text (os_error_text form).
std::expected<Pipe, std::string> make_pipe();

}  // namespace pellora::platform
