#pragma once
// Which build of the program this is, as support and the package manager see it.
//
// Defined in one generated source file (cmake/PelloraVersion.cmake), so that a new commit
// recompiles that file alone; the project's version without the build stays kVersion
// (platform/version.hpp).

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::platform {

// "0.2.0+68.1a2b3c4": the project's version, the commits in the history the build was made
// from and that commit; the project's version alone for a tree without its history.
std::string_view build_version();

// Which of two build versions is the later one, in the order the package manager gives them:
// the project's version part by part as numbers ("0.2.0~rc1" before "0.2.0"), then the count of
// commits (a version without one is the earlier). Two builds of the same count from different
// commits are equivalent: neither is newer.
std::weak_ordering compare_build_versions(std::string_view a, std::string_view b);

// What `pellora --version` prints: "pellora ", this build's version, a newline.
std::string version_answer();

// The version named by what a program printed for `--version`, when that is exactly one such
// line: "pellora " and a version (a digit first, then digits, letters and . + ~ -), a newline
// at most after it. Anything else, a program's error among them, names none.
std::optional<std::string_view> read_version_answer(std::string_view printed);

}  // namespace pellora::platform
