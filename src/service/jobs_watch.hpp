#pragma once
// The desktop's watch over our labels: the job list as the store has it, and what the print
// system says of each label we handed to CUPS, followed until it is final. Ours are the rows of
// the store's recent-jobs window whose spool reference is lp's "request id is QUEUE-N", each told
// of only once the print system's job shows it is that label (a job number alone is not enough:
// CUPS reuses them; the label's name, kept in its row, tells), and "forgotten" for good when the
// print system no longer has it. The
// spooler's word on them lives only here, in memory (the store and the native answers know
// nothing of it). Nothing here takes the operations lock: a show that keeps the printing path
// busy never holds the window's view of it up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.hpp"
#include "protocol/messages.hpp"
#include "service/p21_status.hpp"
#include "service/print_port.hpp"

namespace pellora::service {

using protocol::RecentJobsUpdate;

// What the tray needs to warn mid-show.
struct PrinterWatch {
  // The saved printer's status. None when no printer is chosen, or when none of our labels is
  // pending on a CUPS queue: then nothing is asked of the print system at all.
  std::optional<protocol::PrinterStatus> status;
  // Our labels the scheduler last said are not final, on any queue; the longest time one of
  // them has waited since lp took it, and the queue it waits in.
  std::int32_t pending = 0;
  std::chrono::seconds longest_wait{0};
  std::string longest_waiting_printer;
};

class JobsWatch {
 public:
  // `port` must outlive the watch. What the scheduler said of our labels stands for
  // `recent_enough` before a look asks again (the job list, the health line and the tray each
  // look about once a second); a new label is asked about at once.
  explicit JobsWatch(PrintPort& port,
                     std::chrono::milliseconds recent_enough = std::chrono::milliseconds(500));
  JobsWatch(const JobsWatch&) = delete;
  JobsWatch& operator=(const JobsWatch&) = delete;

  // The recent jobs (as app_state lists them, each with its spooler state) when the store or
  // the spooler's word on one of them changed since `seen` (empty: nothing seen yet), else
  // only the version. The spooler is asked only while one of ours is not final. The error is
  // the store's text; a print system that does not answer keeps the last word it gave.
  std::expected<RecentJobsUpdate, std::string> recent_jobs_since(std::string_view seen);

  // The health of `printer` (none: the saved profile's), with how many of our labels wait in it.
  // With a paper, also how that label fits. Errors: no printer chosen ("Select a printer
  // first"), a name that is no queue, the store's text.
  std::expected<protocol::PrinterStatus, std::string> printer_status(
      std::optional<std::string> printer, const std::optional<protocol::PaperQuery>& paper);

  // Cancels our labels that are not final in the saved profile's queue, by their request ids;
  // nobody else's job is touched.
  std::expected<protocol::CancelledLabels, std::string> cancel_waiting();

  // The tray's check; as cheap as the job list's when nothing of ours is pending.
  std::expected<PrinterWatch, std::string> printer_watch();

  // The port the window's prints go through, so that what a P21 answers them is remembered.
  PrintPort& printing_port() { return remembering_; }

 private:
  // What the spooler said of one of our labels; `done` once nothing more can change.
  struct Followed {
    std::optional<protocol::SpoolerJob> job;
    bool done = false;
  };
  struct Pending {
    std::string row;  // the row's job id
    protocol::SpooledLabel label;
    protocol::SpooledJob spooled;
    std::chrono::system_clock::time_point submitted;
    // Whether the scheduler said it is not final. Only those count as waiting: a row it was
    // never asked about (an old one, or one printed while it did not answer) is not known to
    // wait, and is asked about on the next look.
    bool answered = false;
  };

  // With mutex_ held: reads the rows again when another connection committed.
  std::expected<void, std::string> read_store();
  // With mutex_ held: our labels not known to be final, newest first.
  std::vector<Pending> pending() const;
  // Asks the spooler about our labels that are not final (nothing at all when there is none)
  // and keeps what it says; with Recent, not when it told of them all a moment ago. The
  // error is the store's.
  enum class Freshness { Recent, Now };
  std::expected<void, std::string> follow(Freshness freshness = Freshness::Recent);
  std::expected<std::optional<std::string>, std::string> saved_printer();
  // A CUPS queue's health from the print system, with our labels waiting in it as last known.
  std::expected<protocol::PrinterStatus, std::string> queue_status(
      const std::string& queue, const std::optional<protocol::PaperQuery>& paper);

  PrintPort& port_;
  const std::chrono::milliseconds recent_enough_;
  P21Memory p21_;
  RememberingPort remembering_{port_, p21_};

  std::mutex mutex_;
  std::optional<db::Database> store_;
  // Counts the connections opened, so that a version seen on an earlier one never matches.
  std::uint64_t generation_ = 0;
  std::optional<std::int64_t> read_at_;  // the store's data version when the rows were read
  std::vector<db::StoredJob> rows_;
  bool paused_ = false;  // the stored profile's, read with the rows
  // By the row's job id: after a scheduler lost its state, a later label of ours can get the
  // same request id as an earlier one, and each keeps its own word.
  std::map<std::string, Followed, std::less<>> followed_;
  std::uint64_t spooler_changes_ = 0;
  std::chrono::steady_clock::time_point asked_at_;  // the spooler's last answer
};

}  // namespace pellora::service
