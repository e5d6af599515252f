/*
 * Pins down the JSON reader and writer by the exact text they accept, refuse or produce. Two
 * parameterized suites push one document per case through read_request and read_settings; the
 * plain tests around them check the values carried over, the error descriptions, the number
 * formats, the string escapes and whole output texts. Many cases start from one valid settings
 * text, shared as a constant, and break it in a single spot, so a refusal can be traced to that
 * spot. Round-trip tests tie both directions together: what the writer emits must read back as an
 * equal value.
 */
#include "protocol/json_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

namespace pellora::protocol {
namespace {

// Valid on its own, and edited by position in the cases below: they insert a member right after
// the opening brace and look up "203", which occurs only once here, so a change to this text has
// to keep both true. offsetYMm and scalePercent are whole numbers on purpose, to show that a float
// member also takes an integer.
constexpr std::string_view kSettings =
    R"({"printerName":"Desk","paperWidthIn":2.0,"paperHeightIn":1.0,"dpi":203,"offsetXMm":0.5,)"
    R"("offsetYMm":-1,"scalePercent":100,"logoData":null,"paused":false,"prefixes":["A","F"]})";

// Pastes the text in without checking it, so a caller can pass a wrong kind of value: "[]" gives a
// well-formed request whose settings are not an object.
std::string save_setup_with(std::string_view settings) {
  return R"({"type":"save_setup","version":1,"settings":)" + std::string(settings) + "}";
}

// The text is a std::string and not a char pointer because some cases hold a NUL byte in the
// middle or at the end, which a pointer would cut off.
struct ReadCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and made of
  // letters, digits and underscores only.
  const char* name;
  std::string text;
  bool readable;
  // Follows the order of the alternatives in the variant: inserting one in the middle shifts the
  // numbers of those after it. Refused cases leave it at 0, where it is not looked at.
  std::size_t variant = 0;  // index into RequestBody when readable
};

class ReadRequest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRequest, AcceptsOrRejectsWithOneLine) {
  const ReadCase& c = GetParam();
  auto request = read_request(c.text);
  if (c.readable) {
    // Has to be an ASSERT: it ends the test on a refusal, before the next line dereferences a
    // result that holds no request.
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->body.index(), c.variant);
  } else {
    ASSERT_FALSE(request.has_value());
    EXPECT_FALSE(request.error().empty());
    EXPECT_EQ(request.error().find('\n'), std::string::npos) << request.error();
    // The description travels inside a JSON reply, so it must itself be valid text that the
    // writer passes through unchanged.
    auto written = nlohmann::json::parse(to_json(NativeResponse::error("X", request.error())));
    // The case invalid_utf8_in_type shows why this matters. Its type is the bytes FF FE; if the
    // reader quoted them raw, the writer would put replacement characters in their place and the
    // two texts would differ.
    EXPECT_EQ(written["message"], request.error());
  }
}

// An unknown key holding 100000 nested arrays. Unknown values are skipped, but still have to be
// walked to find their end; a reader that recursed once per level could run out of stack here, so
// depth must not cost call frames.
const std::string kDeepUnknown = R"({"type":"get_status","version":1,"x":)" +
                                 std::string(100000, '[') + std::string(100000, ']') + "}";

