// A P21's health as the window shows it: the status replies of the window's own prints, each a
// real conversation with the virtual printer on a socketpair (the Bluetooth link is the one
// part that cannot exist here), through the real store, renderer and printing road.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/store.hpp"
#include "main/linked_print_port.hpp"
#include "p21/print_job.hpp"
#include "p21_test_support.hpp"
#include "platform/uuid.hpp"
#include "printer/printer.hpp"
#include "service/service.hpp"
#include "service_support.hpp"

namespace pellora::service {
namespace {

constexpr std::string_view kPrinter = "p21:AA:BB:CC:DD:EE:FF";

// The real printing path, but a P21's conversation runs with the virtual printer that the test
// set up for the next print, and its failure is worded as the printer module words it.
class VirtualP21Port final : public PrintPort {
 public:
  std::unique_ptr<p21::test::PrinterOnSocketpair> next;

  std::expected<std::filesystem::path, std::string> render_label(
      std::string_view code, const protocol::AppSettings& settings,
      const std::filesystem::path& output_dir) override {
    return real_.render_label(code, settings, output_dir);
  }
  std::expected<std::vector<protocol::PrinterInfo>, std::string> list_printers() override {
    return real_.list_printers();
  }
  std::expected<std::string, std::string> submit(const std::filesystem::path& label_path,
                                                 const protocol::AppSettings& settings) override {
    auto printer = std::move(next);
    auto sent = p21::submit_with(label_path, kPrinter.substr(4), settings, printer->opener());
    if (!sent) {
      return std::unexpected(
          printer::PrintError{printer::PrintError::Kind::SubmissionFailed, sent.error()}.display());
    }
    return sent;
  }
  std::expected<protocol::PrinterStatus, std::string> printer_status(
      std::string_view printer, const std::optional<protocol::PaperQuery>& paper) override {
    return real_.printer_status(printer, paper);
  }
  std::expected<std::vector<std::optional<protocol::SpoolerJob>>, std::string> spooler_jobs(
      const std::vector<protocol::SpooledLabel>& labels) override {
    return real_.spooler_jobs(labels);
  }
  std::expected<void, std::string> cancel_spooled(
      const std::vector<protocol::SpooledLabel>& labels) override {
    return real_.cancel_spooled(labels);
  }
  std::expected<std::vector<std::uint8_t>, std::string> preview_label(
      std::string_view code, const protocol::AppSettings& settings) override {
    return real_.preview_label(code, settings);
  }
  std::expected<std::vector<std::uint8_t>, std::string> logo_picture(
      std::string_view logo_data, std::uint32_t longest_side) override {
    return real_.logo_picture(logo_data, longest_side);
  }

 private:
  main::LinkedPrintPort real_;
};

TEST(P21HealthTest, TheWindowShowsWhatTheP21SaidToItsLastPrint) {
  testing::ScopedHome home;
  protocol::AppSettings settings = p21::test::p21_settings();
  settings.printerName = std::string(kPrinter);
  ASSERT_TRUE(db::Database::open_in(home.data_dir())->save_settings(settings));
  VirtualP21Port port;
  JobsWatch watch(port);

  auto unknown = watch.printer_status(std::nullopt, std::nullopt);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->state, "idle");
  EXPECT_THAT(unknown->message, ::testing::StartsWith("No word from this P21 yet"));

  struct Step {
    const char* replies;  // the virtual printer's script for one print
    const char* state;
    std::vector<std::string> reasons;
    const char* message;
  };
  const Step steps[] = {
      {"ready", "idle", {}, "Ready at "},
      {"lid-open", "stopped", {"door-open"}, "Lid open at "},
      // A busy printer says nothing of its health: the last word stands.
      {"busy", "stopped", {"door-open"}, "Lid open at "},
      {"ready,no-roll", "stopped", {"media-empty"}, "No label roll at "},
      {"ready", "idle", {}, "Ready at "},
  };
  int code = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.replies);
    port.next = std::make_unique<p21::test::PrinterOnSocketpair>(p21::test::script(step.replies));
    (void)print_manual_label("F" + std::to_string(++code), platform::Uuid::random_v4().hyphenated(),
                             watch.printing_port());
    auto status = watch.printer_status(std::nullopt, std::nullopt);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->printer, kPrinter);
    EXPECT_EQ(status->state, step.state);
    EXPECT_EQ(status->reasons, step.reasons);
    EXPECT_THAT(status->message, ::testing::StartsWith(step.message));
    EXPECT_TRUE(status->accepting);
    EXPECT_EQ(status->waiting, 0);
  }

  // Another process's memory is its own: a watch that printed nothing knows nothing.
  VirtualP21Port other_port;
  JobsWatch other(other_port);
  EXPECT_EQ(other.printer_status(std::string(kPrinter), std::nullopt)->message, unknown->message);
}

TEST(P21HealthTest, OnlyTheRollItPrintsFitsAP21) {
  const protocol::PaperQuery p21_label{40.0f / 25.4f, 14.0f / 25.4f, 203};
  struct Case {
    protocol::PaperQuery paper;
    const char* verdict;
  };
  const Case cases[] = {
      {p21_label, "whole"},
      {{40.0f / 25.4f, 14.0f / 25.4f, 300}, "refused"},
      {{2.0f, 1.0f, 203}, "refused"},
  };
  for (const Case& c : cases) {
    auto status = p21_status(kPrinter, std::nullopt, c.paper);
    ASSERT_TRUE(status.fit);
    EXPECT_EQ(status.fit->verdict, c.verdict);
  }
  EXPECT_FALSE(p21_status(kPrinter, std::nullopt, std::nullopt).fit);
}

}  // namespace
}  // namespace pellora::service
