#pragma once
// The label renderer: a code, the profile and the logo become one grayscale PNG.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace pellora::label {

struct LabelError {
  enum class Kind { InvalidCode, InvalidLogo, FontUnavailable, Image, FileSystem, Svg };
  Kind kind;
  std::string detail;

  std::string display() const;
};

// Writes "label-<uuid>.png" into output_dir and gives its path.
std::expected<std::filesystem::path, LabelError> render_label(
    std::string_view code, const protocol::AppSettings& settings,
    const std::filesystem::path& output_dir);

}  // namespace pellora::label
