// An IPP answer from the scheduler (Get-Printer-Attributes, Get-Job-Attributes or Get-Jobs),
// read as the printer module reads it: the body as libcups hands it over, kept in pieces of
// every size (as the network cuts it) within its bound, its outline checked, libcups's decoding,
// then the health, job and fit readers interpreting whatever attributes it holds, of whatever
// syntax. An input that starts with a PPD ("*PPD-Adobe", up to the first record separator)
// gives the fit check the driver's margins for custom sizes as well, as a queue's PPD does when
// the answer leaves them out; the PPD is read as the module reads it, only as far as its
// margins line.
//
// Holds for the body: it never keeps more than its bound, says why it stopped, and reads the
// same however it is cut; a PPD read as far as a line ends right after that line.
//
// Holds: the state is one of the four the page knows; a job is ours only under our number; "none"
// never stands among the reasons; a fit verdict is one of the six with a percent from 0 to 100, 100
// exactly when it is whole, a detail of one line, and no part of the label left off a whole label;
// a refused label reaches no paper; a queue that lays the label out itself never gets lp's extra
// option; margins read from a PPD are never negative, and a verdict given them never asks for them
// again.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/utf8_text.hpp"
#include "printer/fit_check.hpp"
#include "printer/ipp_client.hpp"
#include "printer/ipp_wire.hpp"
#include "printer/job_owner.hpp"
#include "printer/spooler.hpp"

namespace {

using namespace pellora;

// A small bound beside the module's own, so that inputs of a few kilobytes reach it.
constexpr std::size_t kFuzzBound = 4096;

struct Kept {
  printer::AnswerBody::Step step;
  std::string bytes;
};

// `body` as the connection may cut it, kept as the module keeps an answer's body.
Kept keep(std::string_view body, std::size_t bound, std::size_t piece,
          std::string_view up_to_line) {
  printer::AnswerBody kept(bound, up_to_line);
  auto step = printer::AnswerBody::Step::More;
  while (!body.empty() && step == printer::AnswerBody::Step::More) {
    step = kept.take(body.substr(0, piece));
    body.remove_prefix(std::min(piece, body.size()));
  }
  FUZZ_CHECK(kept.bytes().size() <= bound);
  if (step == printer::AnswerBody::Step::TooLarge) FUZZ_CHECK(kept.bytes().size() == bound);
  FUZZ_CHECK(kept.found() == (step == printer::AnswerBody::Step::Enough));
  if (kept.found()) {
    FUZZ_CHECK(kept.bytes().ends_with('\n'));
    FUZZ_CHECK(kept.bytes().find("\n" + std::string(up_to_line)) != std::string::npos);
  }
  return {step, kept.bytes()};
}

// The same body kept whole and in pieces of a few sizes: the same bytes, stopped alike.
Kept keep_in_pieces(std::string_view body, std::size_t bound, std::string_view up_to_line = {}) {
  Kept whole = keep(body, bound, std::max<std::size_t>(body.size(), 1), up_to_line);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{512}}) {
    const Kept cut = keep(body, bound, piece, up_to_line);
    FUZZ_CHECK(cut.step == whole.step && cut.bytes == whole.bytes);
  }
  if (whole.step == printer::AnswerBody::Step::More) FUZZ_CHECK(whole.bytes == body);
  return whole;
}

