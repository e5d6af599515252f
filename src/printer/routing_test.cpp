/*
 * Pins the two naming rules that routing rests on: the entries made from paired devices and the
 * names that count as a P21. The devices are passed in by hand, so neither test needs a CUPS
 * scheduler or Bluetooth.
 */
#include "printer/routing.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace pellora::printer {
namespace {

using protocol::PrinterInfo;

TEST(P21ListingTest, PairedDevicesFollowTheSystemPrinters) {
  std::vector<PrinterInfo> printers{{"Office", "Office", true}};
  const p21::PairedP21 devices[] = {{"NELKO P21", "AA:BB:CC:DD:EE:FF"},
                                    {"P21 spare", "01:02:03:04:05:06"}};
  append_p21_printers(printers, devices);
  const std::vector<PrinterInfo> expected{
      {"Office", "Office", true},
      {"p21:AA:BB:CC:DD:EE:FF", "NELKO P21 (Bluetooth)", false},
      {"p21:01:02:03:04:05:06", "P21 spare (Bluetooth)", false},
  };
  EXPECT_EQ(printers, expected);
}

TEST(PrinterNameTest, OnlyLowerCaseP21PrefixAddressesAP21) {
  // Only the prefix is judged: "p21:" passes without an address, while a leading space, a capital
  // P or a missing colon does not.
  const std::pair<const char*, bool> cases[] = {
      {"p21:AA:BB:CC:DD:EE:FF", true},
      {"p21:", true},
      {"P21:AA:BB:CC:DD:EE:FF", false},
      {"p21", false},
      {"p21-x", false},
      {" p21:AA", false},
      {"Office", false},
      {"", false},
  };
  for (const auto& [name, p21] : cases) EXPECT_EQ(is_p21_printer_name(name), p21) << name;
}

}  // namespace
}  // namespace pellora::printer
