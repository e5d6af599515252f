#include <string>

#include "platform/dynamic_library.hpp"

namespace pellora::platform {

// dyld has no name per open file; it compares the file it finds at the path.
std::string loader_name(const std::filesystem::path& path, int /*fd*/) { return path.string(); }

}  // namespace pellora::platform
