// Runs the tests' private CUPS scheduler for a test written in another language.
//
//   pellora_page_cups_server [--default=NAME | --no-default] [--password=NAME] QUEUE...
//
// Prints "ready SERVER" once the scheduler accepts connections (SERVER is the value for
// CUPS_SERVER: its socket; "localhost:PORT" when a queue is behind a password, --password=NAME:
// NAME then asks for a password, which lp over the socket would not need), then reads one command a
// line on standard input and answers each with "ok" or "error TEXT":
//   reject QUEUE | accept QUEUE | add QUEUE | remove QUEUE | default QUEUE
//   driver QUEUE MODEL [OPTION...]   a queue with a printer driver (lpadmin -m MODEL -o OPTION)
//   lprint QUEUE DRIVER              a driverless queue in front of a printer in lprint
//   pause | resume   freeze and thaw the scheduler (lp and lpstat wait meanwhile)
//   behaviour MS STATUS [PAGES [STATE]]
//                    the capture backend reports PAGES pages and the printer-state-reasons change
//                    STATE ("+media-empty-error"), takes MS milliseconds per job, then ends with
//                    STATUS (4 stops the queue, 5 cancels the job)
//   shop QUEUE NAME  starts a second scheduler, reached over ipp:// on a loopback port, with the
//                    capture queue QUEUE, and adds NAME here: a queue forwarding to it
//   stop-shop        stops that second scheduler
//   jobs             answers "ok N" with the number of finished jobs
//   file N           answers "ok PATH": the document the N-th finished job (from 1) carried
// End of input (or "quit") stops the scheduler and removes its folder.

#include <chrono>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "background_process.hpp"
#include "cups_fixture.hpp"
#include "printer_application.hpp"

namespace {

using pellora::test_support::CupsOptions;
using pellora::test_support::CupsServer;

using pellora::test_support::PrinterApplication;

std::expected<void, std::string> run_command(
    CupsServer& cups, std::unique_ptr<CupsServer>& shop, const std::string& line,
    std::string& answer, std::vector<std::unique_ptr<PrinterApplication>>& apps) {
  std::istringstream words(line);
  std::string verb;
  std::string queue;
  words >> verb >> queue;
  if (verb == "driver" || verb == "lprint") {
    std::string model;
    words >> model;
    std::vector<std::string> options;
    for (std::string option; words >> option;) options.push_back(option);
    if (queue.empty() || model.empty()) return std::unexpected("a queue and a model are needed");
    if (verb == "driver") return cups.add_driver_queue(queue, model, options);
    auto app = PrinterApplication::start({{"label", model}});
    if (!app) return std::unexpected(app.error());
    apps.push_back(std::move(*app));
    return cups.add_everywhere_queue(queue, apps.back()->uri("label"));
  }
  if (verb == "jobs") {
    answer = "ok " + std::to_string(cups.captured_jobs().size());
    return {};
  }
  if (verb == "file") {
    const auto jobs = cups.captured_jobs();
    const std::size_t n = std::strtoul(queue.c_str(), nullptr, 10);
    if (n == 0 || n > jobs.size()) return std::unexpected("no finished job " + queue);
    answer = "ok " + jobs[n - 1].file.string();
    return {};
  }
  if (verb == "behaviour") {
    long status = 0;
    words >> status;
    if (queue.empty() || !words) return std::unexpected("behaviour needs MS and STATUS: " + line);
    int pages = 0;
    std::string state;
    words >> pages >> state;
    cups.set_backend_behaviour(
        {.delay = std::chrono::milliseconds(std::strtol(queue.c_str(), nullptr, 10)),
         .exit_status = static_cast<int>(status),
         .state_reasons = state,
         .pages = pages});
    return {};
  }
  if (verb == "shop") {
    std::string name;
    words >> name;
    if (queue.empty() || name.empty()) return std::unexpected("shop needs QUEUE and NAME: " + line);
    auto port = pellora::test_support::free_loopback_port();
    if (!port) return std::unexpected(port.error());
    auto started = CupsServer::start({.queues = {queue},
                                      .default_queue = std::nullopt,
                                      .loopback_port = *port,
                                      .serve_this_process = false});
    if (!started) return std::unexpected(started.error());
    shop = std::move(*started);
    return cups.add_forwarding_queue(
        name, "ipp://localhost:" + std::to_string(*port) + "/printers/" + queue);
  }
  if (verb == "stop-shop") {
    if (shop) shop->stop();
    return {};
  }
  if (verb == "pause") {
    cups.pause();
    return {};
  }
  if (verb == "resume") {
    cups.resume();
    return {};
  }
  if (queue.empty()) return std::unexpected("a queue name is needed: " + line);
  if (verb == "reject") return cups.reject_jobs(queue);
  if (verb == "accept") return cups.accept_jobs(queue);
  if (verb == "add") return cups.add_queue(queue);
  if (verb == "remove") return cups.remove_queue(queue);
  if (verb == "default") return cups.set_default(queue);
  return std::unexpected("unknown command: " + line);
}

}  // namespace

int main(int argc, char** argv) {
  CupsOptions options;
  options.queues.clear();
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("--default=")) {
      options.default_queue = std::string(argument.substr(10));
    } else if (argument == "--no-default") {
      options.default_queue.reset();
    } else if (argument.starts_with("--password=")) {
      options.password_queues.emplace_back(argument.substr(11));
    } else {
      options.queues.emplace_back(argument);
    }
  }
  if (options.queues.empty()) options.default_queue.reset();
  if (!options.password_queues.empty()) {
    auto port = pellora::test_support::free_loopback_port();
    if (!port) {
      std::cerr << "pellora_page_cups_server: " << port.error() << '\n';
      return 1;
    }
    options.loopback_port = *port;
  }

  auto cups = CupsServer::start(options);
  if (!cups) {
    std::cerr << "pellora_page_cups_server: " << cups.error() << '\n';
    return 1;
  }
  const auto port = (*cups)->loopback_port();
  std::cout << "ready "
            << (port ? "localhost:" + std::to_string(*port) : (*cups)->socket_path().string())
            << std::endl;

  // The computer a shared printer hangs on, once a test asks for it.
  std::unique_ptr<CupsServer> shop;
  std::vector<std::unique_ptr<PrinterApplication>> apps;

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    std::string answer = "ok";
    if (auto done = run_command(**cups, shop, line, answer, apps); !done) {
      answer = "error " + done.error();
      for (char& c : answer) {
        if (c == '\n') c = ' ';
      }
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
