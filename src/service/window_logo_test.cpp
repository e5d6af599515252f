// What the setup window's page is shown of the stored logo, drawn by the real renderer and its
// SVG helper, and how a save or a preview from the page reads the stand-in it was given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/store.hpp"
#include "label/test_images.hpp"
#include "main/linked_print_port.hpp"
#include "platform/base64.hpp"
#include "service/service.hpp"
#include "service_support.hpp"

namespace pellora::service {
namespace {

using label::testing::Bytes;
using protocol::AppSettings;
using ::testing::StartsWith;

std::string svg_url(const std::string& document) {
  return "data:image/svg+xml;base64," +
         platform::encode_base64(Bytes(document.begin(), document.end()));
}

std::string svg(int width, int height, const std::string& body) {
  return "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(width) + "' height='" +
         std::to_string(height) + "'>" + body + "</svg>";
}

// 2.4 KB: 40 levels, each drawing the level below twice. A web engine given it as an image grew
// its page process to 3.9 GB and died, at every start of the window.
std::string use_fan_out() {
  std::string body = "<defs><rect id='a0' width='1' height='1'/>";
  for (int i = 1; i <= 40; ++i) {
    const std::string below = "#a" + std::to_string(i - 1);
    body += "<g id='a" + std::to_string(i) + "'><use href='" + below + "'/><use href='" + below +
            "' x='1'/></g>";
  }
  return svg(64, 64, body + "</defs><use href='#a40'/>");
}

// Each <use> draws the one before it, 12,000 deep.
std::string use_chain() {
  std::string body = "<defs><rect id='a0' width='1' height='1'/>";
  for (int i = 1; i <= 12000; ++i) {
    body += "<use id='a" + std::to_string(i) + "' href='#a" + std::to_string(i - 1) + "'/>";
  }
  return svg(64, 64, body + "</defs><use href='#a12000'/>");
}

const std::string kHalfBlack = svg(40, 20,
                                   "<rect width='20' height='20' fill='black'/>"
                                   "<rect x='20' width='20' height='20' fill='white'/>");

std::string png_logo() {
  using namespace label::testing;
  return data_url("image/png", encode_rgba_png(solid(30, 10, 200, 20, 20, 255)));
}

// The picture behind a PNG data URL, as libpng reads it whole.
label::RgbaImage picture(const std::string& url) {
  const auto comma = url.find(',');
  const auto bytes = platform::decode_base64(std::string_view(url).substr(comma + 1));
  if (!bytes || bytes->empty()) return {};
  return label::testing::png_whole_image(*bytes);
}

class WindowLogoTest : public ::testing::Test {
 protected:
  protocol::WindowState shown(std::optional<std::string> logo) {
    protocol::AppStatePayload state;
    state.settings.logoData = std::move(logo);
    return window_.shown(std::move(state), port_);
  }
  db::Database store() {
    auto db = db::Database::open_in(home_.data_dir());
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  std::optional<std::string> stored_logo() { return store().load_settings().value().logoData; }

  testing::ScopedHome home_;
  main::LinkedPrintPort port_;
  WindowLogo window_;
};

TEST_F(WindowLogoTest, ThePageGetsPngAndJpegAsTheyAreAndEverythingElseAsDrawn) {
  using namespace label::testing;
  const std::string jpeg = data_url("image/jpeg", encode_rgb_jpeg(solid(8, 8, 0, 0, 0, 255)));
  const std::string png = png_logo();
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::uint32_t width, height;  // of the drawing; 0 when the page gets the logo as it is
    std::string note;             // how the note begins; empty when there is none
  };
  const Case cases[] = {
      {"no logo", std::nullopt, 0, 0, ""},
      {"png", png, 0, 0, ""},
      {"jpeg", jpeg, 0, 0, ""},
      {"svg", svg_url(kHalfBlack), 40, 20, ""},
      {"percent-encoded svg", "data:image/svg+xml," + kHalfBlack, 40, 20, ""},
      {"large svg, at most 400 a side", svg_url(svg(1000, 500, "<circle r='9'/>")), 400, 200, ""},
      {"<use> fan-out", svg_url(use_fan_out()), 0, 0,
       "The stored logo cannot be drawn: SVG error: "},
      {"<use> chain", svg_url(use_chain()), 0, 0, "The stored logo cannot be drawn: SVG error: "},
      {"svg without a size", "data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg'/>", 0, 0,
       "The stored logo cannot be drawn: SVG error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const protocol::WindowState state = shown(c.stored);
    const std::optional<std::string>& given = state.settings.logoData;
    if (c.note.empty()) {
      EXPECT_EQ(state.logoNote, std::nullopt);
    } else {
      EXPECT_THAT(state.logoNote.value_or(""), StartsWith(c.note));
    }
    if (c.width == 0 && c.note.empty()) {
      EXPECT_EQ(given, c.stored);
      continue;
    }
    // Never the document itself: a PNG, recognised on its way back as the stored logo.
    ASSERT_TRUE(given.has_value());
    EXPECT_THAT(*given, StartsWith("data:image/png;"));
    EXPECT_TRUE(is_stored_logo_stand_in(given));
    const label::RgbaImage drawn = picture(*given);
    EXPECT_EQ(drawn.width, c.width);
    EXPECT_EQ(drawn.height, c.height);
    if (std::string(c.name) == "svg") {
      EXPECT_LT(drawn.pixels[4 * (10 * 40 + 2)], 10) << "the left half is black";
      EXPECT_GT(drawn.pixels[4 * (10 * 40 + 37)], 245) << "the right half is white";
    }
  }
}

TEST_F(WindowLogoTest, SaveAndPreviewFromThePageReadTheStandInAsTheStoredLogo) {
  AppSettings stored;
  stored.printerName = "Office";
  stored.logoData = svg_url(kHalfBlack);
  ASSERT_TRUE(store().save_settings(stored).has_value());

  AppSettings from_page = stored;
  from_page.logoData = shown(stored.logoData).settings.logoData;
  from_page.dpi = 300;
  auto preview = preview_label(from_page, "A1", port_);
  AppSettings direct = from_page;
  direct.logoData = stored.logoData;
  auto expected = preview_label(direct, "A1", port_);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  ASSERT_TRUE(expected.has_value()) << expected.error();
  EXPECT_EQ(*preview, *expected) << "the label is drawn from the stored SVG, not from its copy";

  // The answer after the save needs the printer list, which has no scheduler here; the save
  // itself is done by then.
  (void)save_app_settings(from_page, port_);
  EXPECT_EQ(stored_logo(), stored.logoData);
  EXPECT_EQ(store().load_settings().value().dpi, 300u);

  // The stand-in of a logo that cannot be drawn holds no picture; it keeps the stored one too.
  const std::string fan_out = svg_url(use_fan_out());
  stored.logoData = fan_out;
  ASSERT_TRUE(store().save_settings(stored).has_value());
  from_page.logoData = shown(fan_out).settings.logoData;
  (void)save_app_settings(from_page, port_);
  EXPECT_EQ(stored_logo(), fan_out);

  // A logo the seller chose in the page replaces it.
  from_page.logoData = png_logo();
  (void)save_app_settings(from_page, port_);
  EXPECT_EQ(stored_logo(), png_logo());
}

TEST_F(WindowLogoTest, LogoOnThePageWhenItsProcessDiedIsNotShownAgain) {
  const std::string png = png_logo();
  ASSERT_EQ(shown(png).settings.logoData, png);
  window_.withhold_last_shown();

  const protocol::WindowState again = shown(png);
  EXPECT_TRUE(is_stored_logo_stand_in(again.settings.logoData));
  EXPECT_EQ(picture(again.settings.logoData.value_or("")).width, 0u) << "no picture at all";
  EXPECT_EQ(again.logoNote,
            "The page stopped while showing the stored logo and was loaded again without it.");

  // Another logo stored since is shown as usual.
  const std::string other = svg_url(kHalfBlack);
  const protocol::WindowState next = shown(other);
  EXPECT_EQ(next.logoNote, std::nullopt);
  EXPECT_EQ(picture(next.settings.logoData.value_or("")).width, 40u);
}

}  // namespace
}  // namespace pellora::service
