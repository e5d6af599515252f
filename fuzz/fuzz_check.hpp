#pragma once
// What every fuzz target shares: an invariant that, when broken, ends the run loudly with the
// reason, so that libFuzzer keeps the input and the replay program names it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace pellora::fuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Inputs made of several pieces (the outputs of several commands, the replies of a
// conversation) keep them apart with the ASCII record separator.
inline constexpr char kPartSeparator = '\x1e';

inline std::vector<std::string_view> split_parts(std::string_view text, std::size_t at_most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < at_most) {
    const std::size_t end = text.find(kPartSeparator);
    if (end == std::string_view::npos) break;
    parts.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  parts.push_back(text);
  return parts;
}

}  // namespace pellora::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::pellora::fuzz::broken(#condition, __FILE__, __LINE__))
