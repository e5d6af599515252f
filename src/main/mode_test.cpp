/*
 * Runs select_mode over a table of argument lists and checks the mode chosen for each. Every row
 * becomes a test of its own, named by its first field, so a new case needs only a new row. The
 * rows cover the precedence between switches, arguments in unusual places, and near misses that
 * must fall back to the desktop.
 */
#include "main/mode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::main {
namespace {

struct ModeCase {
  // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  // These are views, so the text behind them must outlive the tests; string literals do.
  std::vector<std::string_view> args;  // the whole list, program name first
  Mode mode;
};

class SelectMode : public testing::TestWithParam<ModeCase> {};

TEST_P(SelectMode, FromTheWholeArgumentList) {
  EXPECT_EQ(select_mode(GetParam().args), GetParam().mode);
}

// Only the scheme prefix decides the mode; the rest stands in for a full origin as the browser
// would pass it.
constexpr std::string_view kOrigin = "chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/";

// Rows with two switches pin the order of the tests in select_mode: "--version" followed by an
// origin gives NativeHost, because the origin is looked for before the version. The near misses
// pin the exact comparison: "--native-host=1" is not equal to the switch, and an origin after a
// leading space fails starts_with, so both give Desktop.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectMode,
    testing::Values(
        ModeCase{"program_name_only", {"pellora"}, Mode::Desktop},
        ModeCase{"empty_list", {}, Mode::Desktop},
        ModeCase{"register", {"pellora", "--register-host"}, Mode::Register},
        ModeCase{"unregister", {"pellora", "--unregister-host"}, Mode::Unregister},
        ModeCase{
            "both_register_first", {"p", "--register-host", "--unregister-host"}, Mode::Unregister},
        ModeCase{"both_unregister_first",
                 {"p", "--unregister-host", "--register-host"},
                 Mode::Unregister},
        ModeCase{"register_beats_origin", {"p", "--register-host", kOrigin}, Mode::Register},
        ModeCase{"unregister_beats_native_switch",
                 {"p", "--native-host", "--unregister-host"},
                 Mode::Unregister},
        ModeCase{"origin", {"p", kOrigin}, Mode::NativeHost},
        ModeCase{
            "origin_with_window_handle", {"p", kOrigin, "--parent-window=0"}, Mode::NativeHost},
        ModeCase{"bare_origin_prefix", {"p", "chrome-extension://"}, Mode::NativeHost},
        ModeCase{"native_switch", {"p", "--native-host"}, Mode::NativeHost},
        ModeCase{"native_switch_after_junk", {"p", "x", "--native-host"}, Mode::NativeHost},
        ModeCase{"program_name_is_switch", {"--register-host"}, Mode::Register},
        ModeCase{"program_name_is_origin", {"chrome-extension://abc/"}, Mode::NativeHost},
        ModeCase{"capitals", {"p", "--Native-Host"}, Mode::Desktop},
        ModeCase{"switch_with_value", {"p", "--native-host=1"}, Mode::Desktop},
        ModeCase{"register_with_value", {"p", "--register-host=yes"}, Mode::Desktop},
        ModeCase{"single_slash_origin", {"p", "chrome-extension:/x"}, Mode::Desktop},
        ModeCase{"origin_capitals", {"p", "Chrome-Extension://x/"}, Mode::Desktop},
        ModeCase{"origin_inside_argument", {"p", " chrome-extension://x/"}, Mode::Desktop},
        ModeCase{"gui", {"p", "--gui"}, Mode::Desktop},
        ModeCase{"version", {"p", "--version"}, Mode::Version},
        ModeCase{"version_with_gui", {"p", "--gui", "--version"}, Mode::Version},
        ModeCase{"origin_beats_version", {"p", "--version", kOrigin}, Mode::NativeHost},
        ModeCase{"register_beats_version", {"p", "--version", "--register-host"}, Mode::Register},
        ModeCase{"version_with_value", {"p", "--version=1"}, Mode::Desktop},
        ModeCase{"not_utf8", {"p", "\xFF\xFE"}, Mode::Desktop}),
    [](const testing::TestParamInfo<ModeCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pellora::main
