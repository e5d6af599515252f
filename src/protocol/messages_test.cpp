/*
 * Pins down which settings profiles validate() accepts, the exact text it returns for a rejected
 * one, and which rule speaks first when several are broken. Table rows feed one parameterised
 * test: a row's callback changes a default profile, and its message says what must come back.
 * Plain tests after the table check which members the NativeResponse factories fill in and which
 * label codes is_valid_code() takes. No case depends on another, since each builds its own
 * settings or response.
 */
#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace pellora::protocol {
namespace {

constexpr const char* kPaper = "Paper size must be 2x1, 3x2, 4x2 inches, or NELKO P21 40x14mm";
constexpr const char* kDpi = "DPI must be 203 or 300";
// Both ends of the range are included: the rows accept 3.0 and -3.0 but reject 3.01 and -3.01, and
// the X and Y offsets share this text.
constexpr const char* kOffsets = "Calibration offsets must be between -3mm and 3mm";
constexpr const char* kScale = "Scale must be between 95% and 105%";
// An entry must be one ASCII capital. "AB" fails although both letters are uppercase, and so does
// the two-byte UTF-8 form of Ä.
constexpr const char* kPrefixes = "Prefixes must be uppercase letters A-Z";
constexpr const char* kNoPrefix = "At least one random listing prefix is required";
// The media type is matched by case, so image/PNG fails where image/png passes. SVG is accepted
// both as plain text and as base64.
constexpr const char* kLogo = "Logo must be a PNG, JPEG, or SVG smaller than 650 KB after resizing";
// Control characters include delete and U+0085, which is the bytes C2 85 in UTF-8. The no-break
// space, C2 A0, shares the first byte and must pass, so a check cannot judge by C2 alone.
constexpr const char* kPrinterName = "Printer name must not contain control characters";

// The name becomes part of the googletest test name, so it must be unique in the table and use
// only letters, digits and underscores.
struct ValidateCase {
  const char* name;
  std::function<void(AppSettings&)> change;
  const char* message;  // nullptr: the profile passes
};

class Validate : public testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, FirstFailingRuleWins) {
  AppSettings settings = AppSettings::defaults();
  GetParam().change(settings);
  auto result = validate(settings);
  if (GetParam().message == nullptr) {
    // The streamed error() is evaluated only if the expectation fails, which is exactly when an
    // error exists to read.
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    // ASSERT rather than EXPECT, because it leaves the test here if validation passed; the next
    // line would otherwise read an error that is not there.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().message);
  }
}

// Sets both sides together because the paper rule judges the pair: 2x2 is refused although 2 is a
// valid width (2x1) and a valid height (3x2).
void size(AppSettings& s, float w, float h) {
  s.paperWidthIn = w;
  s.paperHeightIn = h;
}

