/*
 * Turns readings of the saved printer into what the tray shows. trouble_in picks at most one
 * trouble from a reading, notice_for words it, and TrayAlerts::observe compares it with what it
 * remembers and answers with a change or none. Readings must reach observe in time order, since
 * the grace, the settling and the cap on waits are all differences between the times passed in.
 * The keyword table serves twice: its order ranks a printer's reasons and its words name the
 * chosen one.
 */
#include "desktop/tray_alerts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

#include "protocol/json_io.hpp"

namespace pellora::desktop {

namespace {

struct ReasonWords {
  std::string_view keyword;  // without its -error/-warning/-report suffix
  std::string_view words;
};

// In order of how much they tell the seller: a printer that is out of labels is usually also
// "paused" by the scheduler, and the seller needs to hear about the labels.
constexpr std::array kReasons{
    ReasonWords{"media-empty", "out of labels"},
    ReasonWords{"media-needed", "out of labels"},
    ReasonWords{"media-jam", "labels jammed"},
    ReasonWords{"door-open", "cover open"},
    ReasonWords{"cover-open", "cover open"},
    ReasonWords{"interlock-open", "cover open"},
    ReasonWords{"offline", "offline"},
    ReasonWords{"shutdown", "switched off"},
    ReasonWords{"connecting-to-device", "cannot reach the printer"},
    ReasonWords{"marker-supply-empty", "out of ribbon or ink"},
    ReasonWords{"toner-empty", "out of ribbon or ink"},
    ReasonWords{"spool-area-full", "print queue full"},
    ReasonWords{"paused", "paused"},
};

// Drops one suffix at most. The result is a view into the caller's characters and must not outlive
// them.
std::string_view without_severity(std::string_view keyword) {
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (keyword.ends_with(suffix)) return keyword.substr(0, keyword.size() - suffix.size());
  }
  return keyword;
}

// The position in kReasons, lower being more telling: media-empty is 0 and paused is 12. A keyword
// with no row gets kReasons.size(), here 13, so it sorts last, and reason_words must test for that
// before it indexes.
std::size_t rank(std::string_view keyword) {
  const std::string_view base = without_severity(keyword);
  const auto* found = std::find_if(kReasons.begin(), kReasons.end(),
                                   [&](const ReasonWords& r) { return r.keyword == base; });
  return static_cast<std::size_t>(found - kReasons.begin());
}

// Must agree with the states for which trouble_in names a trouble of the printer itself.
// LabelsWaiting is left out because observe uses this to date the printer's return, and a slow
// queue is not an absence.
bool printer_in_trouble(const protocol::PrinterStatus& status) {
  return status.state == "gone" || status.state == "unreachable" || status.state == "stopped" ||
         !status.accepting;
}

// A P21's name is its Bluetooth address; the seller knows it as the P21.
std::string printer_words(const std::string& printer) {
  constexpr std::string_view p21 = "p21:";
  if (printer.starts_with(p21)) return fmt::format("P21 {}", printer.substr(p21.size()));
  return printer;
}

// Whether the printer's message only repeats what the reason says ("Paused" for paused).
bool same_words(std::string_view message, std::string_view words) {
  while (message.ends_with('.')) message.remove_suffix(1);
  // Views of different length compare unequal. The casts matter because tolower is undefined for a
  // negative char, which a byte of non-ASCII text can be.
  return std::ranges::equal(message, words, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// " The printer says: MESSAGE." unless there is nothing more to say than `words`.
std::string printer_says(const std::string& message, std::string_view words) {
  if (message.empty() || same_words(message, words)) return {};
  std::string said = fmt::format(" The printer says: {}", message);
  if (!said.ends_with('.')) said += '.';
  return said;
}

std::string labels(std::int32_t n) {
  return n == 1 ? std::string("1 label") : fmt::format("{} labels", n);
}

}  // namespace

WatchReading reading_of(const service::PrinterWatch& watch) {
  WatchReading reading{watch.status, watch.pending, watch.longest_wait};
  // The missing status is tested first so that an empty optional is not dereferenced. Only the
  // wait is dropped; pending goes on to next_look as read.
  if (!watch.status || watch.longest_waiting_printer != watch.status->printer) {
    reading.longest_wait = std::chrono::seconds(0);
  }
  return reading;
}

std::optional<std::chrono::milliseconds> next_look(bool window_shown, std::int32_t pending,
                                                   bool warning) {
  // Often enough that a stop shows within a few seconds; a look costs one store pragma and,
  // while labels are pending, one IPP round trip to the local scheduler.
  constexpr std::chrono::milliseconds kInterval{2000};
  if (window_shown || pending > 0 || warning) return kInterval;
  return std::nullopt;
}

std::string tray_record(const TrayChange& change) {
  nlohmann::ordered_json record;
  record["icon"] = change.warning ? "warning" : "normal";
  record["tooltip"] = change.tooltip;
  if (change.notice) {
    record["title"] = change.notice->title;
    record["body"] = change.notice->body;
  }
  return protocol::to_compact_json(record);
}

std::string reason_words(std::string_view keyword) {
  const std::size_t at = rank(keyword);
  return at < kReasons.size() ? std::string(kReasons[at].words) : std::string();
}

std::string main_reason(const std::vector<std::string>& reasons) {
  // min_element keeps the first of equals, so among keywords without a row the one listed first
  // wins. It is still returned, and notice_for then falls back to "stopped".
  const auto best = std::min_element(
      reasons.begin(), reasons.end(),
      [](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return best == reasons.end() ? std::string() : *best;
}

std::optional<Trouble> trouble_in(const protocol::PrinterStatus& status,
                                  std::chrono::seconds longest_wait,
                                  std::optional<Clock::time_point> back_since,
                                  Clock::time_point now, std::chrono::seconds patience) {
  // The order of these checks decides when several hold: a stopped queue that also rejects jobs is
  // told as Stopped, and a trouble of the printer hides a long wait.
  if (status.state == "gone") return Trouble{TroubleKind::Gone, status.printer, ""};
  if (status.state == "unreachable") {
    return Trouble{TroubleKind::NotAnswering, status.printer, ""};
  }
  if (status.state == "stopped") {
    return Trouble{TroubleKind::Stopped, status.printer, main_reason(status.reasons)};
  }
  if (!status.accepting) return Trouble{TroubleKind::NotAccepting, status.printer, ""};
  auto waited = longest_wait;
  if (back_since) {
    // With 30 s of patience, a 200 s wait at a printer back for 20 s counts as 20 s and is fine;
    // back for 31 s, it counts as 31 s and is trouble. Exactly 30 s is still fine.
    waited = std::min(waited, std::chrono::duration_cast<std::chrono::seconds>(now - *back_since));
  }
  if (waited > patience) return Trouble{TroubleKind::LabelsWaiting, status.printer, ""};
  return std::nullopt;
}

// The title doubles as the tooltip, so it must hold nothing that varies between readings of one
// trouble. A count or a wait in it would make observe report a change each time that number moved;
// both belong in the body.
Notice notice_for(const Trouble& trouble, const protocol::PrinterStatus& status,
                  std::chrono::seconds longest_wait) {
  const std::string printer = printer_words(trouble.printer);
  const std::int32_t waiting = status.waiting;
  const std::string count =
      waiting > 0 ? fmt::format(" {} waiting.", labels(waiting)) : std::string();
  switch (trouble.kind) {
    case TroubleKind::Gone:
      return {fmt::format("{} no longer exists in the print system", printer),
              "Labels cannot print until it is added again or another printer is saved." + count};
    case TroubleKind::NotAnswering:
      return {fmt::format("{}: the print system is not answering", printer),
              "Labels cannot reach the printer until it answers again." + count};
    case TroubleKind::Stopped: {
      std::string words = reason_words(trouble.reason);
      if (words.empty()) words = "stopped";
      const std::string body = "Labels wait in the queue until the printer is back." +
                               printer_says(status.message, words);
      return {fmt::format("{}: {}", printer, words), body + count};
    }
    case TroubleKind::NotAccepting:
      return {fmt::format("{}: not accepting labels", printer),
              "New labels are refused until the queue accepts jobs again." + count};
    case TroubleKind::LabelsWaiting:
      // Only the scheduler's message tells why (a shared printer whose computer is off).
      return {fmt::format("{}: labels are waiting", printer),
              fmt::format("A label has waited {} seconds to print.", longest_wait.count()) +
                  printer_says(status.message, "") + count};
  }
  return {};
}

std::optional<TrayChange> TrayAlerts::observe(const WatchReading& reading, Clock::time_point now) {
  if (!reading.status || (shown_ && shown_->printer != reading.status->printer)) {
    // Nothing to watch, or another printer saved: the trouble told was about another one.
    printer_trouble_ = false;
    back_since_.reset();
    seen_.reset();
    fine_since_.reset();
    auto cleared = clear();
    if (!reading.status) return cleared;
    // clear() has emptied shown_, so this call cannot enter the branch again. A trouble of the
    // newly saved printer replaces the clearing change, and the icon goes straight from one
    // trouble to the next.
    if (auto change = observe(reading, now)) return change;
    return cleared;
  }
  const protocol::PrinterStatus& status = *reading.status;
  const bool printer_trouble = printer_in_trouble(status);
  // Set before trouble_in runs, so that a backlog of 80 s on the first healthy reading counts as 0
  // s waited.
  if (printer_trouble_ && !printer_trouble) back_since_ = now;
  printer_trouble_ = printer_trouble;

  const auto trouble = trouble_in(status, reading.longest_wait, back_since_, now, patience_);
  if (!trouble) {
    // Breaks the run that kGrace measures, while the icon and told_ stay until the settling is
    // over.
    seen_.reset();
    if (!shown_) return std::nullopt;
    if (!fine_since_) fine_since_ = now;
    if (now - *fine_since_ < kSettle) return std::nullopt;
    return clear();
  }
  fine_since_.reset();
  // Kind, printer and reason are all compared, so a new reason must last its own ten seconds
  // before it is told.
  if (seen_ != trouble) {
    seen_ = trouble;
    seen_since_ = now;
  }

  const Notice notice = notice_for(*trouble, status, reading.longest_wait);
  TrayChange change{.warning = true, .tooltip = notice.title, .notice = std::nullopt};
  const bool lasted = trouble->kind == TroubleKind::LabelsWaiting || now - seen_since_ >= kGrace;
  if (lasted && std::find(told_.begin(), told_.end(), *trouble) == told_.end()) {
    told_.push_back(*trouble);
    change.notice = notice;
  }
  // For a printer that stays paused, the reading at 0 s changes the icon, the one at 10 s adds the
  // notice, and the others end here.
  if (!change.notice && shown_ == trouble && shown_tooltip_ == change.tooltip) return std::nullopt;
  shown_ = trouble;
  shown_tooltip_ = change.tooltip;
  return change;
}

std::optional<TrayChange> TrayAlerts::clear() {
  // Forgetting what was told makes the same trouble news in the next stretch. back_since_ is not
  // touched here: after a settling, labels may still be draining, and their old waits would raise
  // LabelsWaiting without it.
  told_.clear();
  if (!shown_) return std::nullopt;
  shown_.reset();
  shown_tooltip_.clear();
  return TrayChange{};
}

}  // namespace pellora::desktop
