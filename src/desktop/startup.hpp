#pragma once
// What desktop start checks before Qt is touched: Qt ends the process with an abort when it
// cannot reach a display, which would hide the reason behind a crash report.

#include <expected>
#include <functional>
#include <string>

namespace pellora::desktop {

inline constexpr std::size_t kConfigStackBytes = 8u * 1024u * 1024u;

// Runs `work` on a new thread with an 8 MiB stack and waits for it to end. False when no such
// thread can be created (then `work` has not run).
bool run_on_large_stack(const std::function<void()>& work);

// Success when the windowing system Qt will use can be reached; otherwise why not.
std::expected<void, std::string> check_display();

}  // namespace pellora::desktop
