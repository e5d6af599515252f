// The printer list and a print's answer in the seller's language: CUPS translates what lpstat
// and lp print, and the program reads that output for fixed English words.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cups_fixture.hpp"
#include "platform/temp_dir.hpp"
#include "printer/printer.hpp"

namespace pellora::printer {
namespace {

using protocol::AppSettings;
using protocol::PrinterInfo;
using test_support::CupsServer;

constexpr const char* kLanguages[] = {"de_DE.UTF-8", "es_ES.UTF-8", "pt_BR.UTF-8", "ja_JP.UTF-8"};
constexpr const char* kLocaleVariables[] = {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"};

// Every variable a desktop sets for its language, as the browser passes them on to the host.
class SellerLanguage {
 public:
  explicit SellerLanguage(const char* language) {
    for (const char* name : kLocaleVariables) ::setenv(name, language, 1);
  }
  ~SellerLanguage() {
    for (const char* name : kLocaleVariables) ::unsetenv(name);
  }
  SellerLanguage(const SellerLanguage&) = delete;
  SellerLanguage& operator=(const SellerLanguage&) = delete;
};

class PrinterLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kLocaleVariables) ::unsetenv(name);
    // Only the scheduler decides the default, and no Bluetooth bus adds to the list.
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    label_ = home_.path() / "label-1.png";
    // Any bytes do: the raw queue hands them to the capture backend unchanged.
    std::ofstream(label_, std::ios::binary) << "\x89PNG\r\n\x1a\n";
  }

  static AppSettings settings_for(std::string printer) {
    AppSettings settings;
    settings.printerName = std::move(printer);
    return settings;
  }

  platform::TempDir home_{"pellora-locale"};
  std::filesystem::path label_;
};

TEST_F(PrinterLocaleTest, PrinterListAndDefaultAreTheSameInEveryLanguage) {
  auto cups = CupsServer::start({.queues = {"Label_Writer", "Office"}, .default_queue = "Office"});
  ASSERT_TRUE(cups) << cups.error();
  const auto english = list_printers();
  ASSERT_TRUE(english) << english.error().display();
  ASSERT_EQ(*english, (std::vector<PrinterInfo>{{"Label_Writer", "Label_Writer", false},
                                                {"Office", "Office", true}}));
  for (const char* language : kLanguages) {
    SellerLanguage seller(language);
    const auto printers = list_printers();
    ASSERT_TRUE(printers) << language << ": " << printers.error().display();
    EXPECT_EQ(*printers, *english) << language;
  }
}

TEST_F(PrinterLocaleTest, SchedulerWithoutDestinationsIsAnEmptyListInEveryLanguage) {
  auto cups = CupsServer::start({.queues = {}, .default_queue = std::nullopt});
  ASSERT_TRUE(cups) << cups.error();
  for (const char* language : kLanguages) {
    SellerLanguage seller(language);
    const auto printers = list_printers();
    ASSERT_TRUE(printers) << language << ": " << printers.error().display();
    EXPECT_TRUE(printers->empty()) << language;
  }
}

TEST_F(PrinterLocaleTest, PrintAnswerIsTheEnglishRequestIdInEveryLanguage) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  for (const char* language : kLanguages) {
    SellerLanguage seller(language);
    const auto reference = submit(label_, settings_for("Office"));
    ASSERT_TRUE(reference) << language << ": " << reference.error().display();
    EXPECT_TRUE(
        std::regex_match(*reference, std::regex(R"(request id is Office-\d+ \(1 file\(s\)\))")))
        << language << ": " << *reference;
  }
  auto jobs = (*cups)->wait_for_jobs(std::size(kLanguages));
  ASSERT_TRUE(jobs) << jobs.error();
  EXPECT_EQ(jobs->size(), std::size(kLanguages));
}

}  // namespace
}  // namespace pellora::printer
