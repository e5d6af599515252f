#pragma once
// How the setup page reaches the window: its files, the shell's additions to the page and
// the content security policy.
//
// The page contract (what ui/index.html and ui/app.js can rely on):
//  - The page is served from the shell's own origin, pellora://app/, by path: "/index.html",
//    "/app.js", "/printer_status.js", "/styles.css" (relative names from index.html resolve
//    there). Nothing else is reachable: no network, no disk.
//  - When "/index.html" is served, the shell puts, right after the opening <head> tag,
//      <meta http-equiv="Content-Security-Policy" content="default-src 'self'; img-src 'self'
//       data:; style-src 'self' 'unsafe-inline'; script-src 'self'">
//      <script src="/qwebchannel.js"></script><script src="/bridge.js"></script>
//    Qt 6.4 cannot send the policy as a response header, so it travels in the page; the
//    page may carry the same meta element itself (two equal policies change nothing).
//    Inline <script> blocks and inline event attributes are refused by this policy.
//  - bridge.js defines, before any script of the page runs:
//      window.__PELLORA__.invoke(name, args) -> Promise
//    `args` is a plain object (omitted means {}). The promise resolves with the command's
//    JSON value (objects keep the program's member order) and rejects with a string, the
//    text to show. Calls made before the channel is up wait for it.

#include <string>
#include <string_view>

namespace pellora::desktop {

inline constexpr std::string_view kPageScheme = "pellora";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageUrl = "pellora://app/index.html";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'";

// Paths the shell serves besides the page's own files.
inline constexpr std::string_view kChannelScriptPath = "/qwebchannel.js";
inline constexpr std::string_view kBridgeScriptPath = "/bridge.js";

// The element of the page that names the build ("Pellora 0.2.0+68.1a2b3c4"), filled when the
// page is served: support and the seller tell two builds apart by it.
inline constexpr std::string_view kBuildLineId = "appVersion";

// The page's HTML with "Pellora <version>" as the text of the (empty) element whose id is
// kBuildLineId; the page as it is when it has none.
std::string with_build_line(std::string_view html, std::string_view version);

// The page's HTML with the policy and the bridge scripts placed first inside its head (or
// where the parser will open the head when the page has no head tag).
std::string with_shell_head(std::string_view html);

// The response type for a served path, by its extension.
std::string_view content_type(std::string_view path);

}  // namespace pellora::desktop
