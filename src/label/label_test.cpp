/*
 * Renders labels to PNG files in a temporary folder, reads them back and compares size, ink boxes,
 * pixels and stated resolution with worked tables. A second group loads the system font and checks
 * how the text size is chosen, by comparing fit() with layout() at the sizes it steps through. The
 * failure test breaks two inputs at once in some rows, so the error that comes back shows which
 * check ran first. Last comes glyph drawing alone, on a canvas of a few pixels.
 */
#include "label/label.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <regex>
#include <tuple>

#include "label/font.hpp"
#include "label/font_config_fixture.hpp"
#include "label/gray_image.hpp"
#include "label/test_images.hpp"
#include "label/text.hpp"
#include "platform/temp_dir.hpp"

namespace pellora::label {
namespace {

namespace fs = std::filesystem;
using protocol::AppSettings;

using platform::TempDir;

// One opaque colour stays that colour when resized, so a test can demand exactly 0 on each pixel
// of the drawn box. Being square, the logo takes the column's width in both directions.
std::string black_square_logo() {
  return testing::data_url("image/png",
                           testing::encode_rgba_png(testing::solid(50, 50, 0, 0, 0, 255)));
}

// The pixels are read into memory while the folder is still in scope, so the returned image does
// not depend on the file. A failed render is recorded without ending the test, and the caller gets
// a default image.
GrayImage render(std::string_view code, const AppSettings& settings) {
  TempDir dir;
  auto path = render_label(code, settings, dir.path());
  // The message after << is evaluated only when the expectation fails, so error() is not asked of
  // a result that holds a path.
  EXPECT_TRUE(path.has_value()) << path.error().display();
  if (!path) return {};
  const auto file = testing::read_png_file(path->string());
  // Eight bits and colour type 0 (grey without alpha) mean one byte per pixel, which is what lets
  // the file's pixels go into a GrayImage unchanged.
  EXPECT_EQ(file.bit_depth, 8);
  EXPECT_EQ(file.colour_type, 0);
  return GrayImage{file.width, file.height, file.pixels};
}

// Starts inside out, so the first point added sets all four sides. Adding only (16, 53) gives left
// 16, top 53, right 17 and bottom 54; right - left is therefore the width.
struct Bounds {
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = -1,
               bottom = -1;  // right, bottom exclusive
  void add(std::int64_t x, std::int64_t y) {
    left = std::min(left, x), top = std::min(top, y);
    right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
  }
  // With coordinates from 0 up, any added point makes right at least 1, so a negative right means
  // that nothing was added.
  bool empty() const { return right < 0; }
};

// The box around pixels darker than white inside the given columns.
Bounds ink(const GrayImage& image, std::uint32_t from_x, std::uint32_t to_x) {
  Bounds b;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // to_x must not be larger than the image's width, as the columns are read without a check
    // here. An empty range gives empty bounds.
    for (std::uint32_t x = from_x; x < to_x; ++x) {
      // Even a 254 left by smoothing counts as ink, so empty bounds mean pure white.
      if (image.at(x, y) != 255) b.add(x, y);
    }
  }
  return b;
}

// The first three kinds have a fixed sentence and are given no detail; for the other three the
// detail follows a prefix that names the area.
TEST(LabelErrorTest, DisplayTexts) {
  using Kind = LabelError::Kind;
  struct Case {
    LabelError error;
    const char* text;
  };
  for (const Case& c : {
           Case{{Kind::InvalidCode, {}},
                "label code must be one uppercase letter followed by digits"},
           Case{{Kind::InvalidLogo, {}}, "logo data is missing or invalid"},
           Case{{Kind::FontUnavailable, {}}, "unable to load a system sans-serif font"},
           Case{{Kind::Image, "bad PNG"}, "image error: bad PNG"},
           Case{{Kind::FileSystem, "Permission denied (os error 13)"},
                "file system error: Permission denied (os error 13)"},
           Case{{Kind::Svg, "SVG has invalid dimensions"}, "SVG error: SVG has invalid dimensions"},
       }) {
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// In these rows text_x_logo is M + column, text_width_logo is W - text_x_logo - M and text_width
// is W - 2 * M. For the first paper that is 16 + 97 = 113, 406 - 113 - 16 = 277 and 406 - 32 =
// 374.
struct PaperRow {
  const char* name;
  float width_in, height_in;
  std::uint32_t dpi;
  std::uint32_t W, H, M, column, text_x_logo, text_width_logo, text_width;
};

// The last paper is 40 / 25.4 by 14 / 25.4 inches. At 203 dpi that is 319.7 x 111.9 pixels,
// expected as 320 x 112, so the canvas size is rounded and not cut off.
const PaperRow kPapers[] = {
    {"2x1 in, 203 dpi", 2.0f, 1.0f, 203, 406, 203, 16, 97, 113, 277, 374},
    {"2x1 in, 300 dpi", 2.0f, 1.0f, 300, 600, 300, 24, 144, 168, 408, 552},
    {"3x2 in, 203 dpi", 3.0f, 2.0f, 203, 609, 406, 16, 154, 170, 423, 577},
    {"3x2 in, 300 dpi", 3.0f, 2.0f, 300, 900, 600, 24, 228, 252, 624, 852},
    {"4x2 in, 203 dpi", 4.0f, 2.0f, 203, 812, 406, 16, 211, 227, 569, 780},
    {"4x2 in, 300 dpi", 4.0f, 2.0f, 300, 1200, 600, 24, 312, 336, 840, 1152},
    {"40x14 mm, 203 dpi", 1.5748031f, 0.55118114f, 203, 320, 112, 16, 73, 89, 215, 288},
};

// The code lands inside its text box, about centred; with a square logo the logo fills the
// column's width, centred vertically, and nothing else is drawn in the column.
TEST(RenderTest, SizesAndBoxesForEveryPaper) {
  for (const PaperRow& p : kPapers) {
    SCOPED_TRACE(p.name);
    AppSettings settings;
    settings.paperWidthIn = p.width_in;
    settings.paperHeightIn = p.height_in;
    settings.dpi = p.dpi;
    const std::int64_t text_height = p.H - 2 * p.M;

    // The pass without a logo has to come first: logoData is set in the second pass and not
    // cleared again, so the other order would draw the logo in both.
    for (bool with_logo : {false, true}) {
      SCOPED_TRACE(with_logo ? "with logo" : "without logo");
      if (with_logo) settings.logoData = black_square_logo();
      const GrayImage label = render("F24", settings);
      ASSERT_EQ(label.width, p.W);
      ASSERT_EQ(label.height, p.H);

      const std::uint32_t text_x = with_logo ? p.text_x_logo : p.M;
      const std::uint32_t text_width = with_logo ? p.text_width_logo : p.text_width;
      if (with_logo) {
        // The search begins at the canvas edge and not at the margin, so stray ink in the margin
        // would widen the box and fail the comparison.
        const Bounds logo = ink(label, 0, text_x);
        // For 2 x 1 in at 203 dpi this is (203 - 97) / 2 = 53, with the lower edge at 150.
        const std::int64_t top = (p.H - p.column) / 2;
        EXPECT_EQ(logo.left, p.M);
        EXPECT_EQ(logo.right, p.M + p.column);
        EXPECT_EQ(logo.top, top);
        EXPECT_EQ(logo.bottom, top + p.column);
        // The box alone would also accept a frame with a hole in it, so each pixel inside is
        // looked at. ASSERT ends the test at the first wrong one instead of reporting thousands.
        for (std::int64_t y = logo.top; y < logo.bottom; ++y) {
          for (std::int64_t x = logo.left; x < logo.right; ++x) {
            ASSERT_EQ(label.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)), 0);
          }
        }
      } else {
        EXPECT_TRUE(ink(label, 0, text_x).empty());
      }
      // The rest of the canvas to the right of the text box has to stay pure white.
      EXPECT_TRUE(ink(label, text_x + text_width, label.width).empty());
      const Bounds text = ink(label, text_x, text_x + text_width);
      ASSERT_FALSE(text.empty());
      EXPECT_GE(text.top, p.M);
      EXPECT_LE(text.bottom, p.H - p.M);
      // Centring is of the advance width and the line box, so the ink is only close to it.
      const double slack = 0.05 * text_height;
      // On 2 x 1 in at 203 dpi text_height is 171, so the slack is 8.55 pixels either way. With a
      // logo the wanted middle is 113 + 277 / 2 = 251.5.
      EXPECT_NEAR((text.left + text.right) / 2.0, text_x + text_width / 2.0, slack);
      EXPECT_NEAR((text.top + text.bottom) / 2.0, p.M + text_height / 2.0, slack);
    }
  }
}

// A label printer's driver prints the PNG at the resolution it states: one that is too low
// makes the image larger than the paper and the driver tiles it over several labels.
TEST(RenderTest, PngStatesTheResolutionAtWhichItFitsItsPaper) {
  // For 40 x 14 mm at 300 dpi the height decides: 165 pixels on 39 points need 165 * 72 / 39 =
  // 304.6, hence 305, while 472 pixels on 113 points need only 300.7.
  struct Case {
    const char* name;
    float width_in, height_in;
    std::uint32_t dpi;
    std::uint32_t W, H;
    // The expected values are rounded up. 203 / 0.0254 is 7992.1; stating 7992 would read back as
    // 202.997, which a truncating reader takes for 202, while 7993 reads back as 203.02.
    std::uint32_t pixels_per_metre;
    std::uint32_t ppi;  // what readers make of it, truncating or rounding
  };
  // 40 x 14 mm is 113 x 39 whole points; 320 x 112 pixels fit that at 207 ppi, not below.
  const Case cases[] = {
      {"2x1 in, 203 dpi", 2.0f, 1.0f, 203, 406, 203, 7993, 203},
      {"2x1 in, 300 dpi", 2.0f, 1.0f, 300, 600, 300, 11812, 300},
      {"3x2 in, 203 dpi", 3.0f, 2.0f, 203, 609, 406, 7993, 203},
      {"3x2 in, 300 dpi", 3.0f, 2.0f, 300, 900, 600, 11812, 300},
      {"4x2 in, 203 dpi", 4.0f, 2.0f, 203, 812, 406, 7993, 203},
      {"4x2 in, 300 dpi", 4.0f, 2.0f, 300, 1200, 600, 11812, 300},
      {"40x14 mm, 203 dpi", 1.5748031f, 0.55118114f, 203, 320, 112, 8150, 207},
      {"40x14 mm, 300 dpi", 1.5748031f, 0.55118114f, 300, 472, 165, 12008, 305},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppSettings settings;
    settings.paperWidthIn = c.width_in;
    settings.paperHeightIn = c.height_in;
    settings.dpi = c.dpi;
    // Scaling changes what is drawn on the canvas and not the canvas itself, so both scales must
    // give the same pixel size and the same resolution.
    for (float scale : {95.0f, 105.0f}) {
      settings.scalePercent = scale;
      TempDir dir;
      auto path = render_label("F24", settings, dir.path());
      ASSERT_TRUE(path.has_value()) << path.error().display();
      const auto file = testing::read_png_file(path->string());
      EXPECT_EQ(file.width, c.W);
      EXPECT_EQ(file.height, c.H);
      ASSERT_TRUE(file.resolution.has_value());
      EXPECT_EQ(file.resolution->x, c.pixels_per_metre);
      EXPECT_EQ(file.resolution->y, c.pixels_per_metre);
      // Unit 1 is the metre in PNG. With unit 0 the two numbers would state only the shape of a
      // pixel and no printed size.
      EXPECT_EQ(file.resolution->unit, 1);
      // These two check the table itself and not the file: a row is only sound if truncating and
      // rounding lead to the same ppi.
      EXPECT_EQ(static_cast<std::uint32_t>(c.pixels_per_metre * 0.0254), c.ppi);
      EXPECT_EQ(std::lround(c.pixels_per_metre * 0.0254), c.ppi);
    }
  }
}

// Models the expected label from an unscaled one: the whole drawing is resampled to the content
// size and laid on a white canvas at (x, y). Exact equality means the renderer has to scale the
// finished drawing, not lay the text out again at another size.
TEST(RenderTest, ScaleAndOffsetsMoveTheContentInsideAFixedCanvas) {
  AppSettings settings;
  settings.logoData = black_square_logo();
  // The default settings have to mean 2 x 1 in at 203 dpi, 100 % and no offsets. The "as drawn"
  // case repeats this with the scale and offsets written out.
  const GrayImage drawn = render("B7", settings);
  ASSERT_EQ(drawn.width, 406u);
  ASSERT_EQ(drawn.height, 203u);

  struct Case {
    const char* name;
    float scale, offset_x_mm, offset_y_mm;
    std::uint32_t content_w, content_h;
    std::int64_t x, y;
  };
  // At 95 % the content is 385.7 x 192.85, rounded to 386 x 193, and centring puts it at (406 -
  // 386) / 2 = 10 and (203 - 193) / 2 = 5. An offset of 3 mm is 3 / 25.4 * 203 = 24 pixels, so the
  // last case lands at 10 - 24 = -14 and 5 + 24 = 29.
  for (const Case& c : {
           Case{"as drawn", 100, 0, 0, 406, 203, 0, 0},
           Case{"95 %", 95, 0, 0, 386, 193, 10, 5},
           Case{"105 %", 105, 0, 0, 426, 213, -10, -5},
           Case{"3 mm right", 100, 3, 0, 406, 203, 24, 0},
           Case{"3 mm left", 100, -3, 0, 406, 203, -24, 0},
           Case{"3 mm down", 100, 0, 3, 406, 203, 0, 24},
           Case{"3 mm up", 100, 0, -3, 406, 203, 0, -24},
           Case{"95 % and both offsets", 95, -3, 3, 386, 193, -14, 29},
       }) {
    SCOPED_TRACE(c.name);
    settings.scalePercent = c.scale;
    settings.offsetXMm = c.offset_x_mm;
    settings.offsetYMm = c.offset_y_mm;
    const GrayImage label = render("B7", settings);
    ASSERT_EQ(label.width, 406u);
    ASSERT_EQ(label.height, 203u);
    const GrayImage content = resize_lanczos3(drawn, c.content_w, c.content_h);
    for (std::int64_t y = 0; y < 203; ++y) {
      for (std::int64_t x = 0; x < 406; ++x) {
        // Signed, because content may start outside the canvas. For "3 mm left" canvas column 0
        // shows content column 24, and columns 382 to 405 have to be white.
        const std::int64_t cx = x - c.x, cy = y - c.y;
        const bool inside = cx >= 0 && cy >= 0 && cx < c.content_w && cy < c.content_h;
        const std::uint8_t expected =
            inside ? content.at(static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy))
                   : 255;
        ASSERT_EQ(label.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)), expected)
            << "at " << x << "," << y;
      }
    }
  }
}

