#pragma once
// Base64 with the standard alphabet and "=" padding, read strictly and written canonically.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::platform {

// Standard alphabet, "=" padding required, canonical (unused bits zero), no white space.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// The canonical text of the bytes, padded with "=".
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace pellora::platform
