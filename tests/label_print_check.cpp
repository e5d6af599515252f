/*
 * Prints labels through a CUPS queue and holds what the driver sent its printer against the label
 * PNG, dot by dot. print_table and print_through_program give one PrintCase for each label they
 * printed; the test finds the matching job by its file name, decodes it and hands both to check or
 * expect_verdict. Those map PNG pixels to page dots through a Placement, then compare boxes of ink
 * and single dots. SetUp has to run first, since render and pages_of write into the folder it
 * makes. The pages and figures gathered on the way serve a person looking into a failure.
 */
#include "label_print_check.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "db/store.hpp"
#include "host_process.hpp"
#include "label/gray_image.hpp"
#include "label/label.hpp"
#include "printer/printer.hpp"

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using protocol::AppSettings;
using test_support::DotPage;
using test_support::DotPages;

// A half-open box of dots: right and bottom lie one past the last dot, so their difference from
// left and top is the size in dots. The starting values are inverted so that the first add sets
// all four sides.
struct Box {
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  void add(std::int64_t x, std::int64_t y) {
    left = std::min(left, x), top = std::min(top, y);
    right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
  }
  // Holds until the first add. The sides of an empty box are extreme values, so test this before
  // doing arithmetic on them.
  bool empty() const { return right == INT64_MIN; }
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  if (b.empty()) return out << "(nothing)";
  return out << "x " << b.left << ".." << b.right << ", y " << b.top << ".." << b.bottom;
}

// How the label PNG's pixels land in dots on a page: the driver prints the PNG at the
// resolution it states, at `dpi`.
struct Placement {
  double scale = 1;
  // Zero puts the label at the page's top left corner; check moves them once it knows where the
  // label belongs.
  double left = 0, top = 0;
  std::uint32_t dpi = 0;
};

// Needs a PNG that states its resolution: the optional is read without a test here.
Placement placement(const Driver& driver, const PrintCase& c) {
  Placement p;
  // A printer with a resolution of its own prints every label at that one, whatever the label was
  // rendered for: a 203 dpi label on a 300 dpi printer gets the scale 300 / 203, about 1.48.
  p.dpi = driver.printer_dpi != 0 ? driver.printer_dpi : c.dpi;
  // PNG states pixels per metre, and the cast drops the fraction: 7993 gives 203.02 and so 203,
  // while 7992 would give 202.99 and so 202.
  const auto ppi = static_cast<std::uint32_t>(c.png.resolution->x * 0.0254);
  p.scale = static_cast<double>(p.dpi) / ppi;
  return p;
}

// The label's box of dark pixels and of all non-white ones, in dots.
void label_boxes(const PrintCase& c, const Placement& p, Box& dark, Box& inked) {
  for (std::uint32_t y = 0; y < c.png.height; ++y) {
    for (std::uint32_t x = 0; x < c.png.width; ++x) {
      const std::uint8_t v = c.png.pixels[std::size_t{y} * c.png.width + x];
      // A pixel counts for the one dot its top left corner falls in, even when it is scaled over
      // more: at scale 1.5, pixel 3 lands on dot 4. The comparisons in check allow two dots of
      // slack for this.
      const auto dx = static_cast<std::int64_t>(std::floor(p.left + x * p.scale));
      const auto dy = static_cast<std::int64_t>(std::floor(p.top + y * p.scale));
      // Every dark pixel is an inked one too, so the dark box lies within the inked box.
      if (v < 128) dark.add(dx, dy);
      if (v < 255) inked.add(dx, dy);
    }
  }
}

Box printed_box(const DotPage& page) {
  Box printed;
  for (std::uint32_t y = 0; y < page.height; ++y) {
    for (std::uint32_t x = 0; x < page.width; ++x) {
      if (page.dark(x, y)) printed.add(x, y);
    }
  }
  return printed;
}

}  // namespace