TEST(RenderTest, TransparentLogoPixelsLeaveTheColumnWhite) {
  RgbaImage image = testing::solid(40, 40, 0, 0, 0, 0);  // transparent black
  // There are four bytes per pixel, so the first 3200 of the 6400 bytes are the upper 20 rows. The
  // lower 20 keep the black colour with alpha 0.
  for (std::size_t i = 0; i < image.pixels.size() / 2; i += 4) {
    image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = 255;  // top half:
    image.pixels[i + 3] = 128;                                          // half-transparent white
  }
  AppSettings settings;
  settings.logoData = testing::data_url("image/png", testing::encode_rgba_png(image));
  const GrayImage label = render("C3", settings);
  // The text box starts at column 113 on the default paper. A renderer that ignored alpha would
  // show the lower half of the logo as a black block here.
  EXPECT_TRUE(ink(label, 0, 113).empty());
}

TEST(RenderTest, SvgLogoIsDrawnInTheColumn) {
  AppSettings settings;
  settings.logoData =
      "data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%20"
      "width%3D%2210%22%20height%3D%2210%22%3E%3Crect%20width%3D%2210%22%20height%3D%2210%22%2F%3E"
      "%3C%2Fsvg%3E";
  const GrayImage label = render("D4", settings);
  // The 10 x 10 drawing is enlarged to the column's 97 pixels: 16 + 97 = 113 across, and from (203
  // - 97) / 2 = 53 to 150 down. The rectangle names no fill, which in SVG means black.
  const Bounds logo = ink(label, 0, 113);
  EXPECT_EQ(logo.left, 16);
  EXPECT_EQ(logo.right, 113);
  EXPECT_EQ(logo.top, 53);
  EXPECT_EQ(logo.bottom, 150);
}

