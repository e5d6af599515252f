#pragma once
// The print conversation with a P21: status query, status check, job, status check, over any
// ByteLink. submit() runs it over the platform's Bluetooth link.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "p21/encoding.hpp"
#include "p21/link.hpp"

namespace pellora::p21 {

// Runs the conversation on an open link and closes it on every path. Gives the spool reference
// "NELKO P21 Bluetooth " + address, or the first failure.
std::expected<std::string, std::string> converse(ByteLink& link, const JobStream& stream,
                                                 std::string_view address);

// submit() with the link opened by `open`: everything before the link is pure and happens
// first, so a label that cannot be encoded never opens a channel.
std::expected<std::string, std::string> submit_with(const std::filesystem::path& label_path,
                                                    std::string_view address,
                                                    const protocol::AppSettings& settings,
                                                    const LinkOpener& open);

}  // namespace pellora::p21
