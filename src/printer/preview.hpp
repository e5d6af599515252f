#pragma once
// The label as the chosen printer would receive it, shown to the seller before anything is
// printed: calibrating scale and offsets should not cost labels.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"

namespace pellora::printer {

// PNG bytes of `code` rendered with `settings`: the label file itself for a system printer;
// for a P21 the one-bit picture that its raster carries after the resample and threshold (what
// the printer draws from the job stream). Rendered into a private temporary folder that is gone
// when this returns, so nothing is left in the labels folder and nothing is recorded. The error
// is the text to show.
std::expected<std::vector<std::uint8_t>, std::string> preview_label(
    std::string_view code, const protocol::AppSettings& settings);

}  // namespace pellora::printer
