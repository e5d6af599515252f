#pragma once
// When the tray warns the seller mid-show: which printer trouble is new, when to say so and
// when the icon goes back. Plain C++ with no Qt: the shell feeds it what the printer watch read
// and carries out its answer (icon, tooltip, one desktop notification).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "service/jobs_watch.hpp"

namespace pellora::desktop {

using Clock = std::chrono::steady_clock;

// One look at the saved printer: its health, how many of our labels are not final yet and how
// long the longest-waiting of them has waited so far (zero when none waits).
struct WatchReading {
  std::optional<protocol::PrinterStatus> status;  // none: there is no printer to watch
  std::int32_t pending = 0;
  std::chrono::seconds longest_wait{0};
};

// What the tray reads from the service's watch. Only a label waiting in the saved printer's
// queue counts as waiting there: one stuck in a queue the seller left is not that printer's.
WatchReading reading_of(const service::PrinterWatch& watch);

// What kind of trouble stops labels coming out, most serious first. Gone: the saved queue no
// longer exists in the print system (deleted, renamed, or a scheduler that lost it).
enum class TroubleKind { Gone, NotAnswering, Stopped, NotAccepting, LabelsWaiting };

struct Trouble {
  TroubleKind kind = TroubleKind::Stopped;
  std::string printer;
  // For Stopped: the printer-state-reasons keyword that says why (suffix kept), or empty.
  std::string reason;

  friend bool operator==(const Trouble&, const Trouble&) = default;
};

// The desktop notification for a new trouble.
struct Notice {
  std::string title;
  std::string body;

  friend bool operator==(const Notice&, const Notice&) = default;
};

// What the tray should show after a reading that changed something.
struct TrayChange {
  bool warning = false;  // the icon shows trouble
  std::string tooltip;   // what the trouble is, empty when there is none
  std::optional<Notice> notice;

  friend bool operator==(const TrayChange&, const TrayChange&) = default;
};

// How soon the watch looks again: while the window is shown, while labels of ours are not
// final, and while the icon shows trouble (so that it clears when the printer is back). None
// otherwise: nothing is asked until the store changes or the window is shown.
std::optional<std::chrono::milliseconds> next_look(bool window_shown, std::int32_t pending,
                                                   bool warning);

// One line of JSON recording a change of the tray (for the desktop tests' record of it).
std::string tray_record(const TrayChange& change);

// The trouble a reading shows, if any. A label's wait counts only from when the printer was
// last seen coming back (`back_since`), so the labels that piled up while it was stopped do not
// raise a second alarm while they drain.
std::optional<Trouble> trouble_in(const protocol::PrinterStatus& status,
                                  std::chrono::seconds longest_wait,
                                  std::optional<Clock::time_point> back_since,
                                  Clock::time_point now, std::chrono::seconds patience);

// The notification text for a trouble; `status` adds the printer's own message and the count.
Notice notice_for(const Trouble& trouble, const protocol::PrinterStatus& status,
                  std::chrono::seconds longest_wait);

// Plain words for a printer-state-reasons keyword ("media-empty-error" -> "out of labels"), or
// empty for one that has none.
std::string reason_words(std::string_view keyword);

// The reason a stopped printer is stopped for: the most telling of its keywords.
std::string main_reason(const std::vector<std::string>& reasons);

class TrayAlerts {
 public:
  static constexpr std::chrono::seconds kPatience{30};
  // A printer trouble is news only once it has been seen this long without a break: a
  // scheduler that blinks off for a few seconds raises no notification.
  static constexpr std::chrono::seconds kGrace{10};
  // A stretch of trouble ends only once the printer has been fine this long: a printer that
  // keeps dropping off is one trouble, told once, not one per drop.
  static constexpr std::chrono::seconds kSettle{10};

  explicit TrayAlerts(std::chrono::seconds patience = kPatience) : patience_(patience) {}

  // Takes one reading; gives what the tray must change, or none when it stays as it is. The
  // icon shows a trouble at once; a notice comes once per trouble during one stretch of
  // trouble, never per label, and only for a trouble that lasted kGrace (labels waiting past
  // the patience have lasted long enough already). The stretch ends (icon back, everything
  // forgotten) once the printer has been fine for kSettle, at once when there is no printer
  // to watch any more or another one is watched.
  std::optional<TrayChange> observe(const WatchReading& reading, Clock::time_point now);

  bool warning() const { return shown_.has_value(); }

 private:
  std::optional<TrayChange> clear();

  std::chrono::seconds patience_;
  std::optional<Trouble> shown_;
  std::string shown_tooltip_;
  std::vector<Trouble> told_;
  // The trouble seen at the last reading and since when it has been seen without a break.
  std::optional<Trouble> seen_;
  Clock::time_point seen_since_{};
  // Within a stretch of trouble: since when the readings have shown none.
  std::optional<Clock::time_point> fine_since_;
  // Whether the printer had trouble at the last reading, and since when it has had none.
  bool printer_trouble_ = false;
  std::optional<Clock::time_point> back_since_;
};

}  // namespace pellora::desktop