// The readable cases come first, with one for each variant index from 0 to 8. Repeats are judged
// by key: "x" twice is ignored along with its value, while "type" or "version" twice is refused
// even with equal values. The version must be written as an integer from 0 to 255, so 255 reads,
// 256 and -1 do not, and 1.0 and 1e0 are refused for their form although they equal 1. Bad UTF-8
// is refused even inside a value that would be ignored. settings_key_repeated inserts dpi 300
// ahead of the existing 203.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRequest,
    testing::Values(
        ReadCase{"status", R"({"type":"get_status","version":1})", true, 0},
        ReadCase{"unknown_key_ignored", R"({"type":"get_status","version":1,"extra":[1,{}]})", true,
                 0},
        ReadCase{"type_last", R"({"version":1,"type":"get_setup"})", true, 1},
        ReadCase{"other_version_reads", R"({"type":"get_status","version":2})", true, 0},
        ReadCase{"version_255", R"({"type":"get_status","version":255})", true, 0},
        ReadCase{"surrounding_space", " \t\r\n{\"type\":\"get_status\",\"version\":1} \n", true, 0},
        ReadCase{"repeated_unknown_key", R"({"type":"get_status","version":1,"x":1,"x":2})", true,
                 0},
        ReadCase{"repeated_key_in_unknown_object",
                 R"({"type":"get_status","version":1,"x":{"type":1,"type":2}})", true, 0},
        ReadCase{"deeply_nested_unknown", kDeepUnknown, true, 0},
        ReadCase{"save_setup", save_setup_with(kSettings), true, 2},
        ReadCase{
            "print_random_label",
            R"({"type":"print_random_label","version":1,"job":{"jobId":"s:F24","showId":"s",)"
            R"("listingId":"l","groupPrefix":"F","sequence":"24","code":"F24","detectedAt":"t"}})",
            true, 3},
        ReadCase{"print_manual_label",
                 R"({"type":"print_manual_label","version":1,"code":"F24","requestId":"u"})", true,
                 4},
        ReadCase{"reprint_last", R"({"type":"reprint_last","version":1})", true, 5},
        ReadCase{"set_paused", R"({"type":"set_paused","version":1,"paused":true})", true, 6},
        ReadCase{"set_prefixes", R"({"type":"set_prefixes","version":1,"prefixes":[]})", true, 7},
        ReadCase{"open_settings", R"({"type":"open_settings","version":1})", true, 8},

        ReadCase{"empty_object", "{}", false}, ReadCase{"empty_text", "", false},
        ReadCase{"not_object", "[1]", false},
        ReadCase{"no_version", R"({"type":"get_status"})", false},
        ReadCase{"version_256", R"({"type":"get_status","version":256})", false},
        ReadCase{"version_negative", R"({"type":"get_status","version":-1})", false},
        ReadCase{"version_fraction", R"({"type":"get_status","version":1.0})", false},
        ReadCase{"version_exponent", R"({"type":"get_status","version":1e0})", false},
        ReadCase{"version_text", R"({"type":"get_status","version":"1"})", false},
        ReadCase{"version_null", R"({"type":"get_status","version":null})", false},
        ReadCase{"unknown_type", R"({"type":"get_everything","version":1})", false},
        ReadCase{"type_not_text", R"({"type":1,"version":1})", false},
        ReadCase{"type_repeated", R"({"type":"get_status","type":"get_status","version":1})",
                 false},
        ReadCase{"version_repeated", R"({"type":"get_status","version":1,"version":1})", false},
        ReadCase{"two_documents",
                 R"({"type":"get_status","version":1}{"type":"get_status","version":1})", false},
        ReadCase{"trailing_bytes", R"({"type":"get_status","version":1} x)", false},
        ReadCase{"trailing_nul", std::string(R"({"type":"get_status","version":1})") + '\0', false},
        ReadCase{"nul_then_garbage",
                 std::string(R"({"type":"get_status","version":1})") + '\0' + "{]", false},
        ReadCase{"invalid_utf8_in_unknown_value",
                 "{\"type\":\"get_status\",\"version\":1,\"x\":\"\xC3\x28\"}", false},
        ReadCase{"invalid_utf8_outside_strings", "{\"type\":\"get_status\",\"version\":1}\xFF",
                 false},
        ReadCase{"lone_surrogate_escape", R"({"type":"get_status","version":1,"x":"\ud800"})",
                 false},
        ReadCase{"invalid_utf8_in_type", "{\"type\":\"\xFF\xFE\",\"version\":1}", false},
        ReadCase{"manual_without_request_id",
                 R"({"type":"print_manual_label","version":1,"code":"F24"})", false},
        ReadCase{"paused_not_bool", R"({"type":"set_paused","version":1,"paused":"yes"})", false},
        ReadCase{"prefixes_not_strings", R"({"type":"set_prefixes","version":1,"prefixes":[1]})",
                 false},
        ReadCase{"settings_not_object", save_setup_with("[]"), false},
        ReadCase{"settings_key_repeated",
                 save_setup_with(std::string(kSettings).replace(1, 0, R"("dpi":300,)")), false},
        ReadCase{"settings_dpi_fraction",
                 save_setup_with(std::string(kSettings).replace(kSettings.find("203"), 3, "203.0")),
                 false},
        ReadCase{
            "job_sequence_number",
            R"({"type":"print_random_label","version":1,"job":{"jobId":"s:F24","showId":"s",)"
            R"("listingId":"l","groupPrefix":"F","sequence":24,"code":"F24","detectedAt":"t"}})",
            false},
        ReadCase{"job_missing_code",
                 R"({"type":"print_random_label","version":1,"job":{"jobId":"s:F24","showId":"s",)"
                 R"("listingId":"l","groupPrefix":"F","sequence":"24","detectedAt":"t"}})",
                 false},
        ReadCase{"unterminated", R"({"type":"get_status","version":1)", false}),
    [](const testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

// The suite above compares only the variant index; here the members themselves are compared, so a
// reader that filled the wrong field would be caught.
TEST(ReadRequestValues, CarriesEveryField) {
  auto request = read_request(save_setup_with(kSettings));
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->version, 1);
  const AppSettings& s = std::get<SaveSetup>(request->body).settings;
  EXPECT_EQ(s.printerName, "Desk");
  // Exact comparison is fine because 0.5, -1 and 100 have exact float forms.
  EXPECT_EQ(s.offsetXMm, 0.5f);
  EXPECT_EQ(s.offsetYMm, -1.0f);
  EXPECT_EQ(s.scalePercent, 100.0f);
  // A JSON null reads as an empty optional, not as an empty string.
  EXPECT_EQ(s.logoData, std::nullopt);
  EXPECT_EQ(s.prefixes, (std::vector<std::string>{"A", "F"}));

  // The keys stand in reverse order and the version is 7: order carries no meaning, and reading
  // hands the version on without judging whether it is supported.
  auto manual =
      read_request(R"({"requestId":"r-1","code":"F24","version":7,"type":"print_manual_label"})");
  ASSERT_TRUE(manual.has_value()) << manual.error();
  EXPECT_EQ(manual->version, 7);
  EXPECT_EQ(std::get<PrintManualLabel>(manual->body).code, "F24");
  EXPECT_EQ(std::get<PrintManualLabel>(manual->body).requestId, "r-1");
}

