/*
 * Orders build versions and handles the one-line answer in which a program prints its own. For
 * ordering, each text is split into release numbers, a tilde flag and a commit count, which are
 * compared in that order until one differs. The answer is written by version_answer() and read
 * back by read_version_answer(), so the name prefix in both must stay the same.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/build_version.hpp"

namespace pellora::platform {
namespace {

struct Parts {
  std::vector<std::uint64_t> release;  // "0.2.0" as 0, 2, 0
  bool before_release = false;         // "0.2.0~rc1": a version before 0.2.0 itself
  std::int64_t commits = -1;           // none given
};

// The leading digits of a part; a part without any counts as 0.
std::uint64_t number_at(std::string_view part) {
  std::uint64_t value = 0;
  // from_chars leaves value untouched when there are no digits or the number does not fit, so both
  // give 0.
  std::from_chars(part.data(), part.data() + part.size(), value);
  return value;
}

// "0.2.0~rc1+5.abc1234" gives release 0, 2, 0, before_release true and commits 5.
Parts parts_of(std::string_view version) {
  Parts parts;
  const std::size_t plus = version.find('+');
  std::string_view release = version.substr(0, plus);
  if (const std::size_t tilde = release.find('~'); tilde != std::string_view::npos) {
    parts.before_release = true;
    release = release.substr(0, tilde);
  }
  while (!release.empty()) {
    const std::size_t dot = release.find('.');
    parts.release.push_back(number_at(release.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    release.remove_prefix(dot + 1);
  }
  if (plus != std::string_view::npos) {
    const std::string_view build = version.substr(plus + 1);
    const std::string_view count = build.substr(0, build.find('.'));
    // A build part without an all-digit count, such as "+abc1234", leaves commits at -1, as if
    // there were no build part.
    if (!count.empty() && count.find_first_not_of("0123456789") == std::string_view::npos) {
      parts.commits = static_cast<std::int64_t>(number_at(count));
    }
  }
  return parts;
}

}  // namespace

std::weak_ordering compare_build_versions(std::string_view a, std::string_view b) {
  Parts left = parts_of(a);
  Parts right = parts_of(b);
  // "0.2" and "0.2.0" are the same release.
  const std::size_t length = std::max(left.release.size(), right.release.size());
  // Without the padding, comparing the vectors would put the shorter one first.
  left.release.resize(length, 0);
  right.release.resize(length, 0);
  if (auto order = left.release <=> right.release; order != 0) return order;
  // false before true: a version with its tilde part comes first.
  if (left.before_release != right.before_release) {
    return left.before_release ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  // With -1 for no count, "0.2.0" comes before "0.2.0+0". Text after the count takes no part, so
  // differing versions can be equivalent.
  return left.commits <=> right.commits;
}

std::string version_answer() { return "pellora " + std::string(build_version()) + "\n"; }

// The result is a view into `printed`, so the caller must keep that text alive.
std::optional<std::string_view> read_version_answer(std::string_view printed) {
  constexpr std::string_view kName = "pellora ";
  if (!printed.starts_with(kName)) return std::nullopt;
  printed.remove_prefix(kName.size());
  // Only one newline is taken off; a second one fails the byte check below.
  if (printed.ends_with('\n')) printed.remove_suffix(1);
  constexpr std::string_view kVersionBytes =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+~-";
  if (printed.empty() || printed.front() < '0' || printed.front() > '9' ||
      printed.find_first_not_of(kVersionBytes) != std::string_view::npos) {
    return std::nullopt;
  }
  return printed;
}

}  // namespace pellora::platform
