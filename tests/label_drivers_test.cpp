// Labels printed through real CUPS label drivers, read back from what each driver sends to its
// printer: every label must come out as one label of its paper's size, with the code where the
// label PNG has it. A seller's Zebra or DYMO queue, or a driverless label printer, is set up this
// way; raw capture queues alone cannot show a label tiled over four.
//
// Each driver's test starts one scheduler with a queue at 203 and one at 300 dpi and prints the
// whole table through them: the paper sizes, with scale and offsets at their limits, through the
// printer module's submit (the real lp arguments) and once through the program itself.
//
// Decoded pages are written as PNG files (with the label PNG beside them) into a folder that is
// kept and named when a test fails; PELLORA_DRIVER_PAGES=FOLDER keeps them for every case.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "cups_fixture.hpp"
#include "db/store.hpp"
#include "driverless_printer.hpp"
#include "host_process.hpp"
#include "label/gray_image.hpp"
#include "label/label.hpp"
#include "label/test_images.hpp"
#include "platform/temp_dir.hpp"
#include "printed_pages.hpp"
#include "printer/printer.hpp"

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using protocol::AppSettings;
using test_support::CupsServer;
using test_support::DotPage;
using test_support::DotPages;

struct Paper {
  const char* name;
  float width_in;
  float height_in;
};
constexpr Paper k2x1{"2x1 in", 2.0f, 1.0f};
constexpr Paper k3x2{"3x2 in", 3.0f, 2.0f};
constexpr Paper k4x2{"4x2 in", 4.0f, 2.0f};
constexpr Paper k40x14{"40x14 mm", 1.5748031f, 0.55118114f};

// What a driver at `dpi` prints for a label of `paper`, in dots across and down. For the inch
// sizes that is round(inches x dpi). CUPS makes a custom page of 113 x 39 whole points of
// 40 x 14 mm, which the label's 320 x 112 pixels (472 x 165 at 300 dpi) fit at 207 ppi (305):
// a driver taking custom sizes prints a page of the label's size at that resolution, a little
// inside the paper. A printer that offers 40 x 14 mm media of its own gets a page of the whole
// label, with the label centred on it.
struct LabelSize {
  Paper paper;
  std::uint32_t dpi;
  std::uint32_t across, down;              // a custom page
  std::uint32_t media_across, media_down;  // the printer's own media of that size
};
constexpr LabelSize kLabelSizes[] = {
    {k2x1, 203, 406, 203, 406, 203},   {k2x1, 300, 600, 300, 600, 300},
    {k3x2, 203, 609, 406, 609, 406},   {k3x2, 300, 900, 600, 900, 600},
    {k4x2, 203, 812, 406, 812, 406},   {k4x2, 300, 1200, 600, 1200, 600},
    {k40x14, 203, 313, 109, 319, 111}, {k40x14, 300, 464, 162, 472, 165},
};

struct Calibration {
  const char* name;
  float scale_percent;
  float offset_x_mm;
  float offset_y_mm;
};
// Both scale limits, each with the offsets at their limits in opposite directions.
constexpr Calibration kCalibrations[] = {
    {"as set up", 100.0f, 0.0f, 0.0f},
    {"105 %, 3 mm right and up", 105.0f, 3.0f, -3.0f},
    {"95 %, 3 mm left and down", 95.0f, -3.0f, 3.0f},
};

struct Driver {
  const char* name;  // queue names are this, "_" and the dpi
  std::function<std::expected<DotPages, std::string>(std::string_view)> decode;
  bool whole_bytes_across;  // the stream states its width in bytes, not dots
  bool states_length;       // false: the printer measures its labels (EPL2)
  bool own_media;           // the printer offers the label sizes as media of its own
};

// One label sent to a queue, and what it should come out as.
struct PrintCase {
  std::string name;
  std::uint32_t dpi = 0;
  std::uint32_t across = 0, down = 0;
  label::testing::PngFile png;
  std::string file_name;  // "label-<uuid>.png", the job's name
};

std::string slug(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  return out;
}