// Makes a case name usable as a file name. A run of other characters becomes one dash, none is put
// at the start, and one may remain at the end: "2 x 1 in, 50 %" gives "2-x-1-in-50-".
std::string slug(std::string_view text) {
  std::string out;
  for (char c : text) {
    // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  return out;
}

// Lets names be compared when their punctuation may have changed on the way to the printer: the
// driverless test passes both the label's file name and the received document's name through it.
std::string alnum(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

void LabelPrintTest::SetUp() {
  // The listing and the default must be the scheduler's alone, and no Bluetooth bus.
  ::setenv("HOME", home_.path().c_str(), 1);
  ::unsetenv("LPDEST");
  ::unsetenv("PRINTER");
  // With PELLORA_DRIVER_PAGES set, pages go straight to that folder and print_figures writes its
  // lines. Without it they lie under the test's work folder, and TearDown copies them out if the
  // test failed.
  if (const char* keep = std::getenv("PELLORA_DRIVER_PAGES")) {
    pages_dir_ = keep;
    keep_pages_ = true;
  } else {
    pages_dir_ = work_.path() / "pages";
  }
  fs::create_directories(pages_dir_);
}

void LabelPrintTest::TearDown() {
  if (HasFailure() && !keep_pages_) {
    platform::TempDir kept("pellora-driver-pages");
    if (!kept.path().empty()) {
      // The error_code overload keeps a failed copy from throwing during teardown.
      std::error_code ignored;
      fs::copy(pages_dir_, kept.path(), fs::copy_options::recursive, ignored);
      std::cerr << "decoded pages and label PNGs of this test: " << kept.release().string() << "\n";
    }
  }
}

// The same settings go to the renderer and to the print call, so the paper and resolution drawn
// are the ones asked of the queue. Fields not set here keep their defaults.
AppSettings LabelPrintTest::settings_for(const LabelSize& size, const Calibration& calibration,
                                         const std::string& queue) {
  AppSettings settings;
  settings.printerName = queue;
  settings.paperWidthIn = size.paper.width_in;
  settings.paperHeightIn = size.paper.height_in;
  settings.dpi = size.dpi;
  settings.scalePercent = calibration.scale_percent;
  settings.offsetXMm = calibration.offset_x_mm;
  settings.offsetYMm = calibration.offset_y_mm;
  return settings;
}

// Draws the label with the fixed code F24 and reads the PNG back as the reference for the
// comparison. The page size to expect comes from the size table: the media's own dots for a driver
// with own_media, else the label's.
std::optional<PrintCase> LabelPrintTest::render(const Driver& driver, const std::string& name,
                                                const LabelSize& size,
                                                const AppSettings& settings) {
  auto path = label::render_label("F24", settings, work_.path() / "labels");
  EXPECT_TRUE(path) << name << ": " << path.error().display();
  // The ASSERT macros need a void function, so the helpers that return a value record the failure
  // with EXPECT and then leave by hand.
  if (!path) return std::nullopt;
  PrintCase c{name,
              size.dpi,
              driver.own_media ? size.media_across : size.across,
              driver.own_media ? size.media_down : size.down,
              label::testing::read_png_file(path->string()),
              path->filename().string(),
              {size.paper.width_in, size.paper.height_in, size.dpi}};
  std::error_code ignored;
  fs::copy_file(*path, pages_dir_ / (slug(name) + "-label.png"),
                fs::copy_options::overwrite_existing, ignored);
  return c;
}

std::vector<PrintCase> LabelPrintTest::print_table(
    const Driver& driver, const std::function<std::string(std::uint32_t)>& queue,
    std::span<const Calibration> calibrations) {
  std::vector<PrintCase> cases;
  for (const LabelSize& size : kLabelSizes) {
    for (const Calibration& calibration : calibrations) {
      const std::string name = fmt::format("{} {} at {} dpi, {}", driver.name, size.paper.name,
                                           size.dpi, calibration.name);
      const AppSettings settings = settings_for(size, calibration, queue(size.dpi));
      auto c = render(driver, name, size, settings);
      if (!c) continue;
      auto reference = printer::submit(work_.path() / "labels" / c->file_name, settings);
      EXPECT_TRUE(reference) << name << ": " << reference.error().display();
      // Only labels that were accepted for printing are returned, because the callers compare the
      // number of cases with the number of jobs.
      if (reference) cases.push_back(std::move(*c));
    }
  }
  return cases;
}

// Prints one label the way the browser would: settings saved in a fresh home, then one framed
// message to the host process. The case returned is rendered again here, so its file name is this
// process's own; the callers replace it with the name the job arrived under.
std::optional<PrintCase> LabelPrintTest::print_through_program(
    const Driver& driver, const std::function<std::string(std::uint32_t)>& queue,
    const std::string& cups_server) {
  // The driverless test looks for this label as job 1 of the 203 dpi printer, so the first entry
  // of the table has to be a 203 dpi size.
  const LabelSize& size = kLabelSizes[0];
  const std::string name =
      fmt::format("{} {} at {} dpi, through the program", driver.name, size.paper.name, size.dpi);
  const AppSettings settings = settings_for(size, kCalibrations[0], queue(size.dpi));
  platform::TempDir home("pellora-driver-home");
  {
    // The inner scope ends the database object before the host starts and reads the same home.
    auto db = db::Database::open_in(home.path() / ".local/share/pellora");
    EXPECT_TRUE(db && db->save_settings(settings));
  }
  HostOptions options;
  options.args = {"chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/"};
  options.env = host_environment(home.path());
  options.env["CUPS_SERVER"] = cups_server;
  // The code must stay the one render draws, F24, or the printed label would be compared with
  // another label's PNG.
  const nlohmann::json job = {{"jobId", "S1:F24"},
                              {"showId", "S1"},
                              {"listingId", "L1"},
                              {"groupPrefix", "F"},
                              {"sequence", "24"},
                              {"code", "F24"},
                              {"detectedAt", "2025-03-01T18:04:05.000Z"}};
  options.input =
      frame(nlohmann::json{{"type", "print_random_label"}, {"version", 1}, {"job", job}}.dump());
  const HostResult result = run_host(options);
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  const auto replies = split_frames(result.output);
  EXPECT_EQ(replies.size(), 1u);
  if (replies.empty()) return std::nullopt;
  const auto reply = nlohmann::json::parse(replies[0]);
  EXPECT_EQ(reply["status"], "submitted") << replies[0];
  if (reply["status"] != "submitted") return std::nullopt;
  return render(driver, name, size, settings);
}

// Returns nothing only when decoding failed; a job without pages comes back as an empty list,
// which the callers reject by their page count. Each page that has dots is also kept as a PNG.
std::optional<DotPages> LabelPrintTest::pages_of(
    const PrintCase& c, const std::expected<DotPages, std::string>& decoded) {
  EXPECT_TRUE(decoded) << c.name << ": the driver's output does not decode: " << decoded.error();
  if (!decoded) return std::nullopt;
  const DotPages& pages = *decoded;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const DotPage& page = pages[i];
    // A page of blank rows only has no width to draw (a P-touch sent a 4 in label so).
    if (page.width == 0 || page.height == 0) continue;
    const auto written =
        label::write_gray_png(pages_dir_ / fmt::format("{}-page{}-{}x{}.png", slug(c.name), i + 1,
                                                       page.width, page.height),
                              page.picture());
    EXPECT_TRUE(written) << written.error();
  }
  figures_.push_back(fmt::format(
      "{}: {} page(s){}{}", c.name, pages.size(),
      pages.empty() ? std::string()
                    : fmt::format(", the first {} x {} dots", pages[0].width, pages[0].height),
      pages.empty() || pages[0].roll_mm == 0 ? std::string()
                                             : fmt::format(" for a {} mm roll", pages[0].roll_mm)));
  return pages;
}

void LabelPrintTest::check(const Driver& driver, const PrintCase& c,
                           const std::expected<DotPages, std::string>& decoded) {
  SCOPED_TRACE(c.name);
  const auto pages = pages_of(c, decoded);
  if (!pages) return;
  ASSERT_EQ(pages->size(), 1u) << "one label must print as one label";
  const DotPage& page = (*pages)[0];
  ASSERT_TRUE(c.png.resolution.has_value());
  Placement p = placement(driver, c);
  // The small addend keeps a product that should be whole from being floored one too low: 406
  // pixels at 300 / 203 are 600 dots, but may compute as 599.9999999.
  const auto label_across = static_cast<std::uint32_t>(std::floor(c.png.width * p.scale + 1e-9));
  const auto label_down = static_cast<std::uint32_t>(std::floor(c.png.height * p.scale + 1e-9));

  const Box printed = printed_box(page);
  ASSERT_FALSE(printed.empty()) << "nothing printed";
  if (driver.placed_on_head) {
    // Wherever the driver put it across the head: the label's own box says where.
    EXPECT_GE(page.height, label_down);
    EXPECT_LE(page.height, label_down + 2);
    Box dark, inked;
    // Called with the label still at 0, 0, so the difference to the printed box is the offset:
    // dark ink from dot 40 printed from dot 112 gives left = 72. The left and top edges then agree
    // by construction; the right and bottom edges and the dots still test the print.
    label_boxes(c, p, dark, inked);
    ASSERT_FALSE(dark.empty());
    p.left = static_cast<double>(printed.left - dark.left);
    p.top = static_cast<double>(printed.top - dark.top);
  } else {
    std::uint32_t across =
        driver.printer_dpi != 0 && driver.printer_dpi != c.dpi ? label_across : c.across;
    std::uint32_t down =
        driver.printer_dpi != 0 && driver.printer_dpi != c.dpi ? label_down : c.down;
    // Rows sent in whole bytes are padded to a multiple of 8 dots: 406 across becomes 408.
    const std::uint32_t whole_across = driver.whole_bytes_across ? (across + 7) / 8 * 8 : across;
    if (driver.printer_dpi != 0) {
      // The page is of the paper's size as CUPS gave it (whole points, a little larger than the
      // 40 x 14 mm label at 203 dpi), the label centred on it.
      EXPECT_NEAR(page.width, whole_across,
                  whole_across * 0.02 + (driver.whole_bytes_across ? 8 : 2));
      if (driver.states_length) {
        EXPECT_NEAR(page.height, down, down * 0.02 + 2);
      }
      // Centring uses the page as received, which may differ a little from the expected size. A
      // width padded to whole bytes is left out, since up to 7 dots of padding would shift the
      // centre.
      if (!driver.whole_bytes_across) across = page.width;
      down = page.height;
    } else {
      EXPECT_EQ(page.width, whole_across);
      if (driver.states_length) {
        EXPECT_EQ(page.height, down);
      } else {
        // Without a stated length the page may end before the label does, so only the upper limit
        // is tested.
        EXPECT_LE(page.height, down);
      }
      // Zero means the decoded page names no resolution.
      if (page.dpi != 0) {
        EXPECT_EQ(page.dpi, c.dpi);
      }
    }
    // Centred on a page larger than itself (the printer's own 40 x 14 mm media).
    p.left = (static_cast<double>(across) - std::floor(c.png.width * p.scale)) / 2;
    p.top = (static_cast<double>(down) - std::floor(c.png.height * p.scale)) / 2;
  }
  // Outside the PNG everything is white, so a dark dot well beyond the label's edge counts as
  // stray.
  const auto pixel = [&](std::int64_t x, std::int64_t y) -> std::uint8_t {
    if (x < 0 || y < 0 || x >= c.png.width || y >= c.png.height) return 255;
    return c.png.pixels[static_cast<std::size_t>(y) * c.png.width + static_cast<std::size_t>(x)];
  };
  const auto dot = [&](std::int64_t x, std::int64_t y) {
    return x >= 0 && y >= 0 && x < page.width && y < page.height &&
           page.dark(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  };

  // The code's box, within two dots: the driver resamples and dithers, so grey edges print
  // as some dots or none. The printed box holds the box of the label's dark pixels and lies
  // within the box of all its non-white ones.
  Box dark, inked;
  // Taken after p.left and p.top are final, so these boxes are in the page's own dots.
  label_boxes(c, p, dark, inked);
  ASSERT_FALSE(dark.empty());
  // min and max are needed because the inked box is the outer one: its left is the smaller value,
  // its right the larger. Dark from 40 and inked from 38 accept a printed left of 36 to 42.
  const auto within = [](std::int64_t value, std::int64_t a, std::int64_t b) {
    return value >= std::min(a, b) - 2 && value <= std::max(a, b) + 2;
  };
  EXPECT_TRUE(within(printed.left, dark.left, inked.left) &&
              within(printed.right, dark.right, inked.right) &&
              within(printed.top, dark.top, inked.top) &&
              within(printed.bottom, dark.bottom, inked.bottom))
      << "printed " << printed << "; the label's dark pixels " << dark << ", its ink " << inked;

  // Dot by dot: no dark dot where the label is white within two dots, and no solid pixel of
  // the label without a dark dot within two dots.
  std::size_t stray = 0, missing = 0;
  for (std::uint32_t y = 0; y < page.height; ++y) {
    for (std::uint32_t x = 0; x < page.width; ++x) {
      if (!page.dark(x, y)) continue;
      bool near_ink = false;
      // Maps the dot back to the pixels within two dots of it; the far end adds 3 because the dot
      // itself is one wide. At scale 1.5 and top 0, dot 10 searches pixel rows 5 to 9.
      for (auto py = static_cast<std::int64_t>(std::floor((y - p.top - 2.0) / p.scale));
           !near_ink && py <= static_cast<std::int64_t>(std::ceil((y - p.top + 3.0) / p.scale));
           ++py) {
        for (auto px = static_cast<std::int64_t>(std::floor((x - p.left - 2.0) / p.scale));
             !near_ink && px <= static_cast<std::int64_t>(std::ceil((x - p.left + 3.0) / p.scale));
             ++px) {
          near_ink = pixel(px, py) < 255;
        }
      }
      if (!near_ink) ++stray;
    }
  }
  for (std::uint32_t y = 0; y < c.png.height; ++y) {
    for (std::uint32_t x = 0; x < c.png.width; ++x) {
      // Only nearly black pixels must print. Greys from 64 to 254 may print or not, as dithering
      // decides, but still count as ink for the stray dots above.
      if (pixel(x, y) >= 64) continue;
      const auto dx = static_cast<std::int64_t>(std::floor(p.left + x * p.scale));
      const auto dy = static_cast<std::int64_t>(std::floor(p.top + y * p.scale));
      bool covered = false;
      for (std::int64_t ty = dy - 2; !covered && ty <= dy + 2; ++ty) {
        for (std::int64_t tx = dx - 2; !covered && tx <= dx + 2; ++tx) covered = dot(tx, ty);
      }
      if (!covered) ++missing;
    }
  }
  EXPECT_EQ(stray, 0u) << "dark dots where the label is white";
  EXPECT_EQ(missing, 0u) << "dark label pixels that did not print";
}

// The outer optional is empty when nothing reached the printer; the inner value is the decoder's
// result or its error. A whole label gets the full check, a refused one must not have arrived, and
// a cut or shrunk one is measured by size alone, since its dots cannot match the PNG.
void LabelPrintTest::expect_verdict(
    const Driver& driver, const PrintCase& c,
    const std::optional<std::expected<DotPages, std::string>>& decoded,
    const protocol::FitVerdict& verdict) {
  SCOPED_TRACE(fmt::format("{}: the fit check said {} ({} %): {}", c.name, verdict.verdict,
                           verdict.percent, verdict.detail));
  figures_.push_back(
      fmt::format("{}: fit check {} {} %", c.name, verdict.verdict, verdict.percent));
  if (verdict.verdict == "whole") {
    ASSERT_TRUE(decoded) << "nothing reached the printer";
    check(driver, c, *decoded);
    return;
  }
  if (verdict.verdict == "refused") {
    EXPECT_FALSE(decoded) << "the printer printed a label the fit check said it refuses";
    return;
  }
  ASSERT_TRUE(decoded) << "nothing reached the printer";
  const auto pages = pages_of(c, *decoded);
  if (!pages) return;
  ASSERT_EQ(pages->size(), 1u) << "one label must print as one label, even when it cannot be whole";
  const DotPage& page = (*pages)[0];
  const Placement p = placement(driver, c);
  const double label_across = c.png.width * p.scale;
  const Box printed = printed_box(page);
  if (verdict.verdict == "cut") {
    // The label is wider than what the printer prints across, and that is no wider than the
    // head the verdict names (a P-touch prints 18 mm of its widest, 24 mm tape).
    const double label_mm = static_cast<double>(c.paper.paperWidthIn) * 25.4;
    // What is left of the label's width after the part the verdict says is lost, in dots: a 25.4
    // mm label with 7.4 mm off leaves 18 mm, about 128 dots at 180 dpi. The test below allows 3 %
    // more.
    const double head_dots = (label_mm - static_cast<double>(verdict.offRightMm)) / 25.4 * p.dpi;
    EXPECT_LT(page.width, label_across);
    EXPECT_LE(page.width, head_dots * 1.03);
  } else if (verdict.verdict == "shrunk") {
    Box dark, inked;
    label_boxes(c, p, dark, inked);
    ASSERT_FALSE(printed.empty()) << "nothing printed";
    // Compares heights only, so where the label sits on the page does not matter: 100 printed dots
    // for 200 expected are 50 %, and verdicts from 46 to 54 pass.
    const double ratio = static_cast<double>(printed.bottom - printed.top) /
                         static_cast<double>(dark.bottom - dark.top);
    EXPECT_NEAR(ratio * 100, verdict.percent, 4) << "printed " << printed << ", the label " << dark;
  } else {
    // A verdict not handled above fails the test instead of passing unexamined.
    ADD_FAILURE() << "no check for this verdict";
  }
}

void LabelPrintTest::print_figures() const {
  if (keep_pages_) {
    for (const std::string& line : figures_) std::cout << line << "\n";
  }
}

}  // namespace pellora::test
