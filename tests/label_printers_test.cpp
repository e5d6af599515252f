// The label printers sellers set up on Debian, with the distribution's own drivers: a Brother
// QL and a P-touch (printer-driver-ptouch), a DYMO LabelWriter 450 and a 4XL
// (printer-driver-dymo), and a printer application (lprint) with a DYMO and a Zebra printer
// behind driverless queues ("lpadmin -m everywhere"). Every paper size at 203 and 300 dpi goes
// through the printer module's submit (the queue is asked, then lp) and one label through the
// program itself; what each driver sent to its printer is read back as pages of dots.
//
// Before printing, the fit check judges each size on the live queue. A label must then come out
// as the verdict says: one whole label at true size ("whole"), one label no wider than the head
// the verdict names ("cut"), one label shrunk to the verdict's percent ("shrunk"), or nothing
// ("refused"). Never more than one label for one label. The verdicts themselves are pinned
// below, so that a check that says "unknown" to everything fails as well.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cups_fixture.hpp"
#include "label_print_check.hpp"
#include "printed_pages.hpp"
#include "printer/cups_commands.hpp"
#include "printer/fit_check.hpp"
#include "printer/spooler.hpp"
#include "printer_application.hpp"

namespace pellora::test {
namespace {

using test_support::CupsServer;
using test_support::DotPages;

struct RealPrinter {
  Driver driver;
  std::string model;                 // lpadmin -m: a driver queue
  std::vector<std::string> options;  // its defaults
  std::string application_driver;    // lprint's driver: a driverless queue in front of lprint
  // The fit check's verdict for each paper (by name), whatever the label's dpi.
  std::map<std::string, std::string> verdicts;
  // Whether lp gets print-scaling=none on this queue (the driver's margins would tile).
  bool unscaled = false;
};

void PrintTo(const RealPrinter& printer, std::ostream* out) { *out << printer.driver.name; }

class LabelPrinterTest : public LabelPrintTest,
                         public ::testing::WithParamInterface<RealPrinter> {};

TEST_P(LabelPrinterTest, EveryLabelPrintsAsTheFitCheckSaid) {
  const RealPrinter& param = GetParam();
  const Driver& driver = param.driver;
  auto cups = CupsServer::start({.queues = {}, .default_queue = std::nullopt});
  ASSERT_TRUE(cups) << cups.error();
  const std::string queue_name = driver.name;
  const auto queue = [&](std::uint32_t) { return queue_name; };
  std::unique_ptr<test_support::PrinterApplication> app;
  if (param.application_driver.empty()) {
    auto added = (*cups)->add_driver_queue(queue_name, param.model, param.options);
    ASSERT_TRUE(added) << added.error();
  } else {
    auto started = test_support::PrinterApplication::start({{"label", param.application_driver}});
    ASSERT_TRUE(started) << started.error();
    app = std::move(*started);
    auto added = (*cups)->add_everywhere_queue(queue_name, app->uri("label"));
    ASSERT_TRUE(added) << added.error() << "\n" << app->log();
  }

  // The verdicts, asked as the setup page and the print ask them.
  std::map<std::pair<std::string, std::uint32_t>, protocol::FitVerdict> verdicts;
  for (const LabelSize& size : kLabelSizes) {
    SCOPED_TRACE(fmt::format("{} at {} dpi", size.paper.name, size.dpi));
    const protocol::PaperQuery paper{size.paper.width_in, size.paper.height_in, size.dpi};
    auto connection = printer::IppConnection::open();
    ASSERT_TRUE(connection) << connection.error().display();
    auto fit = printer::check_fit(*connection, queue_name, paper);
    ASSERT_TRUE(fit) << fit.error().display();
    EXPECT_EQ(fit->verdict.verdict, param.verdicts.at(size.paper.name)) << fit->verdict.detail;
    EXPECT_EQ(fit->needs_unscaled_print, param.unscaled);
    const auto settings = settings_for(size, kCalibrations[0], queue_name);
    EXPECT_EQ(printer::queue_layout(queue_name, settings),
              param.unscaled ? printer::LpLayout::Unscaled : printer::LpLayout::Written);
    verdicts[{size.paper.name, size.dpi}] = fit->verdict;
  }

  auto through_program = print_through_program(driver, queue, (*cups)->socket_path().string());
  ASSERT_TRUE(through_program);
  const std::vector<PrintCase> cases =
      print_table(driver, queue, std::span(kCalibrations).first(1));
  auto idle = (*cups)->wait_until_idle(std::chrono::minutes(3));
  ASSERT_TRUE(idle) << idle.error();

  // What reached each printer, by the label's file name (lprint names its output after the
  // job, the capture backend keeps the job's title).
  std::map<std::string, std::string> sent;
  std::string program_label;
  if (app) {
    for (const auto& document : app->documents("label")) sent[alnum(document.name)] = document.data;
  } else {
    for (const auto& job : (*cups)->captured_jobs()) {
      EXPECT_FALSE(job.failed) << job.title;
      // lp's arguments as the queue check chose them, through the program as through submit.
      EXPECT_EQ(job.options.find("print-scaling=none") != std::string::npos, param.unscaled)
          << job.options;
      sent[alnum(job.title)] = job.data;
      if (job.id == 1) program_label = alnum(job.title);
    }
  }
  const auto take =
      [&](const std::string& key) -> std::optional<std::expected<DotPages, std::string>> {
    const auto found = std::ranges::find_if(sent, [&](const auto& entry) {
      return !key.empty() && entry.first.find(key) != std::string::npos;
    });
    if (found == sent.end()) return std::nullopt;
    auto decoded = driver.decode(found->second);
    sent.erase(found);
    return decoded;
  };
  const auto verdict_for = [&](const PrintCase& c) {
    const auto size = std::ranges::find_if(kLabelSizes, [&](const LabelSize& s) {
      return s.paper.width_in == c.paper.paperWidthIn && s.paper.height_in == c.paper.paperHeightIn;
    });
    return verdicts.at({size->paper.name, c.dpi});
  };
  for (const PrintCase& c : cases) {
    expect_verdict(driver, c, take(alnum(std::filesystem::path(c.file_name).stem().string())),
                   verdict_for(c));
  }
  // The program's label: its name is the one no case here chose.
  if (app && sent.size() == 1) program_label = sent.begin()->first;
  expect_verdict(driver, *through_program, take(program_label), verdict_for(*through_program));
  EXPECT_TRUE(sent.empty()) << sent.size() << " document(s) no label accounts for";
  print_figures();
  if (HasFailure()) std::cerr << (*cups)->log() << (app ? app->log() : std::string()) << "\n";
}

// A scheduler that stops answering (SIGSTOP) costs a print the queue check's deadline, and the
// label then goes out with the written arguments; the setup page hears that the size could not
// be checked.
TEST(QueueCheckTest, AStuckSchedulerLeavesTheWrittenArguments) {
  auto cups = CupsServer::start({.queues = {}, .default_queue = std::nullopt});
  ASSERT_TRUE(cups) << cups.error();
  auto added = (*cups)->add_driver_queue(
      "QL", "ptouch:0/ppd/ptouch-driver/Brother-QL-800-ptouch-ql.ppd", {});
  ASSERT_TRUE(added) << added.error();
  protocol::AppSettings settings;
  settings.printerName = "QL";
  EXPECT_EQ(printer::queue_layout("QL", settings), printer::LpLayout::Unscaled);
  auto connection = printer::IppConnection::open(std::chrono::milliseconds(300));
  ASSERT_TRUE(connection) << connection.error().display();
  const auto whole = connection->printer_ppd("QL");
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_TRUE(whole->starts_with("*PPD-Adobe"));
  // Read only as far as the margins, and the connection still serves the next request.
  const auto head = connection->printer_ppd("QL", "*HWMargins:");
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_LT(head->size(), whole->size());
  EXPECT_TRUE(head->ends_with("*HWMargins: 4.32 8.40 4.32 8.4\n"))
      << head->substr(head->size() - 80);
  EXPECT_TRUE(connection->printer_attributes("QL", printer::fit_attributes()));
  EXPECT_EQ(connection->printer_ppd("No_Such_Queue").error().kind,
            printer::IppError::Kind::NotFound);

  (*cups)->pause();
  EXPECT_EQ(printer::queue_layout("QL", settings, std::chrono::milliseconds(300)),
            printer::LpLayout::Written);
  const auto ppd = connection->printer_ppd("QL");
  ASSERT_FALSE(ppd);
  EXPECT_EQ(ppd.error().kind, printer::IppError::Kind::NotAnswering);
  const auto status =
      printer::printer_status("QL", protocol::PaperQuery{}, std::chrono::milliseconds(300));
  (*cups)->resume();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "unreachable");
  ASSERT_TRUE(status->fit);
  EXPECT_EQ(status->fit->verdict, "unknown");
  EXPECT_NE(status->fit->detail.find("did not answer"), std::string::npos) << status->fit->detail;
}

const std::map<std::string, std::string> kAllWhole{
    {"2x1 in", "whole"}, {"3x2 in", "whole"}, {"4x2 in", "whole"}, {"40x14 mm", "whole"}};

INSTANTIATE_TEST_SUITE_P(
    DistributionDrivers, LabelPrinterTest,
    ::testing::Values(
        // Its PPD keeps margins on every size: without print-scaling=none CUPS tiled each label
        // over four. Its widest tape is 62 mm.
        RealPrinter{
            {"Brother_QL_800", test_support::decode_brother, false, true, false, 300, true},
            "ptouch:0/ppd/ptouch-driver/Brother-QL-800-ptouch-ql.ppd",
            {},
            "",
            {{"2x1 in", "whole"}, {"3x2 in", "cut"}, {"4x2 in", "cut"}, {"40x14 mm", "whole"}},
            true},
        // A P-touch prints across its tape, 24 mm at the widest: every label size is wider.
        RealPrinter{
            {"Brother_PT_P700", test_support::decode_brother, false, true, false, 180, true},
            "ptouch:0/ppd/ptouch-driver/Brother-PT-P700-ptouch-pt.ppd",
            {},
            "",
            {{"2x1 in", "cut"}, {"3x2 in", "cut"}, {"4x2 in", "cut"}, {"40x14 mm", "cut"}}},
        // A 2.24 in head.
        RealPrinter{
            {"DYMO_LabelWriter_450", test_support::decode_dymo, true, true, false, 300, true},
            "dymo:0/cups/model/lw450.ppd",
            {"Resolution=300dpi"},
            "",
            {{"2x1 in", "whole"}, {"3x2 in", "cut"}, {"4x2 in", "cut"}, {"40x14 mm", "whole"}}},
        RealPrinter{
            {"DYMO_LabelWriter_4XL", test_support::decode_dymo, true, true, false, 300, true},
            "dymo:0/cups/model/lw4xl.ppd",
            {},
            "",
            kAllWhole},
        // lprint keeps 5.25 mm free at the top and bottom of a DYMO label and shrinks what it
        // prints to fit; it cancels sizes beyond its 2.31 in.
        RealPrinter{{"lprint_DYMO_450", test_support::decode_dymo, true, true, false, 300},
                    "",
                    {},
                    "dymo_lw-450",
                    {{"2x1 in", "shrunk"},
                     {"3x2 in", "refused"},
                     {"4x2 in", "refused"},
                     {"40x14 mm", "shrunk"}}},
        RealPrinter{{"lprint_Zebra_ZPL", test_support::decode_zpl, false, true, false, 203},
                    "",
                    {},
                    "zpl_2inch-203dpi-dt",
                    kAllWhole}),
    [](const ::testing::TestParamInfo<RealPrinter>& printer_info) {
      return std::string(printer_info.param.driver.name);
    });

}  // namespace
}  // namespace pellora::test
