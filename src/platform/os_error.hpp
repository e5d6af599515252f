#pragma once
#include <string>

namespace pellora::platform {

// The system's description of an errno value followed by " (os error N)", the one form
// used wherever an operating-system failure is shown to the seller or the extension.
std::string os_error_text(int error_number);

// os_error_text(errno) at the moment of the call.
std::string last_os_error_text();

}  // namespace pellora::platform
