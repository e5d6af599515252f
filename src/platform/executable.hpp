#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace pellora::platform {

// The absolute path of the running executable, or the operating system's error text.
std::expected<std::filesystem::path, std::string> current_executable();

}  // namespace pellora::platform
