#include "platform/base64.hpp"
#include "service/service.hpp"

namespace pellora::service {
namespace {

// The page's own logos are at most this many pixels on their longer side (it reduces every
// file the seller chooses to that), so a drawing of a stored logo shows as they do.
constexpr std::uint32_t kShownLogoSide = 400;

// A data URL whose parameter marks it as the page's copy of the stored logo. It is a PNG the
// page shows as any other; what follows the comma is the drawing, or nothing.
constexpr std::string_view kStandInHead = "data:image/png;pellora-logo=stored;base64,";

constexpr std::string_view kWithheld =
    "The page stopped while showing the stored logo and was loaded again without it.";
constexpr std::string_view kNotDrawn = "The stored logo cannot be drawn: ";

// What the web engine draws itself without risk: the raster formats. Everything else (an SVG
// above all) is drawn by the program first.
bool page_may_load(std::string_view logo) {
  return logo.starts_with("data:image/png;") || logo.starts_with("data:image/jpeg;");
}

}  // namespace

bool is_stored_logo_stand_in(const std::optional<std::string>& logo_data) {
  return logo_data && logo_data->starts_with(kStandInHead);
}

protocol::WindowState WindowLogo::shown(protocol::AppStatePayload state, PrintPort& port) {
  std::lock_guard lock(mutex_);
  std::optional<std::string>& logo = state.settings.logoData;
  last_shown_ = logo;
  if (!logo) return {std::move(state), std::nullopt};
  if (withheld_ == logo) {
    logo = std::string(kStandInHead);
    return {std::move(state), std::string(kWithheld)};
  }
  if (page_may_load(*logo) && !is_stored_logo_stand_in(logo)) {
    return {std::move(state), std::nullopt};
  }
  if (drawn_for_ != logo) {
    auto picture = port.logo_picture(*logo, kShownLogoSide);
    drawn_ = picture ? std::expected<std::string, std::string>(std::string(kStandInHead) +
                                                               platform::encode_base64(*picture))
                     : std::unexpected(picture.error());
    drawn_for_ = *logo;
  }
  if (drawn_) {
    logo = *drawn_;
    return {std::move(state), std::nullopt};
  }
  logo = std::string(kStandInHead);
  return {std::move(state), std::string(kNotDrawn) + drawn_.error()};
}

void WindowLogo::withhold_last_shown() {
  std::lock_guard lock(mutex_);
  if (last_shown_) withheld_ = last_shown_;
}

}  // namespace pellora::service
