#pragma once
// The NELKO P21 printing path as the printer module sees it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"

namespace pellora::p21 {

struct PairedP21 {
  std::string name;
  std::string address;
};

// Paired devices whose ASCII-lower-cased name contains "p21" or "nelko", in the platform's
// order; empty when the platform gives no list.
std::vector<PairedP21> paired_devices();

// Prints one rendered label; gives "NELKO P21 Bluetooth " + address or the failure message.
std::expected<std::string, std::string> submit(const std::filesystem::path& label_path,
                                               std::string_view address,
                                               const protocol::AppSettings& settings);

}  // namespace pellora::p21
