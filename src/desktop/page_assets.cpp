#include "desktop/page_assets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace pellora::desktop {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The offset just past the first start tag called `name` ("<head>", "<HEAD lang=x>"), not
// mistaking a longer name such as <header> for it.
std::optional<std::size_t> after_start_tag(std::string_view html, std::string_view name) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::size_t end = at + 1 + name.size();
    if (end > html.size()) return std::nullopt;
    bool same = std::equal(name.begin(), name.end(), html.begin() + static_cast<long>(at) + 1,
                           [](char a, char b) { return a == lower(b); });
    if (!same) continue;
    if (end < html.size() && html[end] != '>' && html[end] != '/' && !is_space(html[end])) {
      continue;
    }
    std::size_t close = html.find('>', end);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string with_shell_head(std::string_view html) {
  const std::string additions = fmt::format(
      "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">"
      "<script src=\"{}\"></script><script src=\"{}\"></script>",
      kContentSecurityPolicy, kChannelScriptPath, kBridgeScriptPath);

  // The policy only binds what comes after it, so it goes before anything the page loads.
  // Without a head tag, the parser opens the head implicitly at the first element after
  // <html> (or the doctype), which is where the additions then go.
  std::optional<std::size_t> at = after_start_tag(html, "head");
  if (!at) at = after_start_tag(html, "html");
  if (!at) at = after_start_tag(html, "!doctype");
  const std::size_t offset = at.value_or(0);

  std::string page;
  page.reserve(html.size() + additions.size());
  page.append(html.substr(0, offset));
  page.append(additions);
  page.append(html.substr(offset));
  return page;
}

std::string with_build_line(std::string_view html, std::string_view version) {
  const std::string attribute = fmt::format("id=\"{}\"", kBuildLineId);
  const std::size_t found = html.find(attribute);
  if (found == std::string_view::npos) return std::string(html);
  const std::size_t tag_end = html.find('>', found + attribute.size());
  if (tag_end == std::string_view::npos) return std::string(html);
  // A version is digits, letters, dots, plus and tilde: nothing to escape.
  std::string page(html.substr(0, tag_end + 1));
  page.append(fmt::format("Pellora {}", version));
  page.append(html.substr(tag_end + 1));
  return page;
}

std::string_view content_type(std::string_view path) {
  const auto ends_with = [&](std::string_view suffix) {
    return path.size() >= suffix.size() &&
           std::equal(suffix.begin(), suffix.end(), path.end() - static_cast<long>(suffix.size()),
                      [](char a, char b) { return a == lower(b); });
  };
  if (ends_with(".html") || ends_with(".htm")) return "text/html;charset=utf-8";
  if (ends_with(".js") || ends_with(".mjs")) return "text/javascript;charset=utf-8";
  if (ends_with(".css")) return "text/css;charset=utf-8";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace pellora::desktop
