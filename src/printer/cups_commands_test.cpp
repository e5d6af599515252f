/*
 * Checks what the CUPS commands are given and how their answers are read, in two layers. The first
 * tests call the parsing and formatting functions on plain text. The CupsToolsTest ones write
 * small shell scripts into a temporary folder, pass their paths in a CupsTools and go through
 * list_printers and submit, so that starting a process, its exit status, its output and the
 * wording of errors are covered together. The scripts leave evidence in files where a test must
 * know whether, or with what, a command ran.
 */
#include "printer/cups_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"
#include "printer/routing.hpp"

namespace pellora::printer {
namespace {

namespace fs = std::filesystem;
using protocol::AppSettings;
using protocol::PrinterInfo;
using namespace std::chrono_literals;

TEST(LpstatParsingTest, DestinationNamesFollowThePrinterLineRule) {
  struct Case {
    const char* label;
    std::string output;
    std::vector<std::string> names;
  };
  // A name runs from the first non-space after the 8-byte prefix to the next Unicode white space.
  // In the no-break space case it starts at byte 8 and ends at byte 14, where \xC2\xA0 begins,
  // which leaves "Office". A line with nothing after the prefix has equal start and end and is
  // dropped, and the indented "reason unknown" line fails the prefix test.
  const Case cases[] = {
      {"two queues in order",
       "printer Office is idle.  enabled since Tue 01 Jul 2025\n"
       "printer Label_Writer disabled since Tue 01 Jul 2025 -\n\treason unknown\n",
       {"Office", "Label_Writer"}},
      {"carriage returns before line feeds",
       "printer Office is idle.\r\nprinter Label_Writer is idle.\r\n",
       {"Office", "Label_Writer"}},
      {"last line without line feed",
       "printer Office is idle.\nprinter Label_Writer",
       {"Office", "Label_Writer"}},
      {"name ends the line with a carriage return", "printer Office\r\n", {"Office"}},
      {"extra spaces after the prefix", "printer   Office is idle.\n", {"Office"}},
      {"prefix alone", "printer \nprinter    \n", {}},
      {"printers is another word", "printers Office\n", {}},
      {"translated first word", "imprimante Office est inactive\nDrucker Office\n", {}},
      {"upper case", "Printer Office is idle.\n", {}},
      {"tab instead of the space", "printer\tOffice\n", {}},
      {"indented line", " printer Office\n", {}},
      {"name ends at a no-break space", "printer Office\xC2\xA0is idle\n", {"Office"}},
      {"non-ascii name", "printer B\xC3\xBCro is idle\n", {"B\xC3\xBCro"}},
      {"duplicates are kept", "printer Office\nprinter Office\n", {"Office", "Office"}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_printer_lines(c.output), c.names) << c.label;
}

TEST(LpstatParsingTest, DefaultIsTheTrimmedTextAfterTheFirstColon) {
  // Only the first colon splits: "a: b: c" is cut after "a:" and trimmed to "b: c". A colon with
  // nothing after it gives an empty string, which is a value and not nullopt. One invalid byte
  // rejects the whole output, even though the name before it is readable. Trimming covers Unicode
  // spaces, here U+3000 in front and U+00A0 behind.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"system default destination: Office\n", "Office"},
      {"system default destination: Office\r\n", "Office"},
      {"no system default destination\n", std::nullopt},
      {"", std::nullopt},
      {"system default destination: Office\xFF\n", std::nullopt},  // not UTF-8
      {"a: b: c\n", "b: c"},
      {"system default destination:\n", ""},
      {"destination:\xE3\x80\x80Label_Writer\xC2\xA0", "Label_Writer"},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(parse_default_destination(output), expected) << output;
  }
}

TEST(LpstatParsingTest, OnlyTheExactDefaultIsMarked) {
  // "office" differs from "Office" in case only, so a comparison that ignored case would mark two
  // entries at once.
  const std::vector<std::string> names{"Office", "Label_Writer", "office"};
  const std::pair<std::optional<std::string>, std::vector<bool>> cases[] = {
      {"Office", {true, false, false}},      {"Label_Writer", {false, true, false}},
      {"Office ", {false, false, false}},    {"", {false, false, false}},
      {std::nullopt, {false, false, false}},
  };
  for (const auto& [default_name, flags] : cases) {
    const auto printers = system_printers(names, default_name);
    ASSERT_EQ(printers.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(printers[i].name, names[i]);
      EXPECT_EQ(printers[i].displayName, names[i]);
      EXPECT_EQ(printers[i].isDefault, flags[i]) << default_name.value_or("(none)") << " " << i;
    }
  }
}

TEST(TrimFloatTest, WholeNumbersHaveNoDecimalsAndOthersTheShortestForm) {
  // Whole values take the branch with precision 0 and come out digit by digit, so 1e20f shows the
  // float nearest to it, 100000002004087734272. The others take the shortest fixed form, where
  // 1e-7f must not turn into an exponent. The two quotients are 40 mm and 14 mm in inches, rounded
  // to float before they are formatted.
  const std::pair<float, const char*> cases[] = {
      {2.0f, "2"},
      {3.0f, "3"},
      {4.0f, "4"},
      {0.0f, "0"},
      {1.5f, "1.5"},
      {0.5f, "0.5"},
      {static_cast<float>(40.0 / 25.4), "1.5748031"},
      {static_cast<float>(14.0 / 25.4), "0.5511811"},
      {0.1f, "0.1"},
      {2.25f, "2.25"},
      {1e-7f, "0.0000001"},
      {16777216.0f, "16777216"},
      {1e20f, "100000002004087734272"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(trim_float(value), text) << text;
}

TEST(LpArgumentsTest, EightArgumentsWithThePathLast) {
  struct Case {
    float width;
    float height;
    const char* path;
    const char* media;
  };
  // The last two paths look like options themselves. They must come out unchanged, as the "--" in
  // front of them is what makes lp read them as file names.
  const Case cases[] = {
      {2.0f, 1.0f, "/tmp/labels/label-1.png", "media=Custom.2x1in"},
      {3.0f, 2.0f, "/tmp/labels/label-1.png", "media=Custom.3x2in"},
      {4.0f, 2.0f, "label.png", "media=Custom.4x2in"},
      {static_cast<float>(40.0 / 25.4), static_cast<float>(14.0 / 25.4), "label.png",
       "media=Custom.1.5748031x0.5511811in"},
      {2.0f, 1.0f, "-d", "media=Custom.2x1in"},
      {2.0f, 1.0f, "--help.png", "media=Custom.2x1in"},
  };
  for (const auto& c : cases) {
    AppSettings settings;
    settings.paperWidthIn = c.width;
    settings.paperHeightIn = c.height;
    // The destination holds a space and still is one element: the arguments go to the process as a
    // list, so nothing is quoted or split.
    const std::vector<std::string> expected{"-d", "Label Writer",      "-o", c.media,
                                            "-o", "fit-to-page=false", "--", c.path};
    EXPECT_EQ(lp_arguments("Label Writer", c.path, settings), expected) << c.media << c.path;
    EXPECT_EQ(lp_arguments("Label Writer", c.path, settings, LpLayout::Written), expected);
    // The one change for a queue whose driver margins would tile the label: one option more,
    // still before the path.
    const std::vector<std::string> unscaled{
        "-d", "Label Writer",       "-o", c.media, "-o", "fit-to-page=false",
        "-o", "print-scaling=none", "--", c.path};
    EXPECT_EQ(lp_arguments("Label Writer", c.path, settings, LpLayout::Unscaled), unscaled);
  }
}

TEST(PrintErrorTest, DisplayTexts) {
  using Kind = PrintError::Kind;
  // The kind chooses the fixed words and the detail follows them unchanged, so an empty detail
  // leaves the text ending in a colon and a space.
  const std::pair<PrintError, const char*> cases[] = {
      {{Kind::NotConfigured, {}}, "printer is not configured"},
      {{Kind::EnumerationFailed, "lpstat: Scheduler is not running."},
       "unable to enumerate printers: lpstat: Scheduler is not running."},
      {{Kind::SubmissionFailed, "lp: Error - The printer or class does not exist."},
       "print submission failed: lp: Error - The printer or class does not exist."},
      {{Kind::SubmissionFailed, ""}, "print submission failed: "},
      {{Kind::UnsupportedPlatform, {}}, "this operating system is not supported"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// Stand-in commands for what a real CUPS does not produce on demand: odd outputs, odd exits,
// a command that is missing. They run through the same runner as the real tools.
class CupsToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. With an empty folder path, dir_ /
    // "lp" would be the relative path "lp" and the scripts would land in the working directory.
    ASSERT_FALSE(folder_.path().empty());
    // No Bluetooth bus: the lists below are the system printers alone.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    settings_.printerName = "Office";
  }
  // Writes an executable shell script and returns its path. The temporary stream closes at the end
  // of its statement, so the script is complete before anything runs it. A second call with the
  // same name replaces the content, which the loops over lpstat() rely on.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // An lpstat whose answers to -p and -d are given as shell commands.
  CupsTools lpstat(const std::string& on_p, const std::string& on_d) {
    // The listing code passes one argument, -p or -d, so "$1" picks the answer, and the exit
    // status of the chosen branch becomes that of the script. The lp path names no file, and
    // layout keeps its null default, so no print queue is asked over IPP.
    return {.lpstat = script("lpstat", "case \"$1\" in -p) " + on_p + ";; -d) " + on_d + ";; esac"),
            .lp = dir_ / "no-lp"};
  }

  // A file that is missing or empty reads as an empty string, so a command that never ran shows up
  // as a failed comparison.
  std::string read(const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  platform::TempDir folder_{"pellora-tools"};
  // Refers to the path inside folder_ and must stay declared after it, because members are
  // initialised in the order of their declaration.
  const fs::path& dir_ = folder_.path();
  AppSettings settings_;
};

TEST_F(CupsToolsTest, ListingRulesOverTheCommandsAnswers) {
  // The doubled backslashes leave \r and \n for the shell's printf to expand, so the carriage
  // returns really arrive in the output of the command.
  const std::string two =
      "printf 'printer Office is idle.\\r\\nprinter Label_Writer is idle.\\r\\n'";
  struct Case {
    const char* label;
    std::string on_p;
    std::string on_d;
    std::vector<PrinterInfo> expected;
  };
  // A failing -p still counts as success when its error text contains "No destinations added"
  // anywhere, and the list is then empty. For -d the exit status is ignored: the text before "exit
  // 1" still names the default. The octal \377 is the byte 0xFF, which makes that answer invalid
  // UTF-8 and costs only the default, not the printers.
  const Case cases[] = {
      {"default marked",
       two,
       "echo 'system default destination: Label_Writer'",
       {{"Office", "Office", false}, {"Label_Writer", "Label_Writer", true}}},
      {"default read despite a failing exit",
       two,
       "echo 'system default destination: Office'; exit 1",
       {{"Office", "Office", true}, {"Label_Writer", "Label_Writer", false}}},
      {"no colon, no default",
       two,
       "echo 'no system default destination'",
       {{"Office", "Office", false}, {"Label_Writer", "Label_Writer", false}}},
      {"invalid UTF-8, no default",
       two,
       "printf 'system default destination: Office\\377\\n'",
       {{"Office", "Office", false}, {"Label_Writer", "Label_Writer", false}}},
      {"no destinations", "echo 'lpstat: No destinations added.' >&2; exit 1", "exit 1", {}},
      {"no destinations in a longer text",
       "echo 'lpstat: error: No destinations added, try lpadmin' >&2; exit 1",
       "exit 1",
       {}},
  };
  for (const auto& c : cases) {
    const auto printers = list_printers(lpstat(c.on_p, c.on_d));
    ASSERT_TRUE(printers) << c.label << ": " << printers.error().display();
    EXPECT_EQ(*printers, c.expected) << c.label;
  }
}

TEST_F(CupsToolsTest, ListingFailuresCarryTheCommandsText) {
  struct Case {
    const char* label;
    std::string on_p;
    const char* display;
  };
  // The search for "No destinations added" is case-sensitive, so the lower-case text stays an
  // error. "lpstat: Success" ends with ": Success" and is replaced by a sentence that begins with
  // the file name of the tool. Other texts are passed on trimmed, and an empty one leaves the bare
  // prefix.
  const Case cases[] = {
      {"other error", "printf '  lpstat: Scheduler is not running.\\n' >&2; exit 1",
       "unable to enumerate printers: lpstat: Scheduler is not running."},
      {"lower-case variant is no empty CUPS", "echo 'lpstat: no destinations added.' >&2; exit 1",
       "unable to enumerate printers: lpstat: no destinations added."},
      {"failure with empty error", "exit 2", "unable to enumerate printers: "},
      // What libcups calls no error is no reason.
      {"a failure called success", "echo 'lpstat: Success' >&2; exit 1",
       "unable to enumerate printers: lpstat: the print server did not answer with its printers"},
  };
  for (const auto& c : cases) {
    // The answer to -d is a good one throughout, so the failure can come only from -p.
    const auto printers = list_printers(lpstat(c.on_p, "echo 'system default destination: X'"));
    ASSERT_FALSE(printers) << c.label;
    EXPECT_EQ(printers.error().kind, PrintError::Kind::EnumerationFailed);
    EXPECT_EQ(printers.error().display(), c.display) << c.label;
  }

  // Here the process cannot start at all. The text then comes from the runner and not from the
  // command's error output; error 2 is ENOENT.
  const auto missing = list_printers({.lpstat = dir_ / "no-lpstat", .lp = dir_ / "no-lp"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "unable to enumerate printers: No such file or directory (os error 2)");
}

TEST_F(CupsToolsTest, DefaultIsNotAskedForWhenTheListingFails) {
  const fs::path asked = dir_ / "asked-for-default";
  // The answer to -d creates a file, so its absence proves that lpstat was not run a second time.
  // An empty CUPS gives an empty list straight away, without a search for a default.
  const auto printers = list_printers(lpstat("echo 'lpstat: No destinations added.' >&2; exit 1",
                                             "touch '" + asked.string() + "'"));
  ASSERT_TRUE(printers);
  EXPECT_FALSE(fs::exists(asked));
}

TEST_F(CupsToolsTest, LpGetsTheArgumentsAndItsOutputIsTheReference) {
  const fs::path recorded = dir_ / "arguments";
  const CupsTools tools{
      .lpstat = dir_ / "no-lpstat",
      .lp = script("lp", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + recorded.string() +
                             "'\nprintf 'request id is Office-7 (1 file(s))\\r\\n'")};
  settings_.paperWidthIn = 3.0f;
  settings_.paperHeightIn = 2.0f;
  const auto reference = submit("-label.png", settings_, tools);
  ASSERT_TRUE(reference) << reference.error().display();
  EXPECT_EQ(*reference, "request id is Office-7 (1 file(s))");
  // No print-scaling option is expected: tools.layout is null, which means LpLayout::Written.
  EXPECT_EQ(read(recorded),
            "-d\nOffice\n-o\nmedia=Custom.3x2in\n-o\nfit-to-page=false\n--\n-label.png\n");
}

TEST_F(CupsToolsTest, LpOutcomes) {
  struct Case {
    const char* label;
    std::string body;
    std::expected<std::string, std::string> outcome;  // reference or display text
  };
  // The exit status decides first: a request id on standard output counts for nothing once lp
  // exits with 1, and the detail is then its trimmed error output. In the last case the shell
  // kills itself ($$ is its own process id) and has written nothing, so the detail is empty as
  // with a plain "exit 1".
  const Case cases[] = {
      {"empty output is an empty reference", "exit 0", ""},
      {"failure with its error trimmed",
       "echo 'request id is Office-1'; printf '\\tlp: Error - The printer or class does not "
       "exist.\\n\\n' >&2; exit 1",
       std::unexpected(
           "print submission failed: lp: Error - The printer or class does not exist.")},
      {"failure with empty error", "exit 1", std::unexpected("print submission failed: ")},
      {"ended by a signal", "kill -KILL $$", std::unexpected("print submission failed: ")},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own script, lp1 to lp4.
    const CupsTools tools{.lpstat = dir_ / "no-lpstat",
                          .lp = script("lp" + std::to_string(++n), c.body)};
    const auto result = submit(dir_ / "label.png", settings_, tools);
    if (c.outcome) {
      ASSERT_TRUE(result) << c.label << ": " << result.error().display();
      EXPECT_EQ(*result, *c.outcome) << c.label;
    } else {
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error().kind, PrintError::Kind::SubmissionFailed) << c.label;
      EXPECT_EQ(result.error().display(), c.outcome.error()) << c.label;
    }
  }
}

TEST_F(CupsToolsTest, LpThatCannotStartAndMissingPrinterName) {
  const CupsTools tools{.lpstat = dir_ / "no-lpstat", .lp = dir_ / "no-lp"};
  const auto missing = submit(dir_ / "label.png", settings_, tools);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "print submission failed: No such file or directory (os error 2)");

  // The same tools are used again, so an attempt to run lp would give SubmissionFailed; the
  // NotConfigured kind shows that the missing name is noticed before that.
  settings_.printerName.reset();
  const auto unconfigured = submit(dir_ / "label.png", settings_, tools);
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().kind, PrintError::Kind::NotConfigured);
  EXPECT_EQ(unconfigured.error().display(), "printer is not configured");
}

TEST_F(CupsToolsTest, P21NamesGoToTheP21AndItsMessageIsKept) {
  const fs::path ran = dir_ / "lp-ran";
  const CupsTools tools{.lpstat = dir_ / "no-lpstat",
                        .lp = script("lp", "touch '" + ran.string() + "'")};
  settings_.printerName = "p21:AA:BB:CC:DD:EE:FF";
  const fs::path label = dir_ / "label.png";
  // Called directly first to learn the message, which is not written out here because it comes
  // from the P21 code. The routed call below must carry the same text as its detail.
  const auto direct = p21::submit(label, "AA:BB:CC:DD:EE:FF", settings_);
  ASSERT_FALSE(direct) << "no P21 can be reached from a test";

  const auto result = submit(label, settings_, tools);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PrintError::Kind::SubmissionFailed);
  EXPECT_EQ(result.error().detail, direct.error());
  // A failed P21 submission must not fall back to lp, whose script would have left this file.
  EXPECT_FALSE(fs::exists(ran));

  // The prefix is matched with its case: in capitals the name is an ordinary CUPS destination, so
  // lp runs and creates the file.
  settings_.printerName = "P21:AA:BB:CC:DD:EE:FF";
  EXPECT_TRUE(submit(label, settings_, tools));
  EXPECT_TRUE(fs::exists(ran));
}

// Shortened here only; the program's own limits are 10 s for a listing and 30 s for lp.
CupsLimits quick_limits() {
  // output_limit keeps its default of 4 << 20 bytes, which is why the expected texts below speak
  // of 4 MiB.
  CupsLimits limits;
  limits.listing = 300ms;
  limits.submission = 300ms;
  return limits;
}

TEST_F(CupsToolsTest, StuckOrRunawayCommandsAreStoppedAndSaidSo) {
  const std::string two = "printf 'printer Office is idle.\\nprinter Label_Writer is idle.\\n'";
  const std::string forever = "while :; do sleep 1; done";
  struct Case {
    const char* label;
    std::string on_p;
    std::string on_d;
    std::string tail;  // after the command's path
  };
  // Being stopped outranks whatever was printed before: a valid printer line or "No destinations
  // added" does not save the run. Both lpstat runs share the 300 ms, so after a listing of 20 ms
  // the -d run gets about 280 ms, yet the message names the full limit. The limit on output holds
  // for standard error as well. "yes" has to pass 4 MiB within the 300 ms, or the case would end
  // with the text about the deadline.
  const Case cases[] = {
      {"listing never returns", "echo 'printer Office is idle.'; " + forever, "exit 0",
       " did not finish within 300 ms and was stopped"},
      {"default never returns", two, forever, " did not finish within 300 ms and was stopped"},
      {"listing without end", "yes 'printer Office is idle.'", "exit 0",
       " wrote more than 4 MiB of output and was stopped"},
      {"errors without end", "yes 'lpstat: No destinations added.' >&2; exit 1", "exit 0",
       " wrote more than 4 MiB of output and was stopped"},
  };
  for (const auto& c : cases) {
    const CupsTools tools = lpstat(c.on_p, c.on_d);
    const auto printers = list_printers(tools, quick_limits());
    ASSERT_FALSE(printers) << c.label;
    EXPECT_EQ(printers.error().kind, PrintError::Kind::EnumerationFailed) << c.label;
    EXPECT_EQ(printers.error().display(),
              "unable to enumerate printers: " + tools.lpstat.string() + c.tail)
        << c.label;
  }

  // Both scripts print a request id, and the submission still fails, because an lp that had to be
  // stopped gives no reference.
  const std::pair<std::string, std::string> lp_cases[] = {
      {"echo 'request id is Office-1 (1 file(s))'; " + forever,
       " did not finish within 300 ms and was stopped"},
      {"yes 'request id is Office-1 (1 file(s))'",
       " wrote more than 4 MiB of output and was stopped"},
  };
  for (const auto& [body, tail] : lp_cases) {
    const CupsTools tools{.lpstat = dir_ / "no-lpstat", .lp = script("lp", body)};
    const auto result = submit(dir_ / "label.png", settings_, tools, quick_limits());
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().kind, PrintError::Kind::SubmissionFailed);
    EXPECT_EQ(result.error().display(), "print submission failed: " + tools.lp.string() + tail);
  }
}

TEST_F(CupsToolsTest, CommandsRunInTheCLocaleAndTheRestOfTheEnvironmentIsKept) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  // The script's own shell expands the variables, so the line shows the environment of the child.
  // It begins with "printer " and has no further space, so the listing reads all four values as
  // one name, while submit returns the whole line.
  const std::string report = "echo \"printer ${LC_ALL}_${LC_MESSAGES}_${LANG}_${CUPS_SERVER}\"";
  ::setenv("CUPS_SERVER", "/run/private.sock", 1);
  const auto printers = list_printers(lpstat(report, "exit 1"));
  const CupsTools tools{.lpstat = dir_ / "no-lpstat", .lp = script("lp", report)};
  const auto reference = submit(dir_ / "label.png", settings_, tools);
  // The C locale is set for the child alone; the variables of this process must be as they were.
  EXPECT_STREQ(::getenv("LC_ALL"), "de_DE.UTF-8");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
  ::unsetenv("CUPS_SERVER");
  // These checks wait until the variables are unset: a failed ASSERT leaves the test at once, and
  // the German locale would stay set for the tests after it.
  ASSERT_TRUE(printers) << printers.error().display();
  ASSERT_EQ(printers->size(), 1u);
  // LC_ALL and LC_MESSAGES are both replaced by C, while LANG and CUPS_SERVER come through as set
  // above.
  EXPECT_EQ((*printers)[0].name, "C_C_de_DE.UTF-8_/run/private.sock");
  ASSERT_TRUE(reference) << reference.error().display();
  EXPECT_EQ(*reference, "printer C_C_de_DE.UTF-8_/run/private.sock");
}

}  // namespace
}  // namespace pellora::printer