// Each ordered comparison with NaN is false, so a range check written as "below minimum or above
// maximum" would let it through. The NaN rows require rejection for paper size, offset and scale.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The P21 rows bound the size tolerance. 40 mm is 40 / 25.4 = 1.574803 inches, so the rounded
// 1.5748 and the exact quotient must both pass, while 1.5738, about 0.001 inch narrower, must
// fail. Widening the tolerance to 0.002 would break that last row.
INSTANTIATE_TEST_SUITE_P(
    Rules, Validate,
    testing::Values(
        ValidateCase{"defaults", [](AppSettings&) {}, nullptr},
        ValidateCase{"size_3x2", [](AppSettings& s) { size(s, 3, 2); }, nullptr},
        ValidateCase{"size_4x2", [](AppSettings& s) { size(s, 4, 2); }, nullptr},
        ValidateCase{"size_p21", [](AppSettings& s) { size(s, 1.5748f, 0.5512f); }, nullptr},
        ValidateCase{"size_p21_exact", [](AppSettings& s) { size(s, 40 / 25.4f, 14 / 25.4f); },
                     nullptr},
        ValidateCase{"size_2x2", [](AppSettings& s) { size(s, 2, 2); }, kPaper},
        ValidateCase{"size_4x1", [](AppSettings& s) { size(s, 4, 1); }, kPaper},
        ValidateCase{"size_p21_too_wide", [](AppSettings& s) { size(s, 1.6f, 0.5512f); }, kPaper},
        ValidateCase{"size_p21_just_outside", [](AppSettings& s) { size(s, 1.5738f, 0.5512f); },
                     kPaper},
        ValidateCase{"size_nan", [](AppSettings& s) { size(s, kNaN, 1); }, kPaper},
        ValidateCase{"dpi_300", [](AppSettings& s) { s.dpi = 300; }, nullptr},
        ValidateCase{"dpi_200", [](AppSettings& s) { s.dpi = 200; }, kDpi},
        ValidateCase{"offset_3", [](AppSettings& s) { s.offsetXMm = 3.0f; }, nullptr},
        ValidateCase{"offset_minus_3", [](AppSettings& s) { s.offsetYMm = -3.0f; }, nullptr},
        ValidateCase{"offset_3_01", [](AppSettings& s) { s.offsetXMm = 3.01f; }, kOffsets},
        ValidateCase{"offset_y_minus_3_01", [](AppSettings& s) { s.offsetYMm = -3.01f; }, kOffsets},
        ValidateCase{"offset_nan", [](AppSettings& s) { s.offsetYMm = kNaN; }, kOffsets},
        ValidateCase{"scale_95", [](AppSettings& s) { s.scalePercent = 95; }, nullptr},
        ValidateCase{"scale_105", [](AppSettings& s) { s.scalePercent = 105; }, nullptr},
        ValidateCase{"scale_94_9", [](AppSettings& s) { s.scalePercent = 94.9f; }, kScale},
        ValidateCase{"scale_105_1", [](AppSettings& s) { s.scalePercent = 105.1f; }, kScale},
        ValidateCase{"scale_nan", [](AppSettings& s) { s.scalePercent = kNaN; }, kScale},
        ValidateCase{"prefix_lower",
                     [](AppSettings& s) {
                       // The valid "A" comes first so that a check looking only at the first entry
                       // would fail this row.
                       s.prefixes = {"A", "a"};
                     },
                     kPrefixes},
        ValidateCase{"prefix_two_letters", [](AppSettings& s) { s.prefixes = {"AB"}; }, kPrefixes},
        ValidateCase{"prefix_empty_entry", [](AppSettings& s) { s.prefixes = {""}; }, kPrefixes},
        ValidateCase{"prefix_non_ascii", [](AppSettings& s) { s.prefixes = {"\xC3\x84"}; },
                     kPrefixes},
        ValidateCase{"prefixes_none", [](AppSettings& s) { s.prefixes = {}; }, kNoPrefix},
        ValidateCase{"logo_png", [](AppSettings& s) { s.logoData = "data:image/png;base64,AA"; },
                     nullptr},
        ValidateCase{"logo_jpeg", [](AppSettings& s) { s.logoData = "data:image/jpeg;base64,"; },
                     nullptr},
        ValidateCase{"logo_svg_plain",
                     [](AppSettings& s) { s.logoData = "data:image/svg+xml,<svg/>"; }, nullptr},
        ValidateCase{"logo_svg_base64",
                     [](AppSettings& s) { s.logoData = "data:image/svg+xml;base64,"; }, nullptr},
        ValidateCase{"logo_gif", [](AppSettings& s) { s.logoData = "data:image/gif;base64,AA"; },
                     kLogo},
        ValidateCase{"logo_png_capitals",
                     [](AppSettings& s) { s.logoData = "data:image/PNG;base64,AA"; }, kLogo},
        ValidateCase{"logo_650000",
                     [](AppSettings& s) {
                       s.logoData = "data:image/png;base64,";
                       // The limit counts the whole data URL, not the decoded image: the
                       // 22-character header plus 649,978 letters makes 650,000, which still
                       // passes. KB therefore means 1,000 bytes here.
                       s.logoData->resize(650000, 'A');
                     },
                     nullptr},
        ValidateCase{"logo_650001",
                     [](AppSettings& s) {
                       // Differs from the passing row by one character, so only the length can
                       // cause the rejection.
                       s.logoData = "data:image/png;base64,";
                       s.logoData->resize(650001, 'A');
                     },
                     kLogo},
        ValidateCase{"dpi_before_scale",
                     [](AppSettings& s) {
                       s.dpi = 200;
                       // 50 breaks the scale rule as well, yet the DPI text must be the one
                       // returned.
                       s.scalePercent = 50;
                     },
                     kDpi},
        ValidateCase{"paper_before_everything",
                     [](AppSettings& s) {
                       // Size, DPI, prefixes and logo are all invalid here, and only the paper
                       // text may come back.
                       size(s, 5, 5);
                       s.dpi = 1;
                       s.prefixes = {};
                       s.logoData = "x";
                     },
                     kPaper},
        ValidateCase{"printer_and_pause_ignored",
                     [](AppSettings& s) {
                       s.printerName = "";
                       // Pausing does not make a profile invalid.
                       s.paused = true;
                     },
                     nullptr},
        // A queue name that lp would cut short or that no queue can have.
        ValidateCase{"printer_nul",
                     [](AppSettings& s) { s.printerName = std::string("La\0bel\n", 7); },
                     kPrinterName},
        ValidateCase{"printer_line_feed", [](AppSettings& s) { s.printerName = "Office\n"; },
                     kPrinterName},
        ValidateCase{"printer_tab", [](AppSettings& s) { s.printerName = "Label\tWriter"; },
                     kPrinterName},
        ValidateCase{"printer_delete", [](AppSettings& s) { s.printerName = "Office\x7F"; },
                     kPrinterName},
        ValidateCase{"printer_c1_control", [](AppSettings& s) { s.printerName = "Office\xC2\x85"; },
                     kPrinterName},
        ValidateCase{"printer_words_and_accents",
                     [](AppSettings& s) { s.printerName = "Étiquettes B\xC2\xA0#2 p21:x"; },
                     nullptr},
        ValidateCase{"printer_p21", [](AppSettings& s) { s.printerName = "p21:AA:BB:CC:DD:EE:FF"; },
                     nullptr},
        ValidateCase{"logo_before_printer",
                     [](AppSettings& s) {
                       // With both the logo and the printer name broken, the logo rule must report
                       // first.
                       s.logoData = "x";
                       s.printerName = "\x01";
                     },
                     kLogo}),
    [](const testing::TestParamInfo<ValidateCase>& p) { return std::string(p.param.name); });

