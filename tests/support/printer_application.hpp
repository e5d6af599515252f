#pragma once
// An IPP printer application for tests: lprint (1.1), which drives DYMO and Zebra label
// printers and is how newer Linux desktops add them, as a seller would have it behind a
// driverless CUPS queue ("lpadmin -m everywhere").
//
// PrinterApplication::start runs `lprint server` with its state file, spool and log in a
// private folder, on a free TCP port, and adds one printer per entry, each writing what it
// would send to its printer into a folder of its own (a "file:" device). As root, lprint keeps
// its command socket at the fixed path /run/lprint.sock and its state in /etc/lprint.conf
// unless told otherwise, so the server runs in a mount namespace with an empty /run of its own,
// with SNAP_DATA pointing its state file into the private folder, and the printers are added
// by `lprint add` run inside that namespace (nsenter).
//
//   auto app = PrinterApplication::start({{"dymo", "dymo_lw-450"}});
//   ASSERT_TRUE(app) << app.error();
//   ASSERT_TRUE(cups->add_everywhere_queue("Label", (*app)->uri("dymo")));
//   ... print, cups->wait_until_idle() ...
//   for (const auto& document : (*app)->documents("dymo")) ...
//
// lprint 1.1 ignores listen-hostname and listens on every interface, on a port free at start;
// it announces nothing (no DNS-SD daemon is reachable from it). Root only; create it on the
// test's own thread, like CupsServer.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driverless_printer.hpp"
#include "platform/temp_dir.hpp"

namespace pellora::test_support {

class BackgroundProcess;

struct ApplicationPrinter {
  std::string name;    // lprint's queue name, the last part of its URI
  std::string driver;  // as `lprint drivers` lists them: "dymo_lw-450", "zpl_2inch-203dpi-dt"
};

class PrinterApplication {
 public:
  static std::expected<std::unique_ptr<PrinterApplication>, std::string> start(
      const std::vector<ApplicationPrinter>& printers);
  ~PrinterApplication();
  PrinterApplication(const PrinterApplication&) = delete;
  PrinterApplication& operator=(const PrinterApplication&) = delete;

  // "ipp://localhost:PORT/ipp/print/NAME"
  std::string uri(const std::string& printer) const;
  // What the printer sent to its device, one file per job ("<job name>.prn"), in name order.
  std::vector<ReceivedDocument> documents(const std::string& printer) const;
  std::string log() const;

 private:
  PrinterApplication() = default;

  platform::TempDir dir_{"pellora-lprint"};
  std::unique_ptr<BackgroundProcess> server_;
  std::uint16_t port_ = 0;
};

}  // namespace pellora::test_support
