#pragma once
#include <cstdint>
#include <span>

namespace pellora::platform {

// Fills `bytes` from the operating system's cryptographic source. Never fails: a job id must
// be made even on a system whose kernel source is missing.
void fill_random(std::span<std::uint8_t> bytes);

}  // namespace pellora::platform
