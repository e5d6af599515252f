/*
 * Fills the span from arc4random_buf, which reports no failure, so no fallback is needed.
 */
#include <stdlib.h>

#include "platform/random_bytes.hpp"

namespace pellora::platform {

void fill_random(std::span<std::uint8_t> bytes) { ::arc4random_buf(bytes.data(), bytes.size()); }

}  // namespace pellora::platform
