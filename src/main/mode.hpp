#pragma once
// Which of the three roles the process plays, decided from its whole argument list.

#include <span>
#include <string_view>

namespace pellora::main {

enum class Mode { Register, Unregister, NativeHost, Version, Desktop };

// Every element takes part, the program name included, each compared whole and byte for byte.
// Registration switches win over native host selectors; "--unregister-host" wins over
// "--register-host"; "--version" only names the build, and never in place of a native host
// (whose standard output carries nothing but replies); anything unrecognised is ignored, and
// with nothing recognised the process is the desktop application.
Mode select_mode(std::span<const std::string_view> args);

}  // namespace pellora::main
