#pragma once
// A driverless (IPP Everywhere) label printer for tests, as a seller's networked label printer
// would present itself to CUPS.
//
// DriverlessPrinter runs `ippeveprinter` on the loopback interface with the label sizes and the
// one resolution that a label printer offers, and keeps every document it receives (which is
// what CUPS made of the job: raster pages at the printer's resolution). ippeveprinter will not
// start without DNS-SD, so a PrivateDnsSd must be alive first: a dbus-daemon standing in as the
// system bus (DBUS_SYSTEM_BUS_ADDRESS points at it while it lives) and avahi-daemon on that bus,
// answering on the loopback interface only.
//
//   auto dns_sd = PrivateDnsSd::start();
//   ASSERT_TRUE(dns_sd) << dns_sd.error();
//   auto printer = DriverlessPrinter::start("Label 203", 203);
//   ASSERT_TRUE(printer) << printer.error();
//   ASSERT_TRUE(cups->add_everywhere_queue("Label_203", (*printer)->uri()));
//   ... print, cups->wait_until_idle() ...
//   for (const auto& document : (*printer)->documents()) ...
//
// Like CupsServer: create them on the test's own thread, root only, and one PrivateDnsSd per
// process at a time (it owns the process's DBUS_SYSTEM_BUS_ADDRESS).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"

namespace pellora::test_support {

class BackgroundProcess;

class PrivateDnsSd {
 public:
  static std::expected<std::unique_ptr<PrivateDnsSd>, std::string> start();
  ~PrivateDnsSd();
  PrivateDnsSd(const PrivateDnsSd&) = delete;
  PrivateDnsSd& operator=(const PrivateDnsSd&) = delete;

  // Both daemons' output, for failure messages.
  std::string log() const;

 private:
  PrivateDnsSd() = default;

  platform::TempDir dir_{"pellora-dns-sd"};
  std::unique_ptr<BackgroundProcess> bus_;
  std::unique_ptr<BackgroundProcess> avahi_;
  std::optional<std::string> previous_bus_;
};

// A document as the printer received it.
struct ReceivedDocument {
  int job_id = 0;    // the printer's own job number
  std::string name;  // the spool file's name: "<job id>-<job name>.<format>"
  std::string data;
};

class DriverlessPrinter {
 public:
  // Offers 2 x 1, 3 x 2 and 4 x 2 inch labels and 40 x 14 mm, without margins, at `dpi`.
  static std::expected<std::unique_ptr<DriverlessPrinter>, std::string> start(
      const std::string& name, std::uint32_t dpi);
  ~DriverlessPrinter();
  DriverlessPrinter(const DriverlessPrinter&) = delete;
  DriverlessPrinter& operator=(const DriverlessPrinter&) = delete;

  // "ipp://localhost:PORT/ipp/print"
  const std::string& uri() const { return uri_; }
  // Every document received so far, in the order of the printer's job numbers.
  std::vector<ReceivedDocument> documents() const;
  std::string log() const;

 private:
  DriverlessPrinter() = default;

  platform::TempDir dir_{"pellora-ipp-printer"};
  std::unique_ptr<BackgroundProcess> server_;
  std::string uri_;
};

}  // namespace pellora::test_support