void check_fit(const printer::LabelFit& fit) {
  const protocol::FitVerdict& v = fit.verdict;
  constexpr std::string_view kVerdicts[] = {"whole", "cropped", "shrunk",
                                            "cut",   "refused", "unknown"};
  FUZZ_CHECK(std::find(std::begin(kVerdicts), std::end(kVerdicts), v.verdict) !=
             std::end(kVerdicts));
  FUZZ_CHECK(v.percent >= 0 && v.percent <= 100);
  FUZZ_CHECK(!v.detail.empty() && v.detail.find('\n') == std::string::npos);
  FUZZ_CHECK(platform::is_valid_utf8(v.detail));
  const float off[] = {v.offLeftMm, v.offTopMm, v.offRightMm, v.offBottomMm};
  for (float side : off) FUZZ_CHECK(std::isfinite(side) && side >= 0.0f);
  if (v.verdict == "whole") {
    FUZZ_CHECK(v.percent == 100);
    for (float side : off) FUZZ_CHECK(side == 0.0f);
  } else {
    FUZZ_CHECK(v.percent < 100 || v.verdict == "unknown" || v.verdict == "cropped");
  }
  if (v.verdict == "refused") FUZZ_CHECK(v.percent == 0);
  if (v.verdict == "shrunk") FUZZ_CHECK(!fit.needs_unscaled_print);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text({data, size});
  std::string_view ppd;
  if (input.starts_with("*PPD-Adobe")) {
    const auto parts = fuzz::split_parts(input, 2);
    if (parts.size() < 2) return 0;
    ppd = parts[0];
    input = parts[1];
  }
  if (!ppd.empty()) {
    const Kept head = keep_in_pieces(ppd, kFuzzBound, "*HWMargins");
    FUZZ_CHECK(ppd.starts_with(head.bytes));
  }
  const auto margins = printer::ppd_custom_margins(ppd);
  if (margins) {
    FUZZ_CHECK(margins->left >= 0 && margins->right >= 0 && margins->top >= 0 &&
               margins->bottom >= 0);
  }

  keep_in_pieces(input, kFuzzBound);
  const Kept body = keep_in_pieces(input, printer::kAnswerBytes);
  if (body.step == printer::AnswerBody::Step::TooLarge) return 0;
  auto message = printer::parse_ipp_message(
      {reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
  if (!message) return 0;
  const printer::IppView view = message->view();

  const auto health = printer::printer_health("Label", view);
  FUZZ_CHECK(health.state == "idle" || health.state == "processing" || health.state == "stopped" ||
             health.state == "unreachable");
  for (const auto& reason : health.reasons) FUZZ_CHECK(reason != "none");

  const auto job = printer::spooler_job(view);
  for (const auto& reason : job.reasons) FUZZ_CHECK(reason != "none");
  // A Get-Jobs answer: each job group read on its own, and checked against one of our labels
  // (the job's printer URI, names and dates as the scheduler wrote them, whatever they hold).
  const auto now = std::chrono::system_clock::now();
  const protocol::SpooledLabel label{"request id is Label-7 (1 file(s))", now, now, std::nullopt};
  const std::string kept_name = "label-0f8fad5b-d9cb-469f-a165-70867728950e.png";
  const protocol::SpooledLabel named{label.spoolReference, now, now, kept_name};
  const printer::LabelSender sender{"seller", {"localhost"}};
  for (const auto& group : printer::job_groups(view)) {
    for (const auto& reason : printer::spooler_job(group.view()).reasons) {
      FUZZ_CHECK(reason != "none");
    }
    const bool ours = printer::is_our_job(group.view(), {"Label", 7}, label, sender);
    if (ours) FUZZ_CHECK(group.view().integer("job-id") == 7);
    // A row that keeps its label's name owns no job of another name.
    if (printer::is_our_job(group.view(), {"Label", 7}, named, sender)) {
      FUZZ_CHECK(group.view().text("job-name") == kept_name);
    }
  }

  constexpr std::array<protocol::PaperQuery, 5> kPapers{{
      {2.0f, 1.0f, 203},
      {4.0f, 2.0f, 300},
      {1.5748031f, 0.55118114f, 203},
      {3.0f, 2.0f, 300},
      {1.0f, 1.0f, 300},
  }};
  for (const auto& paper : kPapers) {
    const auto fit = printer::judge_fit(view, paper);
    check_fit(fit);
    FUZZ_CHECK(printer::fit_verdict(view, paper) == fit.verdict);
    const auto with_driver = printer::judge_fit(view, paper, margins.value_or(printer::Margins{}));
    check_fit(with_driver);
    FUZZ_CHECK(!with_driver.needs_driver_margins);
  }
  return 0;
}