// Letters and digits only, to find a job's name again in a spool file's name.
std::string alnum(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

struct Box {
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  void add(std::int64_t x, std::int64_t y) {
    left = std::min(left, x), top = std::min(top, y);
    right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
  }
  bool empty() const { return right == INT64_MIN; }
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  if (b.empty()) return out << "(nothing)";
  return out << "x " << b.left << ".." << b.right << ", y " << b.top << ".." << b.bottom;
}

class LabelDriversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listing and the default must be the scheduler's alone, and no Bluetooth bus.
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
    if (const char* keep = std::getenv("PELLORA_DRIVER_PAGES")) {
      pages_dir_ = keep;
      keep_pages_ = true;
    } else {
      pages_dir_ = work_.path() / "pages";
    }
    fs::create_directories(pages_dir_);
  }

  void TearDown() override {
    if (HasFailure() && !keep_pages_) {
      platform::TempDir kept("pellora-driver-pages");
      if (!kept.path().empty()) {
        std::error_code ignored;
        fs::copy(pages_dir_, kept.path(), fs::copy_options::recursive, ignored);
        std::cerr << "decoded pages and label PNGs of this test: " << kept.release().string()
                  << "\n";
      }
    }
  }

  static AppSettings settings_for(const LabelSize& size, const Calibration& calibration,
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

  // Renders a label as the program does and keeps its PNG for the comparison.
  std::optional<PrintCase> render(const Driver& driver, const std::string& name,
                                  const LabelSize& size, const AppSettings& settings) {
    auto path = label::render_label("F24", settings, work_.path() / "labels");
    EXPECT_TRUE(path) << name << ": " << path.error().display();
    if (!path) return std::nullopt;
    PrintCase c{name,
                size.dpi,
                driver.own_media ? size.media_across : size.across,
                driver.own_media ? size.media_down : size.down,
                label::testing::read_png_file(path->string()),
                path->filename().string()};
    std::error_code ignored;
    fs::copy_file(*path, pages_dir_ / (slug(name) + "-label.png"),
                  fs::copy_options::overwrite_existing, ignored);
    return c;
  }

  // The whole table, submitted with the real lp arguments to queue(dpi).
  std::vector<PrintCase> print_table(const Driver& driver,
                                     const std::function<std::string(std::uint32_t)>& queue) {
    std::vector<PrintCase> cases;
    for (const LabelSize& size : kLabelSizes) {
      for (const Calibration& calibration : kCalibrations) {
        const std::string name = fmt::format("{} {} at {} dpi, {}", driver.name, size.paper.name,
                                             size.dpi, calibration.name);
        const AppSettings settings = settings_for(size, calibration, queue(size.dpi));
        auto c = render(driver, name, size, settings);
        if (!c) continue;
        auto reference = printer::submit(work_.path() / "labels" / c->file_name, settings);
        EXPECT_TRUE(reference) << name << ": " << reference.error().display();
        if (reference) cases.push_back(std::move(*c));
      }
    }
    return cases;
  }

  // One print_random_label through the program, to queue(203) with 2 x 1 in labels. The label
  // is rendered here as well, to know what it should look like; the job's name is unknown until
  // it arrives.
  std::optional<PrintCase> print_through_program(
      const Driver& driver, const std::function<std::string(std::uint32_t)>& queue,
      const std::string& cups_server) {
    const LabelSize& size = kLabelSizes[0];
    const std::string name =
        fmt::format("{} {} at {} dpi, through the program", driver.name, size.paper.name, size.dpi);
    const AppSettings settings = settings_for(size, kCalibrations[0], queue(size.dpi));
    platform::TempDir home("pellora-driver-home");
    {
      auto db = db::Database::open_in(home.path() / ".local/share/pellora");
      EXPECT_TRUE(db && db->save_settings(settings));
    }
    HostOptions options;
    options.args = {"chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/"};
    options.env = host_environment(home.path());
    options.env["CUPS_SERVER"] = cups_server;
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

  // Checks one label's pages and writes them out as pictures.
  void check(const Driver& driver, const PrintCase& c,
             const std::expected<DotPages, std::string>& decoded) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(decoded) << "the driver's output does not decode: " << decoded.error();
    const DotPages& pages = *decoded;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const DotPage& page = pages[i];
      const auto written =
          label::write_gray_png(pages_dir_ / fmt::format("{}-page{}-{}x{}.png", slug(c.name), i + 1,
                                                         page.width, page.height),
                                page.picture());
      EXPECT_TRUE(written) << written.error();
    }
    figures_.push_back(fmt::format(
        "{}: {} page(s){}", c.name, pages.size(),
        pages.empty() ? std::string()
                      : fmt::format(", the first {} x {} dots", pages[0].width, pages[0].height)));
    ASSERT_EQ(pages.size(), 1u) << "one label must print as one label";
    const DotPage& page = pages[0];

    const std::uint32_t across = driver.whole_bytes_across ? (c.across + 7) / 8 * 8 : c.across;
    EXPECT_EQ(page.width, across);
    if (driver.states_length) {
      EXPECT_EQ(page.height, c.down);
    } else {
      EXPECT_LE(page.height, c.down);
    }
    if (page.dpi != 0) {
      EXPECT_EQ(page.dpi, c.dpi);
    }

    // Where the label PNG's pixels land in dots: the driver prints it at the resolution the
    // PNG states.
    ASSERT_TRUE(c.png.resolution.has_value());
    const auto ppi = static_cast<std::uint32_t>(c.png.resolution->x * 0.0254);
    const double scale = static_cast<double>(c.dpi) / ppi;
    // Centred on a page larger than itself (the printer's own 40 x 14 mm media).
    const double left = (c.across - std::floor(c.png.width * scale)) / 2;
    const double top = (c.down - std::floor(c.png.height * scale)) / 2;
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
    Box printed, dark, inked;
    for (std::uint32_t y = 0; y < page.height; ++y) {
      for (std::uint32_t x = 0; x < page.width; ++x) {
        if (page.dark(x, y)) printed.add(x, y);
      }
    }
    for (std::uint32_t y = 0; y < c.png.height; ++y) {
      for (std::uint32_t x = 0; x < c.png.width; ++x) {
        const auto dx = static_cast<std::int64_t>(std::floor(left + x * scale));
        const auto dy = static_cast<std::int64_t>(std::floor(top + y * scale));
        if (pixel(x, y) < 128) dark.add(dx, dy);
        if (pixel(x, y) < 255) inked.add(dx, dy);
      }
    }
    ASSERT_FALSE(dark.empty());
    ASSERT_FALSE(printed.empty()) << "nothing printed";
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
        for (auto py = static_cast<std::int64_t>(std::floor((y - top - 2.0) / scale));
             !near_ink && py <= static_cast<std::int64_t>(std::ceil((y - top + 3.0) / scale));
             ++py) {
          for (auto px = static_cast<std::int64_t>(std::floor((x - left - 2.0) / scale));
               !near_ink && px <= static_cast<std::int64_t>(std::ceil((x - left + 3.0) / scale));
               ++px) {
            near_ink = pixel(px, py) < 255;
          }
        }
        if (!near_ink) ++stray;
      }
    }
    for (std::uint32_t y = 0; y < c.png.height; ++y) {
      for (std::uint32_t x = 0; x < c.png.width; ++x) {
        if (pixel(x, y) >= 64) continue;
        const auto dx = static_cast<std::int64_t>(std::floor(left + x * scale));
        const auto dy = static_cast<std::int64_t>(std::floor(top + y * scale));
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

  platform::TempDir work_{"pellora-drivers"};
  platform::TempDir home_{"pellora-drivers-home"};
  fs::path pages_dir_;
  bool keep_pages_ = false;
  std::vector<std::string> figures_;
};

// CUPS's sample label drivers, behind the capture backend: the test reads what the driver sent.
struct CaptureDriver {
  Driver driver;
  std::string model;  // a model CUPS knows, or a driver file of ours (compiled with ppdc)
  std::string ppd_name;
};

void PrintTo(const CaptureDriver& capture, std::ostream* out) { *out << capture.driver.name; }

class LabelDriverTest : public LabelDriversTest,
                        public ::testing::WithParamInterface<CaptureDriver> {};

TEST_P(LabelDriverTest, EveryLabelPrintsAsOneLabelOfItsSize) {
  const CaptureDriver& param = GetParam();
  const Driver& driver = param.driver;
  auto cups = CupsServer::start({.queues = {}, .default_queue = std::nullopt});
  ASSERT_TRUE(cups) << cups.error();
  std::string model = param.model;
  if (model.ends_with(".drv")) {
    auto ppd = (*cups)->compile_driver(model, param.ppd_name);
    ASSERT_TRUE(ppd) << ppd.error();
    model = ppd->string();
  }
  const auto queue = [&](std::uint32_t dpi) { return fmt::format("{}_{}", driver.name, dpi); };
  for (std::uint32_t dpi : {203u, 300u}) {
    auto added =
        (*cups)->add_driver_queue(queue(dpi), model, {fmt::format("Resolution={}dpi", dpi)});
    ASSERT_TRUE(added) << added.error();
  }

  auto through_program = print_through_program(driver, queue, (*cups)->socket_path().string());
  ASSERT_TRUE(through_program);
  auto first = (*cups)->wait_for_jobs(1);
  ASSERT_TRUE(first) << first.error();
  through_program->file_name = first->front().title;

  std::vector<PrintCase> cases = print_table(driver, queue);
  cases.insert(cases.begin(), std::move(*through_program));
  auto jobs = (*cups)->wait_for_jobs(cases.size());
  ASSERT_TRUE(jobs) << jobs.error();
  for (const PrintCase& c : cases) {
    const auto job = std::ranges::find(*jobs, c.file_name, &test_support::CapturedJob::title);
    EXPECT_NE(job, jobs->end()) << c.name << ": no job named " << c.file_name;
    if (job == jobs->end()) continue;
    EXPECT_FALSE(job->failed) << c.name;
    EXPECT_EQ(job->printer, fmt::format("{}_{}", driver.name, c.dpi)) << c.name;
    check(driver, c, driver.decode(job->data));
  }
  EXPECT_EQ(jobs->size(), cases.size()) << (*cups)->log();
  if (keep_pages_) {
    for (const std::string& line : figures_) std::cout << line << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(
    SampleDrivers, LabelDriverTest,
    ::testing::Values(
        CaptureDriver{{"Zebra_ZPL", test_support::decode_zpl, false, true, false},
                      "drv:///sample.drv/zebra.ppd",
                      ""},
        CaptureDriver{{"Zebra_EPL2", test_support::decode_epl2, true, false, false},
                      "drv:///sample.drv/zebraep2.ppd",
                      ""},
        // CUPS's sample DYMO driver knows only DYMO's own label sizes: a seller's DYMO queue
        // uses a driver file with the sizes of their labels, built on the same filter.
        CaptureDriver{{"DYMO", test_support::decode_dymo, true, true, false},
                      PELLORA_DYMO_LABELS_DRV,
                      "dymo-labels.ppd"}),
    [](const ::testing::TestParamInfo<CaptureDriver>& driver_info) {
      return std::string(driver_info.param.driver.name);
    });

// A driverless label printer (IPP Everywhere), set up with "lpadmin -m everywhere": CUPS turns
// the PNG into raster pages at the printer's resolution and sends them over IPP.
TEST_F(LabelDriversTest, DriverlessPrinterPrintsEveryLabelAsOneLabelOfItsSize) {
  const Driver driver{"IPP_Everywhere", test_support::decode_raster, false, true, true};
  auto dns_sd = test_support::PrivateDnsSd::start();
  ASSERT_TRUE(dns_sd) << dns_sd.error();
  std::map<std::uint32_t, std::unique_ptr<test_support::DriverlessPrinter>> printers;
  for (std::uint32_t dpi : {203u, 300u}) {
    auto printer =
        test_support::DriverlessPrinter::start(fmt::format("Pellora test label {}", dpi), dpi);
    ASSERT_TRUE(printer) << printer.error() << "\n" << (*dns_sd)->log();
    printers[dpi] = std::move(*printer);
  }
  auto cups = CupsServer::start({.queues = {}, .default_queue = std::nullopt});
  ASSERT_TRUE(cups) << cups.error();
  const auto queue = [&](std::uint32_t dpi) { return fmt::format("{}_{}", driver.name, dpi); };
  for (const auto& [dpi, printer] : printers) {
    auto added = (*cups)->add_everywhere_queue(queue(dpi), printer->uri());
    ASSERT_TRUE(added) << added.error() << "\n" << printer->log();
  }

  auto through_program = print_through_program(driver, queue, (*cups)->socket_path().string());
  ASSERT_TRUE(through_program);
  std::vector<PrintCase> cases = print_table(driver, queue);
  auto idle = (*cups)->wait_until_idle(std::chrono::minutes(3));
  ASSERT_TRUE(idle) << idle.error();

  // The program's label was the first job on the 203-dpi printer.
  std::vector<test_support::ReceivedDocument> documents;
  for (const auto& [dpi, printer] : printers) {
    for (auto& document : printer->documents()) {
      if (dpi == 203 && document.job_id == 1) through_program->file_name = document.name;
      documents.push_back(std::move(document));
    }
  }
  cases.insert(cases.begin(), std::move(*through_program));
  for (const PrintCase& c : cases) {
    const std::string key = alnum(fs::path(c.file_name).stem().string());
    const auto document = std::ranges::find_if(
        documents, [&](const auto& d) { return alnum(d.name).find(key) != std::string::npos; });
    EXPECT_NE(document, documents.end()) << c.name << ": the printer received no " << c.file_name;
    if (document == documents.end()) continue;
    check(driver, c, driver.decode(document->data));
  }
  EXPECT_EQ(documents.size(), cases.size()) << (*cups)->log();
  if (keep_pages_) {
    for (const std::string& line : figures_) std::cout << line << "\n";
  }
}

}  // namespace
}  // namespace pellora::test
