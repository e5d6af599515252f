// An IPP answer from the scheduler (Get-Printer-Attributes, Get-Job-Attributes or Get-Jobs),
// read as the printer module reads it: libcups decodes the message, then the health, job and
// fit readers interpret whatever attributes it holds, of whatever syntax.
//
// Holds: the state is one of the four the page knows; "none" never stands among the reasons; a
// fit verdict is one of the six with a percent from 0 to 100, 100 exactly when it is whole.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "printer/fit_check.hpp"
#include "printer/ipp_client.hpp"
#include "printer/spooler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora;
  auto message = printer::parse_ipp_message({data, size});
  if (!message) return 0;
  const printer::IppView view = message->view();

  const auto health = printer::printer_health("Label", view);
  FUZZ_CHECK(health.state == "idle" || health.state == "processing" || health.state == "stopped" ||
             health.state == "unreachable");
  for (const auto& reason : health.reasons) FUZZ_CHECK(reason != "none");

  const auto job = printer::spooler_job(view);
  for (const auto& reason : job.reasons) FUZZ_CHECK(reason != "none");
  // A Get-Jobs answer: each job group read on its own.
  for (const auto& group : printer::job_groups(view)) {
    for (const auto& reason : printer::spooler_job(group.view()).reasons) {
      FUZZ_CHECK(reason != "none");
    }
  }

  constexpr std::array<protocol::PaperQuery, 4> kPapers{{
      {2.0f, 1.0f, 203},
      {4.0f, 2.0f, 300},
      {1.5748031f, 0.55118114f, 203},
      {3.0f, 2.0f, 300},
  }};
  for (const auto& paper : kPapers) {
    const auto fit = printer::fit_verdict(view, paper);
    constexpr std::string_view kVerdicts[] = {"whole", "cropped", "shrunk",
                                              "cut",   "refused", "unknown"};
    FUZZ_CHECK(std::find(std::begin(kVerdicts), std::end(kVerdicts), fit.verdict) !=
               std::end(kVerdicts));
    FUZZ_CHECK(fit.percent >= 0 && fit.percent <= 100);
    if (fit.verdict == "whole") FUZZ_CHECK(fit.percent == 100);
    FUZZ_CHECK(!fit.detail.empty());
  }
  return 0;
}
