/*
 * Picks the role of the process by testing the whole argument list for one switch after another.
 * The order of the tests is the precedence; where an argument stands in the list plays no part.
 */
#include "main/mode.hpp"

#include <algorithm>

namespace pellora::main {

Mode select_mode(std::span<const std::string_view> args) {
  auto any = [&](auto&& test) { return std::ranges::any_of(args, test); };
  const bool unregister = any([](std::string_view a) { return a == "--unregister-host"; });
  if (unregister) return Mode::Unregister;
  if (any([](std::string_view a) { return a == "--register-host"; })) return Mode::Register;
  // Chrome passes the calling extension's origin; that alone selects the channel.
  if (any([](std::string_view a) {
        return a == "--native-host" || a.starts_with("chrome-extension://");
      })) {
    return Mode::NativeHost;
  }
  if (any([](std::string_view a) { return a == "--version"; })) return Mode::Version;
  // An empty list also ends here, since any_of is false over no elements.
  return Mode::Desktop;
}

}  // namespace pellora::main