TEST(Responses, ConstructorsSetOnlyTheirMembers) {
  NativeResponse error = NativeResponse::error("HELPER_BUSY", "locked");
  EXPECT_FALSE(error.ok);
  EXPECT_EQ(error.status, "failed");
  EXPECT_EQ(error.code, "HELPER_BUSY");
  EXPECT_EQ(error.message, "locked");
  // These members are tested for presence, not content, so a factory that filled one in with an
  // empty text would fail here.
  EXPECT_FALSE(error.setup || error.jobId || error.configured || error.printerName);

  NativeResponse ready = NativeResponse::ready(false, std::nullopt, false);
  EXPECT_TRUE(ready.ok);
  EXPECT_EQ(ready.status, "ready");
  EXPECT_EQ(ready.configured, false);
  // configured is left out of this list because ready() does set it, and its value is compared
  // just above.
  EXPECT_FALSE(ready.printerName || ready.code || ready.message || ready.jobId || ready.setup);
  EXPECT_EQ(NativeResponse::ready(true, "Desk", true).status, "paused");

  NativeResponse success = NativeResponse::success("j", "duplicate", std::nullopt);
  EXPECT_TRUE(success.ok);
  EXPECT_EQ(success.jobId, "j");
  EXPECT_FALSE(success.message || success.code || success.configured || success.printerName);
}

}  // namespace
// The accepted codes show that leading zeros are fine and that digits are not limited to what a
// signed 64-bit integer holds: 12345678901234567890 is above that range.
TEST(CodeTest, OneCapitalLetterThenDigits) {
  for (const char* code : {"F24", "I1", "Z000123", "A0", "B12345678901234567890"}) {
    EXPECT_TRUE(is_valid_code(code)) << code;
  }
  // The full-width F is split into two literals because a hex escape takes in every hex digit
  // after it, and "24" would otherwise join \xA6.
  for (const char* code : {"", "f24", "F", "24", "FF24", "F24 ", " F24", "F-24", "F2a", "F24\n",
                           "\xEF\xBC\xA6"
                           "24" /* full-width F */,
                           "F\xD9\xA3" /* Arabic-Indic 3 */}) {
    EXPECT_FALSE(is_valid_code(code)) << code;
  }
  // The explicit length of 4 keeps the NUL inside the view; without it the text would end at "F2",
  // a valid code. The literal is split so that \0 and 4 do not merge into the single octal escape
  // \04.
  EXPECT_FALSE(
      is_valid_code(std::string_view("F2\0"
                                     "4",
                                     4)));
}

}  // namespace pellora::protocol
