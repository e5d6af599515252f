#include "printer/fit_check.hpp"

#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "platform/whole_file.hpp"

namespace pellora::printer {
namespace {

// A captured answer (fuzz/seeds/ipp_answer, written by fuzz/make_seeds.py from real queues on
// a private cupsd), with the driver's margins for custom sizes from the PPD kept in front of
// it, as the program reads them when the answer leaves them out.
struct Queue {
  std::string bytes;
  std::string_view ppd;
  IppResponse answer{nullptr};
};

std::expected<Queue, std::string> queue(std::string_view seed) {
  auto bytes = platform::read_whole_file(std::filesystem::path(PELLORA_IPP_SEEDS) / seed);
  if (!bytes) return std::unexpected("no seed " + std::string(seed));
  Queue q;
  q.bytes.assign(bytes->begin(), bytes->end());
  std::string_view message = q.bytes;
  if (message.starts_with("*PPD-Adobe")) {
    const auto separator = message.find('\x1e');
    q.ppd = message.substr(0, separator);
    message.remove_prefix(separator + 1);
  }
  auto parsed =
      parse_ipp_message({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  if (!parsed) return std::unexpected(parsed.error());
  q.answer = std::move(*parsed);
  return q;
}

constexpr protocol::PaperQuery k2x1_203{2.0f, 1.0f, 203};
constexpr protocol::PaperQuery k2x1_300{2.0f, 1.0f, 300};
constexpr protocol::PaperQuery k3x2_300{3.0f, 2.0f, 300};
constexpr protocol::PaperQuery k4x2_203{4.0f, 2.0f, 203};
constexpr protocol::PaperQuery k40x14_203{1.5748031f, 0.55118114f, 203};
constexpr protocol::PaperQuery k1x1_300{1.0f, 1.0f, 300};

TEST(FitCheckTest, EachQueueKindAndSize) {
  struct Case {
    std::string_view seed;
    protocol::PaperQuery paper;
    std::string_view verdict;
    std::int32_t percent;
    bool unscaled;            // lp gets print-scaling=none
    std::string_view detail;  // a part the line must hold
  };
  const Case cases[] = {
      // Brother QL: margins on custom sizes (only in the PPD), a range without a head, the
      // widest tape 62 mm.
      {"ppd_brother_ql800.bin", k2x1_300, "whole", 100, true, "Prints whole at true size."},
      {"ppd_brother_ql800.bin", k2x1_203, "whole", 100, true, "set 300 dpi"},
      {"ppd_brother_ql570.bin", k40x14_203, "whole", 100, true, "whole"},
      {"ppd_brother_ql800.bin", k3x2_300, "cut", 81, true, "head is 2.44 in (62.09 mm) wide"},
      // DYMO LabelWriter 450: a 2.24 in head; one of its own sizes (1 x 1 in) has margins.
      {"ppd_dymo_lw450.bin", k2x1_300, "whole", 100, false, "whole"},
      {"ppd_dymo_lw450.bin", k40x14_203, "whole", 100, false, "set 300 dpi"},
      {"ppd_dymo_lw450.bin", k3x2_300, "cut", 75, false,
       "head is 2.24 in (56.9 mm) wide: a 3 × 2 in label is cut to its left 2.24 in"},
      {"ppd_dymo_lw450.bin", k1x1_300, "cropped", 76, true, "1.44 mm at the left"},
      {"ppd_dymo_lw4xl.bin", k4x2_203, "whole", 100, false, "whole"},
      {"ppd_zebra_zpl.bin", k4x2_203, "whole", 100, false, "Prints whole at true size."},
      {"ppd_dymo_labels_drv.bin", k40x14_203, "whole", 100, false, "whole"},
      // lprint behind "-m everywhere": the printer shrinks into its margins and refuses sizes
      // beyond its range.
      {"printer_lprint_dymo_450.ipp", k2x1_203, "shrunk", 59, false,
       "leaves 1 mm at the left and right and 5.25 mm at the top and bottom blank and shrinks "
       "the label to 59 %"},
      {"printer_lprint_dymo_450.ipp", k40x14_203, "shrunk", 25, false, "25 %"},
      {"printer_lprint_dymo_450.ipp", k3x2_300, "refused", 0, false,
       "does not take 3 × 2 in labels (it takes labels up to 2.31 in wide)"},
      {"printer_lprint_zebra_2inch.ipp", k4x2_203, "whole", 100, false, "whole"},
      {"printer_lprint_zebra_2inch.ipp", k2x1_300, "whole", 100, false, "set 203 dpi"},
      // A raw queue describes nothing.
      {"printer_raw.ipp", k2x1_203, "unknown", 100, false, "raw queue"},
      {"printer_margins_dpcm.ipp", k40x14_203, "refused", 0, false, "no labels as small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seed << " " << c.paper.paperWidthIn << "x"
                                      << c.paper.paperHeightIn << " at " << c.paper.dpi);
    auto q = queue(c.seed);
    ASSERT_TRUE(q) << q.error();
    const auto margins = ppd_custom_margins(q->ppd);
    const LabelFit fit = judge_fit(q->answer.view(), c.paper, margins.value_or(Margins{}));
    EXPECT_EQ(fit.verdict.verdict, c.verdict);
    EXPECT_EQ(fit.verdict.percent, c.percent);
    EXPECT_EQ(fit.needs_unscaled_print, c.unscaled);
    EXPECT_FALSE(fit.needs_driver_margins);
    EXPECT_NE(fit.verdict.detail.find(c.detail), std::string::npos) << fit.verdict.detail;
  }
}

TEST(FitCheckTest, ADriverQueueWithoutItsCustomMarginsAsksForThem) {
  // CUPS 2.4.2 leaves the margins of custom sizes out of a PPD queue's answer.
  auto q = queue("ppd_brother_ql800.bin");
  ASSERT_TRUE(q) << q.error();
  const LabelFit unknown = judge_fit(q->answer.view(), k2x1_300);
  EXPECT_TRUE(unknown.needs_driver_margins);
  EXPECT_EQ(unknown.verdict.verdict, "unknown");
  EXPECT_EQ(fit_verdict(q->answer.view(), k2x1_300), unknown.verdict);
  // The driver's own sizes carry theirs; a label too wide is cut whatever they are.
  EXPECT_FALSE(judge_fit(q->answer.view(), {2.4444444f, 1.1388888f, 300}).needs_driver_margins);
  EXPECT_EQ(judge_fit(q->answer.view(), k3x2_300).verdict.verdict, "cut");
  // A driverless queue's margins are the same for every size.
  auto lprint = queue("printer_lprint_dymo_450.ipp");
  ASSERT_TRUE(lprint) << lprint.error();
  EXPECT_FALSE(judge_fit(lprint->answer.view(), k2x1_300).needs_driver_margins);
}

TEST(FitCheckTest, PrintableAreaFollowsTheVerdict) {
  auto lprint = queue("printer_lprint_dymo_450.ipp");
  ASSERT_TRUE(lprint) << lprint.error();
  const auto shrunk = fit_verdict(lprint->answer.view(), k2x1_203);
  EXPECT_FLOAT_EQ(shrunk.offLeftMm, 1.0f);
  EXPECT_FLOAT_EQ(shrunk.offRightMm, 1.0f);
  EXPECT_FLOAT_EQ(shrunk.offTopMm, 5.25f);
  EXPECT_FLOAT_EQ(shrunk.offBottomMm, 5.25f);

  auto dymo = queue("ppd_dymo_lw450.bin");
  ASSERT_TRUE(dymo) << dymo.error();
  const auto cut = judge_fit(dymo->answer.view(), k4x2_203, Margins{}).verdict;
  EXPECT_FLOAT_EQ(cut.offRightMm, 101.6f - 56.9f);
  EXPECT_EQ(cut.offLeftMm + cut.offTopMm + cut.offBottomMm, 0.0f);

  const auto whole = judge_fit(dymo->answer.view(), k2x1_203, Margins{}).verdict;
  EXPECT_EQ(whole.offLeftMm + whole.offRightMm + whole.offTopMm + whole.offBottomMm, 0.0f);
}

TEST(FitCheckTest, NonsenseSizesAreNotChecked) {
  auto q = queue("ppd_dymo_lw4xl.bin");
  ASSERT_TRUE(q) << q.error();
  for (const protocol::PaperQuery& paper :
       {protocol::PaperQuery{0.0f, 1.0f, 203}, {2.0f, -1.0f, 203}, {1e9f, 1.0f, 203}}) {
    EXPECT_EQ(fit_verdict(q->answer.view(), paper).verdict, "unknown");
  }
  EXPECT_EQ(fit_not_checked("the print system did not answer").detail,
            "Whether this label fits could not be checked: the print system did not answer.");
}

// An answer that says what no label printer can mean.
struct Absurd {
  const char* name;
  std::int32_t width_low, width_high;  // one size (a range when they differ), 1/100 mm
  std::int32_t margin;                 // on every side of that size, when not negative
  std::int32_t dpi;
  bool everywhere;  // a driverless queue, with the margins for every size
};

IppResponse absurd_answer(const Absurd& a) {
  ipp_t* answer = ippNew();
  ipp_t* size = ippNew();
  if (a.width_low == a.width_high) {
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", a.width_low);
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 2540);
  } else {
    ippAddRange(size, IPP_TAG_ZERO, "x-dimension", a.width_low, a.width_high);
    ippAddRange(size, IPP_TAG_ZERO, "y-dimension", a.width_low, a.width_high);
  }
  ipp_t* col = ippNew();
  ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
  if (a.margin >= 0 && !a.everywhere) {
    for (const char* side :
         {"media-left-margin", "media-right-margin", "media-top-margin", "media-bottom-margin"}) {
      ippAddInteger(col, IPP_TAG_ZERO, IPP_TAG_INTEGER, side, a.margin);
    }
  }
  ippAddCollection(answer, IPP_TAG_PRINTER, "media-col-database", col);
  if (a.everywhere) {
    for (const char* side : {"media-left-margin-supported", "media-right-margin-supported",
                             "media-top-margin-supported", "media-bottom-margin-supported"}) {
      ippAddInteger(answer, IPP_TAG_PRINTER, IPP_TAG_INTEGER, side, a.margin);
    }
    ippAddString(answer, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr,
                 "Label IPP Everywhere");
  }
  ippAddResolution(answer, IPP_TAG_PRINTER, "printer-resolution-supported", IPP_RES_PER_INCH, a.dpi,
                   a.dpi);
  ippDelete(size);
  ippDelete(col);
  return IppResponse(answer);
}

TEST(FitCheckTest, NumbersNoLabelPrinterMeansAreUnknownNeverAVerdict) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const struct {
    Absurd answer;
    std::string_view verdict;
    std::string_view not_in_detail;
  } cases[] = {
      {{"margins of 2^31-1", 5080, 5080, kMax, 203, false}, "unknown", "%"},
      {{"margins of 2^31-1 on every size", 635, 10160, kMax, 203, true}, "unknown", "%"},
      {{"margins wider than the size", 5080, 5080, 3000, 203, false}, "unknown", "%"},
      {{"a size range up to 21 km", 1, kMax, -1, 203, false}, "unknown", "0 in"},
      {{"a size of 21 km", kMax, kMax, -1, 203, false}, "unknown", "0 in"},
      {{"a resolution of 0", 5080, 5080, 0, 0, false}, "whole", "set 0 dpi"},
      {{"a resolution of -300", 5080, 5080, 0, -300, false}, "whole", "-300"},
      {{"a resolution of 2^31-1", 5080, 5080, 0, kMax, false}, "whole", "dpi"},
  };
  for (const auto& c : cases) {
    const IppResponse answer = absurd_answer(c.answer);
    const LabelFit fit = judge_fit(answer.view(), k2x1_203, Margins{});
    EXPECT_EQ(fit.verdict.verdict, c.verdict) << c.answer.name << ": " << fit.verdict.detail;
    EXPECT_EQ(fit.verdict.detail.find(c.not_in_detail), std::string::npos)
        << c.answer.name << ": " << fit.verdict.detail;
    EXPECT_FALSE(fit.needs_unscaled_print) << c.answer.name;
  }
}

TEST(FitCheckTest, ReadsTheDriversCustomMarginsFromItsPpd) {
  struct Case {
    std::string_view ppd;
    std::optional<Margins> margins;
  };
  const Case cases[] = {
      // Left, bottom, right, top in points; the result in hundredths of millimetres.
      {"*PPD-Adobe: \"4.3\"\n*HWMargins: 4.32 8.40 4.32 8.4\n", Margins{152, 152, 296, 296}},
      {"*HWMargins:      0 0 0 0\r\n", Margins{0, 0, 0, 0}},
      // As CUPS writes it for a driverless queue.
      {"*HWMargins: \"2.834645669291 14.88188976378 2.834645669291 14.88188976378\"",
       Margins{100, 100, 525, 525}},
      {"*HWMargins: 1 2 3\n", std::nullopt},
      {"*HWMargins: -1 0 0 0\n", std::nullopt},
      {"*HWMargins: 1 2 3 x\n", std::nullopt},
      {"*HWMargins: 1e300 0 0 0\n", std::nullopt},
      {"*%HWMargins: 1 2 3 4\n*PageSize A4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ppd_custom_margins(c.ppd), c.margins) << c.ppd;
  }
}

}  // namespace
}  // namespace pellora::printer