TEST(RenderTest, WritesAFreshlyNamedFileCreatingTheFolders) {
  TempDir dir;
  // Two levels that do not exist yet, so a renderer that created only the last folder would fail.
  const fs::path out = dir.path() / "data" / "labels";
  auto first = render_label("F24", AppSettings{}, out);
  // The same code and settings again: the name must not be derived from them, or the second label
  // would replace the first.
  auto second = render_label("F24", AppSettings{}, out);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_NE(*first, *second);
  // The form of a random (version 4) UUID in lower case: the third group begins with 4 and the
  // fourth with 8, 9, a or b.
  const std::regex name(
      "label-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png");
  for (const fs::path& p : {*first, *second}) {
    EXPECT_EQ(p.parent_path(), out);
    EXPECT_TRUE(std::regex_match(p.filename().string(), name)) << p;
    EXPECT_TRUE(fs::is_regular_file(p));
  }
}

// The order held here is code, logo, fonts, then the folder. Rows that break two of these, such as
// "logo before fonts", must report the earlier one.
TEST(RenderTest, FailuresInCheckOrderWriteNothing) {
  using Kind = LabelError::Kind;
  TempDir dir;
  const fs::path out = dir.path() / "labels";
  // The space is not a base64 character, so this payload fails before there are any bytes to
  // decode as an image.
  const std::string bad_logo = "data:image/png;base64,not base64";
  ::close(::creat((dir.path() / "blocker").c_str(), 0644));

  struct Case {
    const char* name;
    std::string code;
    std::optional<std::string> logo;
    bool fonts;
    fs::path folder;
    Kind kind;
    std::string display_start;
  };
  // The last two rows tell two writing failures apart. A folder below a plain file cannot be
  // created, which is FileSystem; /proc/self exists already but takes no new file, so the PNG
  // cannot be written, which is Image.
  const std::vector<Case> cases = {
      {"code before logo", "f24", bad_logo, true, out, Kind::InvalidCode,
       "label code must be one uppercase letter followed by digits"},
      {"code before fonts", "F", std::nullopt, false, out, Kind::InvalidCode,
       "label code must be one uppercase letter followed by digits"},
      {"broken base64", "F24", bad_logo, true, out, Kind::InvalidLogo,
       "logo data is missing or invalid"},
      {"logo before fonts", "F24", bad_logo, false, out, Kind::InvalidLogo,
       "logo data is missing or invalid"},
      {"empty logo", "F24", "", true, out, Kind::InvalidLogo, "logo data is missing or invalid"},
      {"svg labelled as png", "F24",
       "data:image/"
       "png,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%20width%3D%2210%22"
       "%20height%3D%2210%22%2F%3E",
       true, out, Kind::Image, "image error: "},
      {"huge png", "F24", testing::data_url("image/png", testing::png_claiming(30000, 30000)), true,
       out, Kind::Image, "image error: image of 30000 x 30000 pixels is too large"},
      {"no usable font", "F24", std::nullopt, false, out, Kind::FontUnavailable,
       "unable to load a system sans-serif font"},
      {"folder blocked by a file", "F24", std::nullopt, true, dir.path() / "blocker" / "labels",
       Kind::FileSystem, "file system error: Not a directory"},
      {"folder that takes no files", "F24", std::nullopt, true, "/proc/self", Kind::Image,
       "image error: "},
  };
  for (const Case& c : cases) {
    AppSettings settings;
    settings.logoData = c.logo;
    // Constructed only for rows without fonts and destroyed at the end of the pass, so that it
    // does not last into the next row.
    std::optional<ScopedFontConfig> no_fonts;
    if (!c.fonts) no_fonts.emplace(std::vector<std::string>{}, false);
    auto result = render_label(c.code, settings, c.folder);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().display();
    EXPECT_TRUE(result.error().display().starts_with(c.display_start))
        << c.name << ": " << result.error().display();
  }
  // A folder that was not created and one that was left empty both pass. is_empty runs only when
  // the folder exists, since it throws for a missing path.
  EXPECT_FALSE(fs::exists(out) && !fs::is_empty(out));
}

class TextFitTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may use
  // font_ without checking it.
  void SetUp() override {
    auto file = system_font();
    ASSERT_TRUE(file.has_value());
    font_ = LabelFont::load(std::move(*file));
    ASSERT_TRUE(font_.has_value());
  }
  std::optional<LabelFont> font_;
};

TEST_F(TextFitTest, SizeStepsDownByTwoUntilEveryGlyphFits) {
  const TextBox box{113, 16, 277, 171};  // 2 x 1 in at 203 dpi with a logo
  // 0.82 of the box height is 140.22, the size the fit starts from.
  const float first = 0.82f * 171.0f;

  const CodeLayout short_code = font_->fit("F24", box, first, 406);
  EXPECT_TRUE(short_code.fits);
  EXPECT_EQ(short_code.size, first);

  const CodeLayout longer = font_->fit("Z0000000", box, first, 406);
  EXPECT_TRUE(longer.fits);
  EXPECT_LT(longer.size, first);
  // Stepping down by the same float subtractions repeats the rounding of the fit, so the sizes can
  // be compared for exact equality; first - 2 * n could differ in the last bit.
  float expected = first;
  while (expected > longer.size) expected -= 2.0f;
  EXPECT_EQ(longer.size, expected) << "sizes go S0, S0-2, S0-4, ...";
  // One step larger must not fit, otherwise the fit would have gone past a usable size.
  EXPECT_FALSE(font_->layout("Z0000000", box, longer.size + 2.0f, 406).fits);
  for (const PlacedGlyph& g : longer.glyphs) {
    EXPECT_GE(g.x, box.x);
    EXPECT_LE(g.x + g.width, box.x + box.width);
    EXPECT_GE(g.y, box.y);
    EXPECT_LE(g.y + g.height, box.y + box.height);
  }
}

