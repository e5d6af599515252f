// The one executable: browser host registration, the native messaging host Chrome starts for
// each connection, or the desktop application, chosen from the argument list.
//
// Native host start-up is paid on every browser connection, so this file keeps that path
// lean: the desktop shell (Qt and its web engine) lives in a module loaded only in desktop mode.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop_entry.h"
#include "main/mode.hpp"
#include "main/module_print_port.hpp"
#include "native/channel.hpp"
#include "platform/build_version.hpp"
#include "platform/dynamic_library.hpp"
#include "registration/registration.hpp"

namespace {

using pellora::main::Mode;

constexpr int kExitOk = 0;
constexpr int kExitRegistrationFailed = 1;
constexpr int kExitDesktopFailed = 101;

void print_line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

int run_registration(Mode mode) {
  const auto outcome = mode == Mode::Unregister ? pellora::registration::unregister_host()
                                                : pellora::registration::register_host();
  if (!outcome.chrome) print_line(outcome.chrome.error().display());
  for (const auto& failure : outcome.other_browsers) print_line(failure.display());
  return outcome.chrome ? kExitOk : kExitRegistrationFailed;
}

int run_native_host(pellora::service::PrintPort& port, char** argv) {
  // A browser that stops reading must show up as a failed write the host can report, not as a
  // signal that ends it. Set once, here; every child the host starts gets the default back.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto result = pellora::native::run(port, argv); !result) {
    print_line("native messaging host failed: " + result.error().display());
  }
  return kExitOk;
}

[[noreturn]] void fail_to_start(const std::string& why) {
  print_line("Pellora failed to start: " + why);
  std::exit(kExitDesktopFailed);
}

int run_desktop(int argc, char** argv, pellora::service::PrintPort& port) {
  // Every desktop start rewrites the manifest, so it names the executable that ran last.
  const auto registered = pellora::registration::register_host();
  if (!registered.chrome) {
    print_line("Browser registration: " + registered.chrome.error().display());
  }
  for (const auto& failure : registered.other_browsers) print_line(failure.display());

  const auto path = pellora::platform::find_module("pellora-desktop");
  auto module = pellora::platform::DynamicLibrary::open(path);
  if (!module) fail_to_start("the desktop module could not be loaded: " + module.error());
  auto entry = module->symbol(PELLORA_DESKTOP_ENTRY_SYMBOL);
  if (!entry) fail_to_start("the desktop module has no entry point: " + entry.error());

  const int status = reinterpret_cast<pellora_desktop_run_fn>(*entry)(argc, argv, &port);
  // Leave with the module still loaded: Qt registers exit-time handlers that live in it, and
  // unloading it first would leave them pointing at unmapped code.
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  const Mode mode = pellora::main::select_mode(args);
  // Loads nothing until a print, a preview or a printer listing needs it.
  pellora::main::ModulePrintPort print_port;
  switch (mode) {
    case Mode::Register:
    case Mode::Unregister:
      return run_registration(mode);
    case Mode::NativeHost:
      return run_native_host(print_port, argv);
    case Mode::Version:
      std::fputs(pellora::platform::version_answer().c_str(), stdout);
      return kExitOk;
    case Mode::Desktop:
      return run_desktop(argc, argv, print_port);
  }
  return kExitOk;
}