// Looks for a fragment and not the full sentence, so the wording may change as long as the
// offending key or value is still named. The last case has only paperWidthIn; the first required
// member missing after it is paperHeightIn, reported with its path from the request down.
TEST(ReadRequestValues, DescriptionNamesTheProblem) {
  struct Case {
    std::string text;
    std::string mentions;
  };
  const Case cases[] = {
      {R"({"version":1})", "\"type\""},
      {R"({"type":"get_status"})", "\"version\""},
      {R"({"type":"nope","version":1})", "nope"},
      {R"({"type":"get_status","type":"get_status","version":1})", "more than once"},
      {save_setup_with(R"({"paperWidthIn":2})"), "settings.paperHeightIn"},
  };
  for (const Case& c : cases) {
    auto request = read_request(c.text);
    // Leaves the whole test on failure, so the cases after a wrongly accepted one are not run.
    ASSERT_FALSE(request.has_value()) << c.text;
    EXPECT_NE(request.error().find(c.mentions), std::string::npos) << request.error();
  }
}

// Carries no expected values: this suite asks only whether the text is readable, and the values
// are compared in separate tests.
struct SettingsCase {
  const char* name;
  std::string text;
  bool readable;
};

class ReadSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(ReadSettings, AppliesTypeRules) {
  auto settings = read_settings(GetParam().text);
  // The message picks its text by the outcome, because error() may not be called on a result that
  // holds a value.
  EXPECT_EQ(settings.has_value(), GetParam().readable)
      << (settings ? std::string("read") : settings.error());
}