TEST_F(TextFitTest, LongCodeStopsAtTheFirstSizeNotAboveTen) {
  const TextBox box{16, 16, 288, 80};  // the P21 label without a logo
  const std::string code = "Z" + std::string(60, '8');
  const float first = 0.82f * 80.0f;
  // 0.82 * 80 is 65.6. After 27 steps the size is 11.6 and after the 28th 9.6, the first not above
  // 10, where the fit stops although the code is still too wide.
  float expected = first;
  while (expected > 10.0f) expected -= 2.0f;
  const CodeLayout layout = font_->fit(code, box, first, 320);
  EXPECT_FALSE(layout.fits);
  EXPECT_EQ(layout.size, expected);
  EXPECT_GT(expected, 8.0f);

  AppSettings settings;
  settings.paperWidthIn = 1.5748031f;
  settings.paperHeightIn = 0.55118114f;
  // A code that does not fit is no error: the label is still written at its normal size, with ink
  // on it.
  const GrayImage label = render(code, settings);
  EXPECT_EQ(label.width, 320u);
  EXPECT_EQ(label.height, 112u);
  EXPECT_FALSE(ink(label, 0, 320).empty());
}

// The fit stops a failing size at its first misfit and leaves out glyphs beside the canvas;
// what it draws is still exactly what laying out every glyph at every size draws.
TEST_F(TextFitTest, BoundedFitDrawsExactlyWhatTheFullLayoutDraws) {
  struct Frame {
    const char* name;
    TextBox box;
    std::uint32_t width, height;
  };
  const Frame frames[] = {
      {"2 x 1 in, 203 dpi, with a logo", {113, 16, 277, 171}, 406, 203},
      {"40 x 14 mm, no logo", {16, 16, 288, 80}, 320, 112},
      {"2 x 1 in, 300 dpi", {24, 24, 552, 252}, 600, 300},
  };
  // The lengths run from a code that fits the first box at once to one of 401 characters, so both
  // ends of the stepping are reached.
  for (const std::string& code :
       {std::string("F24"), std::string("Z0000000"), "A" + std::string(25, '4'),
        "B" + std::string(120, '9'), "C" + std::string(400, '1')}) {
    for (const Frame& f : frames) {
      SCOPED_TRACE(f.name + std::string(", ") + std::to_string(code.size()) + " characters");
      const float first = 0.82f * static_cast<float>(f.box.height);
      // Every glyph at every size, none left out, as the fit rule reads.
      CodeLayout full;
      // The last size is laid out before the loop can end, so full holds the layout of that size
      // whether it fits or not.
      for (float size = first;; size -= 2.0f) {
        // The largest possible canvas width keeps layout() from treating any glyph as lying beside
        // the canvas.
        full = font_->layout(code, f.box, size, std::numeric_limits<std::int64_t>::max());
        if (full.fits || !(size > 10.0f)) break;
      }
      const CodeLayout bounded = font_->fit(code, f.box, first, f.width);
      EXPECT_EQ(bounded.size, full.size);
      EXPECT_EQ(bounded.fits, full.fits);
      // Fewer glyphs are allowed; the comparison of pixels below is what shows that the ones left
      // out would not have been visible.
      EXPECT_LE(bounded.glyphs.size(), full.glyphs.size());
      GrayImage expected = GrayImage::filled(f.width, f.height, 255);
      GrayImage drawn = GrayImage::filled(f.width, f.height, 255);
      draw_glyphs(expected, full);
      draw_glyphs(drawn, bounded);
      EXPECT_EQ(drawn.pixels, expected.pixels);
    }
  }
}

