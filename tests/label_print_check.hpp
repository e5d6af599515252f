#pragma once
// What the label driver tests share (label_drivers_test.cpp, label_printers_test.cpp): the
// paper sizes and calibrations, rendering a label as the program does, printing it through
// the printer module or the program itself, and reading what a driver sent to the printer
// back as one label of its paper's size, with the code where the label PNG has it.
//
// Decoded pages are written as PNG files (with the label PNG beside them) into a folder that is
// kept and named when a test fails; PELLORA_DRIVER_PAGES=FOLDER keeps them for every case.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "label/test_images.hpp"
#include "platform/temp_dir.hpp"
#include "printed_pages.hpp"
#include "protocol/messages.hpp"

namespace pellora::test {

struct Paper {
  const char* name;
  float width_in;
  float height_in;
};
inline constexpr Paper k2x1{"2x1 in", 2.0f, 1.0f};
inline constexpr Paper k3x2{"3x2 in", 3.0f, 2.0f};
inline constexpr Paper k4x2{"4x2 in", 4.0f, 2.0f};
inline constexpr Paper k40x14{"40x14 mm", 1.5748031f, 0.55118114f};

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
inline constexpr LabelSize kLabelSizes[] = {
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
inline constexpr Calibration kCalibrations[] = {
    {"as set up", 100.0f, 0.0f, 0.0f},
    {"105 %, 3 mm right and up", 105.0f, 3.0f, -3.0f},
    {"95 %, 3 mm left and down", 95.0f, -3.0f, 3.0f},
};

struct Driver {
  const char* name;  // queue names are this, "_" and the dpi
  std::function<std::expected<test_support::DotPages, std::string>(std::string_view)> decode;
  bool whole_bytes_across;  // the stream states its width in bytes, not dots
  bool states_length;       // false: the printer measures its labels (EPL2)
  bool own_media;           // the printer offers the label sizes as media of its own
  // The printer's one resolution, when it prints every label at it (0: at the label's own).
  std::uint32_t printer_dpi = 0;
  // The page is what the driver chose to send across the head (all of it: Brother QL; the
  // rows without their white ends: printer-driver-dymo), the label somewhere across it, with up
  // to two rows more than the label.
  bool placed_on_head = false;
};

// One label sent to a queue, and what it should come out as.
struct PrintCase {
  std::string name;
  std::uint32_t dpi = 0;
  std::uint32_t across = 0, down = 0;
  label::testing::PngFile png;
  std::string file_name;  // "label-<uuid>.png", the job's name
  protocol::PaperQuery paper;
};

std::string slug(std::string_view text);
// Letters and digits only, to find a job's name again in a spool file's name.
std::string alnum(std::string_view text);

class LabelPrintTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static protocol::AppSettings settings_for(const LabelSize& size, const Calibration& calibration,
                                            const std::string& queue);

  // Renders a label as the program does and keeps its PNG for the comparison.
  std::optional<PrintCase> render(const Driver& driver, const std::string& name,
                                  const LabelSize& size, const protocol::AppSettings& settings);

  // The table, submitted with the printer module's submit (the program's lp arguments, the
  // queue asked first) to queue(dpi), under each of `calibrations`.
  std::vector<PrintCase> print_table(const Driver& driver,
                                     const std::function<std::string(std::uint32_t)>& queue,
                                     std::span<const Calibration> calibrations = kCalibrations);

  // One print_random_label through the program, to queue(203) with 2 x 1 in labels. The label
  // is rendered here as well, to know what it should look like; the job's name is unknown until
  // it arrives.
  std::optional<PrintCase> print_through_program(
      const Driver& driver, const std::function<std::string(std::uint32_t)>& queue,
      const std::string& cups_server);

  // Writes the decoded pages out as pictures and gives them, or fails the case.
  std::optional<test_support::DotPages> pages_of(
      const PrintCase& c, const std::expected<test_support::DotPages, std::string>& decoded);

  // Checks that one label came out as one whole label of its size, at true size.
  void check(const Driver& driver, const PrintCase& c,
             const std::expected<test_support::DotPages, std::string>& decoded);

  // Checks that what came out is what the fit check said before printing: one whole label
  // ("whole"), one label no wider than the printer's head ("cut", the head as the verdict
  // names it), one label with the code shrunk to the verdict's percent ("shrunk"), or nothing
  // at all ("refused": `decoded` is then empty).
  void expect_verdict(
      const Driver& driver, const PrintCase& c,
      const std::optional<std::expected<test_support::DotPages, std::string>>& decoded,
      const protocol::FitVerdict& verdict);

  void print_figures() const;

  platform::TempDir work_{"pellora-drivers"};
  platform::TempDir home_{"pellora-drivers-home"};
  std::filesystem::path pages_dir_;
  bool keep_pages_ = false;
  std::vector<std::string> figures_;
};

}  // namespace pellora::test
