// The setup window's label preview and its job list check, against the real renderer and a
// real store file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "db/store.hpp"
#include "label/label.hpp"
#include "label/test_images.hpp"
#include "main/linked_print_port.hpp"
#include "service/service.hpp"
#include "service_support.hpp"

namespace pellora::service {
namespace {

namespace fs = std::filesystem;
using label::testing::PngFile;
using protocol::AppSettings;
using ::testing::IsEmpty;

// Millimetres to inches. At 203 dpi, 40 mm come to 319.7 dots and 14 mm to 111.9, which gives the
// 320 x 112 label expected below.
constexpr float kP21Width = 40.0f / 25.4f;
constexpr float kP21Height = 14.0f / 25.4f;

// Every temporary folder made during the object's life lands in a folder of its own, so a
// test can see whether anything was left behind.
class ScopedTmpdir {
 public:
  // dir_ is already made when this body runs, so it lies under the earlier TMPDIR and only later
  // folders land inside it.
  ScopedTmpdir() {
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // A variable that was not set before is removed again, not left behind as an empty one.
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::vector<fs::path> entries() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      found.push_back(entry.path());
    }
    return found;
  }

 private:
  platform::TempDir dir_;
  std::optional<std::string> old_;
};

// The picture inside PNG bytes, read as a file would be read.
PngFile decode(const std::vector<std::uint8_t>& png) {
  platform::TempDir scratch;
  const fs::path path = scratch.path() / "preview.png";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read back.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return label::testing::read_png_file(path.string());
}

// What the renderer itself writes for a print of these settings.
PngFile rendered(const std::string& code, const AppSettings& settings) {
  platform::TempDir scratch;
  auto path = label::render_label(code, settings, scratch.path());
  // ASSERT macros cannot be used in a function that returns a value, so a failure is noted here
  // and an empty picture is returned for the caller's comparison to reject.
  EXPECT_TRUE(path.has_value()) << path.error().display();
  return path ? label::testing::read_png_file(path->string()) : PngFile{};
}

std::string square_logo() {
  return label::testing::data_url(
      "image/png", label::testing::encode_rgba_png(label::testing::solid(40, 40, 30, 30, 30, 255)));
}

// Sizes are in inches. No printer name means a system printer, and the fields not set here keep
// their defaults.
AppSettings settings_for(std::optional<std::string> printer, float width, float height,
                         std::uint32_t dpi) {
  AppSettings settings;
  settings.printerName = std::move(printer);
  settings.paperWidthIn = width;
  settings.paperHeightIn = height;
  settings.dpi = dpi;
  return settings;
}

class PreviewTest : public ::testing::Test {
 protected:
  // Declared before tmp_, so any folder it makes is made before TMPDIR changes and cannot show up
  // in tmp_.entries().
  testing::ScopedHome home_;
  ScopedTmpdir tmp_;
  main::LinkedPrintPort port;
};

// The preview must match, pixel for pixel, what the renderer writes for the same code and
// settings. Expected sizes are inches times dpi, for example 4 x 203 = 812 by 2 x 203 = 406.
TEST_F(PreviewTest, SystemPrinterSeesExactlyTheRenderedLabel) {
  struct Case {
    const char* name;
    AppSettings settings;
    std::string code;
    std::uint32_t width, height;
  };
  // Takes the settings by value, so the shared base stays unchanged for the other cases.
  auto with = [](AppSettings s, auto change) {
    change(s);
    return s;
  };
  const AppSettings office = settings_for("Office", 2, 1, 203);
  const Case cases[] = {
      {"2 x 1 in at 203 dpi", office, "A1", 406, 203},
      {"2 x 1 in at 300 dpi", settings_for("Office", 2, 1, 300), "F24", 600, 300},
      {"4 x 2 in with a logo",
       with(settings_for("Office", 4, 2, 203), [](AppSettings& s) { s.logoData = square_logo(); }),
       "Z000123", 812, 406},
      {"scaled and shifted",
       with(office,
            [](AppSettings& s) {
              // Scale and offsets move the drawing within the label; the picture keeps its 406 x
              // 203 size.
              s.scalePercent = 95;
              s.offsetXMm = 3;
              s.offsetYMm = -1.5f;
            }),
       "F24", 406, 203},
      // The P21's size on a system printer is still the grey label that printer receives.
      {"40 x 14 mm on a system printer", settings_for(std::nullopt, kP21Width, kP21Height, 203),
       "B7", 320, 112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = preview_label(c.settings, c.code, port);
    ASSERT_TRUE(png.has_value()) << png.error();
    const PngFile shown = decode(*png);
    EXPECT_EQ(shown.width, c.width);
    EXPECT_EQ(shown.height, c.height);
    const PngFile printed = rendered(c.code, c.settings);
    EXPECT_EQ(shown.pixels, printed.pixels);
  }
}

TEST_F(PreviewTest, P21SeesTheOneBitPictureOfItsRaster) {
  // The same label size and dpi as the last case above, but the p21: printer name selects a 284 x
  // 96 black and white picture instead of the grey one.
  AppSettings settings = settings_for("p21:AA:BB:CC:DD:EE:FF", kP21Width, kP21Height, 203);
  settings.logoData = square_logo();
  auto png = preview_label(settings, "F24", port);
  ASSERT_TRUE(png.has_value()) << png.error();
  const PngFile shown = decode(*png);
  EXPECT_EQ(shown.width, 284u);
  EXPECT_EQ(shown.height, 96u);
  const std::set<std::uint8_t> values(shown.pixels.begin(), shown.pixels.end());
  // Comparing the whole set also demands that both values occur, so a blank or fully black picture
  // fails.
  EXPECT_EQ(values, (std::set<std::uint8_t>{0, 255})) << "dots and no dots, nothing between";

  // Without the threshold it would be the grey 320 x 112 label; the logo's dark square on the
  // left survives as solid dots.
  const std::size_t dark = std::count(shown.pixels.begin(), shown.pixels.end(), 0);
  // A loose lower bound of 1800 black dots, more than the thin strokes of the text need to supply.
  EXPECT_GT(dark, 60u * 60u / 2);
}

TEST_F(PreviewTest, RefusalsAreTheTextsASaveOrAPrintWouldGive) {
  struct Case {
    const char* name;
    AppSettings settings;
    std::string code;
    std::string message;
  };
  AppSettings office = settings_for("Office", 2, 1, 203);
  auto with = [](AppSettings s, auto change) {
    change(s);
    return s;
  };
  // Each case breaks one thing and leaves the rest good, so the message can only come from that.
  // preview_label validates the settings before it hands the code to the port.
  const Case cases[] = {
      // A cleared number field arrives as 0.
      {"cleared scale", with(office, [](AppSettings& s) { s.scalePercent = 0; }), "A1",
       "Scale must be between 95% and 105%"},
      {"offset too far", with(office, [](AppSettings& s) { s.offsetXMm = 3.1f; }), "A1",
       "Calibration offsets must be between -3mm and 3mm"},
      {"dpi", with(office, [](AppSettings& s) { s.dpi = 250; }), "A1", "DPI must be 203 or 300"},
      {"broken logo",
       with(office, [](AppSettings& s) { s.logoData = "data:image/png;base64,AAAA"; }), "A1",
       "image error: "},
      {"P21 with another label size", settings_for("p21:AA:BB:CC:DD:EE:FF", 2, 1, 203), "A1",
       "NELKO P21 requires the 40x14mm label size at 203 DPI"},
      {"code", office, "f24", "label code must be one uppercase letter followed by digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = preview_label(c.settings, c.code, port);
    ASSERT_FALSE(png.has_value());
    // Only the start is compared, since "image error: " is followed by details of the failed
    // decoding.
    EXPECT_THAT(png.error(), ::testing::StartsWith(c.message));
  }
}

TEST_F(PreviewTest, LeavesNoFileAndNoStoreBehind) {
  AppSettings p21 = settings_for("p21:AA:BB:CC:DD:EE:FF", kP21Width, kP21Height, 203);
  AppSettings broken = settings_for("Office", 2, 1, 203);
  broken.logoData = "data:image/png;base64,AAAA";
  for (const AppSettings& settings : {settings_for("Office", 2, 1, 203), p21, broken}) {
    (void)preview_label(settings, "A1", port);
  }
  EXPECT_THAT(tmp_.entries(), IsEmpty());
  // Never the labels folder, never the store: nothing is recorded.
  EXPECT_FALSE(fs::exists(home_.data_dir()));
}

class JobsWatchTest : public ::testing::Test {
 protected:
  // Opens a fresh connection on each call, so what is written through it reaches watch_ as another
  // connection's commit, like a print from a separate process.
  db::Database store() {
    auto db = db::Database::open_in(home_.data_dir());
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  // Registers the job and then sets its status, in two steps as a print does. "F24" becomes prefix
  // "F", number "24" and job id "S1:F24".
  void record(const std::string& code, const std::string& status) {
    const protocol::RandomLabelJob job{
        "S1:" + code, "S1", "L1", code.substr(0, 1), code.substr(1), code, "2025-03-01T18:04:05Z"};
    auto db = store();
    ASSERT_TRUE(db.register_job(job).has_value());
    ASSERT_TRUE(db.update_job(job.jobId, status, std::nullopt, std::nullopt).has_value());
  }
  // Flattens jobs to texts such as "F24 submitted". A missing list and an empty one look the same
  // here, so tests that care about the difference check recent_jobs directly.
  static std::vector<std::string> codes(const RecentJobsUpdate& update) {
    std::vector<std::string> out;
    for (const auto& job : update.recent_jobs.value_or(std::vector<protocol::RecentJob>{})) {
      out.push_back(job.code + " " + job.status);
    }
    return out;
  }

  // Order matters: the home folder is set up first, and watch_ is constructed from port_, which
  // must exist by then.
  testing::ScopedHome home_;
  main::LinkedPrintPort port_;
  JobsWatch watch_{port_};
};

TEST_F(JobsWatchTest, JobsComeOnlyWhenAnotherConnectionCommitted) {
  // An empty version stands for a caller that has never looked. It gets a list even when there are
  // no jobs yet, unlike the unchanged case below, where the list is absent.
  auto first = watch_.recent_jobs_since("");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->recent_jobs);
  EXPECT_THAT(*first->recent_jobs, IsEmpty());

  auto quiet = watch_.recent_jobs_since(first->version);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->version, first->version);
  EXPECT_FALSE(quiet->recent_jobs);

  // A native host prints: the job arrives, then its outcome.
  record("F24", "submitting");
  auto printing = watch_.recent_jobs_since(first->version);
  ASSERT_TRUE(printing.has_value());
  EXPECT_NE(printing->version, first->version);
  EXPECT_EQ(codes(*printing), std::vector<std::string>{"F24 submitting"});
  ASSERT_TRUE(store().update_job("S1:F24", "submitted", std::nullopt, "Office-1").has_value());
  auto printed = watch_.recent_jobs_since(printing->version);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(codes(*printed), std::vector<std::string>{"F24 submitted"});

  // A caller that saw an older version, or one that never looked, is told everything again.
  auto late = watch_.recent_jobs_since(first->version);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(codes(*late), std::vector<std::string>{"F24 submitted"});
  // Eleven more jobs, A0 to A10, make twelve with F24, so the ten returned show that the list is
  // cut.
  for (int i = 0; i < 11; ++i) record("A" + std::to_string(i), "submitted");
  auto many = watch_.recent_jobs_since(printed->version);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->recent_jobs->size(), 10u) << "as many as the window's table shows";
}

TEST_F(JobsWatchTest, StoreReplacedUnderTheWindowIsFollowed) {
  record("F24", "submitted");
  auto before = watch_.recent_jobs_since("");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(codes(*before), std::vector<std::string>{"F24 submitted"});

  // The seller resets the data folder while the window is open; the next print starts a new
  // store file.
  fs::remove_all(home_.data_dir());
  // On Linux a deleted file stays readable through a handle already open, so a watch still reading
  // the old store would go on showing F24.
  record("B7", "submitted");
  auto after = watch_.recent_jobs_since(before->version);
  ASSERT_TRUE(after.has_value()) << after.error();
  // Both stores went through the same calls, one record each, so a plain count of changes could be
  // equal in the two files; the versions must differ all the same.
  EXPECT_NE(after->version, before->version);
  EXPECT_EQ(codes(*after), std::vector<std::string>{"B7 submitted"});
}

TEST_F(JobsWatchTest, UnusableStoreIsReportedAndTriedAgainNextTime) {
  const auto data_dir = home_.data_dir();
  // Only the parent is created, because the data folder's own name has to be free for the file
  // that blocks it.
  fs::create_directories(data_dir.parent_path());
  std::ofstream(data_dir) << "a file where the data folder should be";
  auto failed = watch_.recent_jobs_since("");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), ::testing::StartsWith("file system error: "));

  // The same watch_ is used again after the failure, so an error must not leave it stuck once the
  // store can be opened.
  fs::remove(data_dir);
  record("F24", "submitted");
  auto recovered = watch_.recent_jobs_since("");
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  EXPECT_EQ(codes(*recovered), std::vector<std::string>{"F24 submitted"});
}

}  // namespace
}  // namespace pellora::service