// The first case leaves out printerName and logoData, which may be absent; paused and prefixes may
// not, though an empty prefixes list reads. dpi has the range of a 32-bit unsigned integer:
// 4294967295 passes, and 4294967296 is refused instead of wrapping round to 0. Repeating logoData
// is refused even though both values are null.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSettings,
    testing::Values(
        SettingsCase{"optional_strings_absent",
                     R"({"paperWidthIn":2,"paperHeightIn":1,"dpi":203,"offsetXMm":0,"offsetYMm":0,)"
                     R"("scalePercent":100,"paused":false,"prefixes":["A"]})",
                     true},
        SettingsCase{"dpi_uint_max",
                     R"({"paperWidthIn":2,"paperHeightIn":1,"dpi":4294967295,"offsetXMm":0,)"
                     R"("offsetYMm":0,"scalePercent":100,"paused":false,"prefixes":[]})",
                     true},
        SettingsCase{"dpi_above_uint",
                     R"({"paperWidthIn":2,"paperHeightIn":1,"dpi":4294967296,"offsetXMm":0,)"
                     R"("offsetYMm":0,"scalePercent":100,"paused":false,"prefixes":[]})",
                     false},
        SettingsCase{"dpi_fraction",
                     R"({"paperWidthIn":2,"paperHeightIn":1,"dpi":203.0,"offsetXMm":0,)"
                     R"("offsetYMm":0,"scalePercent":100,"paused":false,"prefixes":[]})",
                     false},
        SettingsCase{"without_prefixes",
                     R"({"paperWidthIn":2,"paperHeightIn":1,"dpi":203,"offsetXMm":0,)"
                     R"("offsetYMm":0,"scalePercent":100,"paused":false})",
                     false},
        SettingsCase{"without_paused",
                     R"({"paperWidthIn":2,"paperHeightIn":1,"dpi":203,"offsetXMm":0,)"
                     R"("offsetYMm":0,"scalePercent":100,"prefixes":[]})",
                     false},
        SettingsCase{"width_text",
                     R"({"paperWidthIn":"2","paperHeightIn":1,"dpi":203,"offsetXMm":0,)"
                     R"("offsetYMm":0,"scalePercent":100,"paused":false,"prefixes":[]})",
                     false},
        SettingsCase{
            "printer_name_number",
            R"({"printerName":5,"paperWidthIn":2,"paperHeightIn":1,"dpi":203,)"
            R"("offsetXMm":0,"offsetYMm":0,"scalePercent":100,"paused":false,"prefixes":[]})",
            false},
        SettingsCase{"logo_repeated",
                     R"({"logoData":null,"logoData":null,"paperWidthIn":2,"paperHeightIn":1,)"
                     R"("dpi":203,"offsetXMm":0,"offsetYMm":0,"scalePercent":100,"paused":false,)"
                     R"("prefixes":[]})",
                     false}),
    [](const testing::TestParamInfo<SettingsCase>& p) { return std::string(p.param.name); });

// 1e300 fits a double but lies far beyond the largest float, about 3.4e38, so narrowing gives
// infinity. Reading still succeeds, which means a caller must run validate before using the sizes.
TEST(ReadSettingsValues, HugeNumberBecomesInfiniteAndValidationRefusesIt) {
  auto settings = read_settings(
      R"({"paperWidthIn":1e300,"paperHeightIn":1,"dpi":203,"offsetXMm":0,"offsetYMm":0,)"
      R"("scalePercent":100,"paused":false,"prefixes":["A"]})");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_TRUE(std::isinf(settings->paperWidthIn));
  EXPECT_FALSE(validate(*settings).has_value());
  // JSON has no text for infinity, so the writer puts null and the output stays parseable.
  EXPECT_NE(to_json(*settings).find(R"("paperWidthIn":null)"), std::string::npos);
}

// The quotes in the listing force an escape on writing and its removal on reading. The last check
// shows that a job with only its id is refused, not filled up with empty strings.
TEST(ReadJob, StoredPayloadRoundTrips) {
  RandomLabelJob job{
      "show-1:F24", "show-1", "listing \"9\"", "F", "24", "F24", "2024-05-01T10:00:00.123+00:00"};
  auto back = read_job(to_json(job));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, job);
  EXPECT_FALSE(read_job(R"({"jobId":"a"})").has_value());
}

// Here the text is already gone, yet 203 and 203.0 can still be told apart, because the parsed
// value remembers whether a number was an integer or a floating one. A built object holds each key
// once, so the rule on repeated keys has nothing to catch on this path.
TEST(SettingsFromValue, AppliesTheSameRulesToABuiltValue) {
  nlohmann::json value = nlohmann::json::parse(kSettings);
  auto settings = settings_from_value(value);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->dpi, 203u);
  // Each assignment replaces the previous dpi and leaves the other members valid, so dpi alone
  // explains the refusal.
  value["dpi"] = 203.0;
  EXPECT_FALSE(settings_from_value(value).has_value());
  value["dpi"] = -1;
  EXPECT_FALSE(settings_from_value(value).has_value());
  EXPECT_FALSE(settings_from_value(nlohmann::json::array()).has_value());
}

