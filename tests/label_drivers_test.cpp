// Labels printed through real CUPS label drivers, read back from what each driver sends to its
// printer: every label must come out as one label of its paper's size, with the code where the
// label PNG has it. A seller's Zebra or DYMO queue, or a driverless label printer, is set up this
// way; raw capture queues alone cannot show a label tiled over four.
//
// Each driver's test starts one scheduler with a queue at 203 and one at 300 dpi and prints the
// whole table through them: the paper sizes, with scale and offsets at their limits, through the
// printer module's submit (the real lp arguments) and once through the program itself.
// The distribution's own label drivers and a printer application: label_printers_test.cpp.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cups_fixture.hpp"
#include "driverless_printer.hpp"
#include "label_print_check.hpp"
#include "printed_pages.hpp"

namespace pellora::test {
namespace {

using test_support::CupsServer;

// The tests of label_print_check.hpp, here with CUPS's own label drivers and a driverless
// printer.
using LabelDriversTest = LabelPrintTest;

// CUPS's sample label drivers, behind the capture backend: the test reads what the driver sent.
struct CaptureDriver {
  Driver driver;
  std::string model;  // a model CUPS knows, or a driver file of ours (compiled with ppdc)
  std::string ppd_name;
};

void PrintTo(const CaptureDriver& capture, std::ostream* out) { *out << capture.driver.name; }

class LabelDriverTest : public LabelPrintTest,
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
    // These drivers print one whole label with the written lp arguments: the queue check
    // leaves them as they are.
    EXPECT_EQ(job->options.find("print-scaling"), std::string::npos) << job->options;
    EXPECT_EQ(job->printer, fmt::format("{}_{}", driver.name, c.dpi)) << c.name;
    check(driver, c, driver.decode(job->data));
  }
  EXPECT_EQ(jobs->size(), cases.size()) << (*cups)->log();
  print_figures();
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
    const std::string key = alnum(std::filesystem::path(c.file_name).stem().string());
    const auto document = std::ranges::find_if(
        documents, [&](const auto& d) { return alnum(d.name).find(key) != std::string::npos; });
    EXPECT_NE(document, documents.end()) << c.name << ": the printer received no " << c.file_name;
    if (document == documents.end()) continue;
    check(driver, c, driver.decode(document->data));
  }
  EXPECT_EQ(documents.size(), cases.size()) << (*cups)->log();
  print_figures();
}

}  // namespace
}  // namespace pellora::test
