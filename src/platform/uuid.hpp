#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::platform {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random version-4 UUID from the system's random source.
  static Uuid random_v4();
  // 32 hex digits; 8-4-4-4-12; that form in braces; or after "urn:uuid:". Either case.
  static std::optional<Uuid> parse(std::string_view text);
  // Lower-case 8-4-4-4-12.
  std::string hyphenated() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace pellora::platform