// A valid automatic code has no digit limit; one of a third of a million digits is drawn as
// far as the label shows it, at the cost of what the label shows.
TEST(RenderTest, CodeOfHundredsOfThousandsOfDigits) {
  const std::string code = "F" + std::string(349'319, '7');
  for (const auto& [width_in, height_in, dpi] :
       {std::tuple{2.0f, 1.0f, 203u}, std::tuple{4.0f, 2.0f, 300u}}) {
    AppSettings settings;
    settings.paperWidthIn = width_in;
    settings.paperHeightIn = height_in;
    settings.dpi = dpi;
    const GrayImage label = render(code, settings);
    // 2 * 203 and 4 * 300 are whole numbers, so the cast loses nothing.
    ASSERT_EQ(label.width, static_cast<std::uint32_t>(width_in * static_cast<float>(dpi)));
    const Bounds text = ink(label, 0, label.width);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.left, 0);  // the line runs off both edges
    EXPECT_EQ(text.right, label.width);
  }
}

// The canvas starts at 100 and not at white, which tells an untouched pixel from one written as
// 255. It also shows that coverage replaces the old value: 10 gives 255 - 10 = 245 whatever was
// there, with no blending.
TEST(DrawGlyphsTest, CoverageReplacesPixelsAndClipsAtTheEdges) {
  GrayImage canvas = GrayImage::filled(4, 3, 100);
  CodeLayout layout;
  // A 3 x 2 glyph hanging over the left edge, and one wholly outside.
  layout.glyphs.push_back({-1, 1, 3, 2, {255, 10, 0, 200, 1, 255}});
  // Must be dropped as a whole; the canvas holds just 12 bytes, and this glyph's place lies beyond
  // them.
  layout.glyphs.push_back({10, 10, 1, 1, {255}});
  draw_glyphs(canvas, layout);
  const std::vector<std::uint8_t> expected = {
      100, 100, 100, 100,  //
      245, 100, 100, 100,  // coverage 10 -> 245; coverage 0 leaves 100, not white
      254, 0,   100, 100,  // 1 -> 254, 255 -> 0
  };
  EXPECT_EQ(canvas.pixels, expected);
}

}  // namespace
}  // namespace pellora::label