// Floats show their ".0" while the integer dpi does not, and empty optionals are written as null,
// not left out.
TEST(WriteSettings, DefaultProfileExactText) {
  EXPECT_EQ(to_json(AppSettings::defaults()),
            R"({"printerName":null,"paperWidthIn":2.0,"paperHeightIn":1.0,"dpi":203,)"
            R"("offsetXMm":0.0,"offsetYMm":0.0,"scalePercent":100.0,"logoData":null,)"
            R"("paused":false,"prefixes":["A","B","C","D","E","F","G"]})");
}

// Values such as 97.3 and -2.7 have no exact binary form, so equality at the end holds only if the
// shortest text leads back to the very same float.
TEST(WriteSettings, RoundTripsThroughReading) {
  AppSettings s;
  s.printerName = "p21:AA:BB:CC:DD:EE:FF";
  s.paperWidthIn = 40.0f / 25.4f;
  s.paperHeightIn = 14.0f / 25.4f;
  s.dpi = 300;
  s.offsetXMm = -2.7f;
  s.offsetYMm = 0.1f;
  s.scalePercent = 97.3f;
  s.logoData = "data:image/svg+xml,<svg/>";
  s.paused = true;
  s.prefixes = {"Z"};
  const std::string text = to_json(s);
  // The comma is part of the check: without it the widened form 1.574803113937378 would match as
  // well.
  EXPECT_NE(text.find(R"("paperWidthIn":1.5748031,)"), std::string::npos) << text;
  auto back = read_settings(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

// Negative zero keeps its sign, which a numeric comparison could not show, as -0.0 equals 0.0.
TEST(FormatNumbers, ShortestFormWithWholeValuesMarked) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {2.0f, "2.0"},
      {100.0f, "100.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-3.0f, "-3.0"},
      {0.1f, "0.1"},
      {40.0f / 25.4f, "1.5748031"},
      {14.0f / 25.4f, "0.55118114"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
  // The same float as in the table, where eight digits were enough. As a double it has much closer
  // neighbours, so the shortest text that singles it out needs sixteen.
  EXPECT_EQ(format_double(static_cast<double>(40.0f / 25.4f)), "1.574803113937378");
  EXPECT_EQ(format_double(2.0), "2.0");
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
}

// payloadJson is a string that happens to contain JSON: its quotes are escaped and it is not
// embedded as an object. An empty error stays as null in a record.
TEST(WriteRecords, TableOrderAndNulls) {
  PrintJobRecord r{"s:F1:reprint:x", "s:F1", "F1", R"({"a":1})", "uncertain", "c", "u",
                   std::nullopt,     "lp-7"};
  EXPECT_EQ(to_json(r),
            R"({"jobId":"s:F1:reprint:x","sourceJobId":"s:F1","code":"F1",)"
            R"("payloadJson":"{\"a\":1}","status":"uncertain","createdAt":"c","updatedAt":"u",)"
            R"("error":null,"spoolReference":"lp-7"})");
  EXPECT_EQ(to_json(PrinterInfo{"Desk", "Desk printer", true}),
            R"({"name":"Desk","displayName":"Desk printer","isDefault":true})");
  EXPECT_EQ(to_json(RandomLabelJob{"j", "s", "l", "F", "2", "F2", "t"}),
            R"({"jobId":"j","showId":"s","listingId":"l","groupPrefix":"F","sequence":"2",)"
            R"("code":"F2","detectedAt":"t"})");
}

// Only an empty optional is dropped. A false "configured" and an empty setup object are present
// values and are written. The third case shows the last argument of ready turning the status into
// "paused", and success puts its third argument under "message".
TEST(WriteResponse, MembersAbsentAreLeftOut) {
  struct Case {
    NativeResponse response;
    const char* text;
  };
  const Case cases[] = {
      {NativeResponse::error("INVALID_JOB", "bad"),
       R"({"ok":false,"status":"failed","code":"INVALID_JOB","message":"bad"})"},
      {NativeResponse::ready(false, std::nullopt, false),
       R"({"ok":true,"status":"ready","configured":false})"},
      {NativeResponse::ready(true, "Desk", true),
       R"({"ok":true,"status":"paused","configured":true,"printerName":"Desk"})"},
      {NativeResponse::success("s:F1", "submitted", "lp-1"),
       R"({"ok":true,"jobId":"s:F1","status":"submitted","message":"lp-1"})"},
      {NativeResponse::success(std::nullopt, "ready", std::nullopt),
       R"({"ok":true,"status":"ready"})"},
      {NativeResponse::setup_answer(nlohmann::json::object()),
       R"({"ok":true,"setup":{},"status":"ready"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(c.response), c.text);
}

// Uses the same sizes as the round-trip test but expects the long digits, since setup_value turns
// each float into a double before it is written. Key order differs too: a record starts with
// "code" here and with "jobId" in its direct form. Nulls inside the setup stay, unlike absent
// members of the reply around it.
TEST(WriteResponse, SetupIsSortedAndWidened) {
  AppStatePayload state;
  state.settings.paperWidthIn = 40.0f / 25.4f;
  state.settings.paperHeightIn = 14.0f / 25.4f;
  state.printers = {{"Desk", "Desk printer", false}};
  state.recentJobs = {{"j", "j", "F1", "{}", "submitted", "c", "u", std::nullopt, "r"}};
  const std::string text = to_json(NativeResponse::setup_answer(setup_value(state)));
  EXPECT_EQ(text,
            R"({"ok":true,"setup":{"printers":[{"displayName":"Desk printer","isDefault":false,)"
            R"("name":"Desk"}],"recentJobs":[{"code":"F1","createdAt":"c","error":null,)"
            R"("jobId":"j","payloadJson":"{}","sourceJobId":"j","spoolReference":"r",)"
            R"("status":"submitted","updatedAt":"u"}],"settings":{"dpi":203,"logoData":null,)"
            R"("offsetXMm":0.0,"offsetYMm":0.0,"paperHeightIn":0.5511811375617981,)"
            R"("paperWidthIn":1.574803113937378,"paused":false,)"
            R"("prefixes":["A","B","C","D","E","F","G"],"printerName":null,)"
            R"("scalePercent":100.0}},"status":"ready"})");
}

// JSON demands escapes for the quote, the backslash and bytes below 0x20, so the slash, 0x7F and
// multi-byte characters pass through as they are. E2 80 is a proper start that was cut short and
// yields one replacement character; ED may not be followed by A0, so each of those three bytes is
// replaced by itself.
TEST(WriteStrings, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a/b", R"("a/b")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x96\xA8",
       "\"caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x96\xA8\""},
      // Bytes that are not UTF-8 (a Latin-1 printer name, a truncated sequence, a surrogate).
      {"Caf\xE9", "\"Caf\xEF\xBF\xBD\""},
      {"\xE2\x80", "\"\xEF\xBF\xBD\""},  // one cut sequence, one replacement
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json(NativeResponse::error("X", c.in)),
              R"({"ok":false,"status":"failed","code":"X","message":)" + c.out + "}");
  }
}

TEST(PrettyJson, TwoSpaceFormWithoutFinalNewline) {
  // Must be the ordered type, or the keys would come out sorted, with "b" ahead of "n" in the
  // nested object. In this notation a list of pairs that start with a string becomes an object,
  // while the single origin becomes a one-element array.
  nlohmann::ordered_json value = {
      {"allowed_origins", {"chrome-extension://abc/"}},
      {"empty", nlohmann::ordered_json::object()},
      {"list", nlohmann::ordered_json::array()},
      {"nested", {{"n", 1.5}, {"w", 2.0}, {"i", -3}, {"b", true}, {"z", nullptr}}},
      {"text", "/usr/bin/p\xC3\xA9llora\t\x02"},
  };
  EXPECT_EQ(to_pretty_json(value),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://abc/\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"list\": [],\n"
            "  \"nested\": {\n"
            "    \"n\": 1.5,\n"
            "    \"w\": 2.0,\n"
            "    \"i\": -3,\n"
            "    \"b\": true,\n"
            "    \"z\": null\n"
            "  },\n"
            "  \"text\": \"/usr/bin/p\xC3\xA9llora\\t\\u0002\"\n"
            "}");
}

// Space around the document is allowed, a second document or any other byte after it is not.
TEST(ParseValue, StrictDocument) {
  EXPECT_TRUE(parse_value(R"( {"path":"/x"} )").has_value());
  using namespace std::literals;
  // The sv suffix keeps the full length, so the last entry really is three bytes ending in NUL. As
  // a plain C string it would stop after "{}" and be a valid document.
  for (std::string_view bad :
       {""sv, "{"sv, "{} {}"sv, "{}x"sv, "\"\xFF\""sv, "{'a':1}"sv, "{}\0"sv}) {
    auto value = parse_value(bad);
    ASSERT_FALSE(value.has_value()) << bad;
    EXPECT_EQ(value.error().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace pellora::protocol
