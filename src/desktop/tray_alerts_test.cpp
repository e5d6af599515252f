/*
 * Checks the tray rules from the inside out: first the free functions on hand-made printer
 * statuses, then TrayAlerts over whole stretches of readings. Time is simulated: the Watch helper
 * owns the clock, moves it before each reading and gathers what observe answers, so no test sleeps
 * and the limits of 10 s and 30 s are met to the second. Its state builds up over a test, so the
 * order of the see and hold calls is part of what is tested.
 */
#include "desktop/tray_alerts.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pellora::desktop {
namespace {

using namespace std::chrono_literals;

protocol::PrinterStatus status(std::string state, bool accepting = true,
                               std::vector<std::string> reasons = {}, std::int32_t waiting = 0,
                               std::string message = "") {
  protocol::PrinterStatus s;
  s.printer = "Office";
  s.state = std::move(state);
  s.accepting = accepting;
  s.reasons = std::move(reasons);
  s.waiting = waiting;
  s.message = std::move(message);
  return s;
}

WatchReading reading(protocol::PrinterStatus s, std::chrono::seconds wait = 0s) {
  // Read before the status is moved from in the next statement.
  const std::int32_t pending = s.waiting;
  return WatchReading{std::move(s), pending, wait};
}

TEST(TroubleIn, EachStateOfThePrinter) {
  // The value itself does not matter here: no return of the printer is passed in, so each wait
  // counts in full.
  const Clock::time_point now{1000s};
  struct Case {
    const char* name;
    WatchReading reading;
    std::optional<Trouble> expected;
  };
  // The rows with 30 s and 31 s pin the strict comparison with the patience. The 100 s waits sit
  // beside troubles of the printer itself, to show that those are told before LabelsWaiting.
  const std::vector<Case> cases{
      {"idle", reading(status("idle")), std::nullopt},
      {"printing with a short wait", reading(status("processing", true, {}, 3), 12s), std::nullopt},
      {"a label waited past the patience", reading(status("processing", true, {}, 3), 31s),
       Trouble{TroubleKind::LabelsWaiting, "Office", ""}},
      {"exactly the patience is still fine", reading(status("idle", true, {}, 1), 30s),
       std::nullopt},
      {"paused", reading(status("stopped", true, {"paused"})),
       Trouble{TroubleKind::Stopped, "Office", "paused"}},
      {"out of labels wins over paused",
       reading(status("stopped", true, {"paused", "media-empty-error"})),
       Trouble{TroubleKind::Stopped, "Office", "media-empty-error"}},
      {"stopped for no reason given", reading(status("stopped", true, {})),
       Trouble{TroubleKind::Stopped, "Office", ""}},
      {"stopped and rejecting is told as stopped",
       reading(status("stopped", false, {"paused"}), 100s),
       Trouble{TroubleKind::Stopped, "Office", "paused"}},
      {"rejecting jobs", reading(status("idle", false)),
       Trouble{TroubleKind::NotAccepting, "Office", ""}},
      {"the scheduler does not answer", reading(status("unreachable", false), 100s),
       Trouble{TroubleKind::NotAnswering, "Office", ""}},
      {"the queue no longer exists", reading(status("gone", false), 100s),
       Trouble{TroubleKind::Gone, "Office", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trouble_in(*c.reading.status, c.reading.longest_wait, std::nullopt, now, 30s),
              c.expected)
        << c.name;
  }
}

TEST(TroubleIn, WaitCountsOnlySinceThePrinterCameBack) {
  const Clock::time_point now{1000s};
  // The same 200 s wait goes into both calls; only the time since the printer's return differs, 20
  // s being within the patience and 31 s past it.
  const auto backlog = status("processing", true, {}, 12);
  EXPECT_EQ(trouble_in(backlog, 200s, now - 20s, now, 30s), std::nullopt);
  EXPECT_EQ(trouble_in(backlog, 200s, now - 31s, now, 30s),
            (Trouble{TroubleKind::LabelsWaiting, "Office", ""}));
}

TEST(ReasonWords, KeywordsWithAndWithoutSeverity) {
  EXPECT_EQ(reason_words("media-empty-error"), "out of labels");
  EXPECT_EQ(reason_words("media-empty"), "out of labels");
  EXPECT_EQ(reason_words("media-jam-error"), "labels jammed");
  EXPECT_EQ(reason_words("door-open"), "cover open");
  EXPECT_EQ(reason_words("offline-report"), "offline");
  EXPECT_EQ(reason_words("paused"), "paused");
  // Without its suffix this is media-low, which has no row in the table, so there are no words for
  // it.
  EXPECT_EQ(reason_words("media-low-warning"), "");
  EXPECT_EQ(reason_words(""), "");
  // The first keyword has no row and ranks 13, paused ranks 12, so the known one wins although it
  // is listed second.
  EXPECT_EQ(main_reason({"cups-waiting-for-job-completed", "paused"}), "paused");
  // Alone, a keyword without a row is still the lowest rank there is, and it comes back unchanged.
  EXPECT_EQ(main_reason({"something-else"}), "something-else");
  EXPECT_EQ(main_reason({}), "");
}

TEST(NoticeFor, SaysWhatAndWhichPrinter) {
  // The message has no full stop of its own and the count follows it, so this pins how the three
  // parts of the body are joined.
  const auto out = status("stopped", true, {"media-empty-error"}, 12, "Load labels");
  EXPECT_EQ(notice_for(Trouble{TroubleKind::Stopped, "Office", "media-empty-error"}, out, 0s),
            (Notice{"Office: out of labels",
                    "Labels wait in the queue until the printer is back. The printer says: Load "
                    "labels. 12 labels waiting."}));
  // The keyword has no words, so the title says "stopped" and not the raw keyword.
  EXPECT_EQ(
      notice_for(Trouble{TroubleKind::Stopped, "Office", "fancy-new-reason"}, status("stopped"), 0s)
          .title,
      "Office: stopped");
  // A message that only repeats the reason is not said twice.
  EXPECT_EQ(notice_for(Trouble{TroubleKind::Stopped, "Office", "paused"},
                       status("stopped", true, {"paused"}, 0, "Paused."), 0s)
                .body,
            "Labels wait in the queue until the printer is back.");
  EXPECT_EQ(notice_for(Trouble{TroubleKind::NotAnswering, "Office", ""},
                       status("unreachable", false, {}, 1), 0s),
            (Notice{"Office: the print system is not answering",
                    "Labels cannot reach the printer until it answers again. 1 label waiting."}));
  EXPECT_EQ(notice_for(Trouble{TroubleKind::Gone, "Office", ""}, status("gone", false), 0s),
            (Notice{"Office no longer exists in the print system",
                    "Labels cannot print until it is added again or another printer is saved."}));
  EXPECT_EQ(notice_for(Trouble{TroubleKind::NotAccepting, "Office", ""}, status("idle"), 0s).title,
            "Office: not accepting labels");
  EXPECT_EQ(notice_for(Trouble{TroubleKind::LabelsWaiting, "Office", ""},
                       status("processing", true, {}, 2), 45s),
            (Notice{"Office: labels are waiting",
                    "A label has waited 45 seconds to print. 2 labels waiting."}));
  // This kind of trouble has no reason words to compare with, so the printer's message is passed
  // on.
  EXPECT_EQ(notice_for(Trouble{TroubleKind::LabelsWaiting, "Shared", ""},
                       status("processing", true, {}, 1, "The printer is unavailable"), 31s)
                .body,
            "A label has waited 31 seconds to print. The printer says: The printer is "
            "unavailable. 1 label waiting.");
  // Only the p21: prefix is replaced; the colons inside the address stay.
  auto p21 = status("stopped", true, {"door-open"});
  p21.printer = "p21:AA:BB:CC:DD:EE:FF";
  EXPECT_EQ(notice_for(Trouble{TroubleKind::Stopped, p21.printer, "door-open"}, p21, 0s).title,
            "P21 AA:BB:CC:DD:EE:FF: cover open");
}

TEST(ReadingOf, OnlyAWaitInTheSavedQueueCounts) {
  service::PrinterWatch watch;
  watch.status = status("processing", true, {}, 1);
  watch.pending = 2;
  watch.longest_wait = 50s;
  watch.longest_waiting_printer = "Office";
  EXPECT_EQ(reading_of(watch).longest_wait, 50s);
  EXPECT_EQ(reading_of(watch).pending, 2);
  // The wait is the same but belongs to another queue, so it drops to zero.
  watch.longest_waiting_printer = "Shared";
  EXPECT_EQ(reading_of(watch).longest_wait, 0s);
  // With no status there is no printer name to compare, and reading_of has to notice that before
  // it looks for one.
  watch.status.reset();
  EXPECT_EQ(reading_of(watch).status, std::nullopt);
}

TEST(NextLook, OnlyWhileShownPendingOrInTrouble) {
  // All three conditions off gives no next look; the lines below turn on one at a time, since each
  // is enough alone.
  EXPECT_EQ(next_look(false, 0, false), std::nullopt);
  EXPECT_TRUE(next_look(true, 0, false));
  EXPECT_TRUE(next_look(false, 3, false));
  EXPECT_TRUE(next_look(false, 0, true));
}

TEST(TrayRecord, OneLineOfJson) {
  // The comparison is on exact text, so it also pins the order of the keys and the absence of
  // title and body when there is no notice.
  EXPECT_EQ(tray_record(TrayChange{}), R"({"icon":"normal","tooltip":""})");
  EXPECT_EQ(
      tray_record(TrayChange{true, "Office: paused", Notice{"Office: paused", "Wait."}}),
      R"({"icon":"warning","tooltip":"Office: paused","title":"Office: paused","body":"Wait."})");
}

// Feeds readings to the rules as the watch does; keeps the titles of the notices and the icon.
struct Watch {
  TrayAlerts alerts;
  Clock::time_point now{0s};
  std::vector<std::string> notices;
  bool warning = false;
  int changes = 0;

  void see(const WatchReading& r, std::chrono::seconds step = 1s) {
    // The clock moves before the reading is taken, so the first reading of a test falls at 1 s
    // here and at 2 s in hold.
    now += step;
    apply(alerts.observe(r, now));
  }
  // The same reading every two seconds (the watch's pace while it warns) for `span`.
  void hold(const WatchReading& r, std::chrono::milliseconds span) {
    // A span of 12 s gives six readings, the last one 10 s after the first, which just reaches
    // kGrace or kSettle. A span of 8 s gives four readings covering 6 s, which reaches neither.
    for (auto at = 0ms; at < span; at += 2000ms) {
      now += 2s;
      apply(alerts.observe(r, now));
    }
  }
  void apply(const std::optional<TrayChange>& change) {
    if (!change) return;
    ++changes;
    warning = change->warning;
    // Checked on each change in all the tests that use this helper: the tooltip is empty exactly
    // when the icon does not warn.
    EXPECT_EQ(change->tooltip.empty(), !change->warning);
    if (change->notice) notices.push_back(change->notice->title);
  }
};

const std::vector<std::string> kPausedOnce{"Office: paused"};

TEST(TrayAlerts, OneNoticePerTroubleNotPerLabelAndClearedWhenBack) {
  Watch run;
  run.see(reading(status("idle")));
  EXPECT_EQ(run.changes, 0) << "a healthy printer changes nothing";

  // The readings are 1 s apart. The first turns the icon, and the eleventh, 10 s later, brings the
  // notice. The count and the wait grow each time to show that neither makes a change by itself.
  for (int i = 1; i <= 20; ++i) {
    run.see(reading(status("stopped", true, {"paused"}, i), std::chrono::seconds(i)));
  }
  EXPECT_EQ(run.notices, kPausedOnce);
  EXPECT_TRUE(run.warning);
  EXPECT_EQ(run.changes, 2) << "the icon at once, the notice once it lasted; the count of "
                               "waiting labels does not touch the tray";

  // Labels piled up for a minute while it was paused: they drain without a second alarm, and
  // the icon goes back once the printer has been fine for a while.
  run.see(reading(status("processing", true, {}, 20), 80s));
  EXPECT_TRUE(run.warning);
  // The tenth of these falls 10 s after the first healthy reading and clears the icon. The last
  // falls 25 s after the return, within the 30 s patience, so waits of 90 s raise nothing even
  // though the icon has been cleared.
  for (int i = 0; i < 25; ++i) run.see(reading(status("processing", true, {}, 19 - i / 2), 90s));
  EXPECT_EQ(run.notices, kPausedOnce);
  EXPECT_FALSE(run.warning);

  // The same trouble again later is news again, once it has lasted.
  run.hold(reading(status("stopped", true, {"paused"}, 1)), 12s);
  EXPECT_EQ(run.notices, (std::vector<std::string>{"Office: paused", "Office: paused"}));
}

TEST(TrayAlerts, APrinterThatBlinksIsOneTroubleOrNone) {
  const auto off = reading(status("unreachable", false, {}, 2));
  const auto on = reading(status("idle", true, {}, 2));
  struct Case {
    const char* name;
    std::chrono::milliseconds off_for;
    std::chrono::milliseconds on_for;
    std::size_t notices;
  };
  // At one reading every 2 s, the rows see trouble for 2, 6, 10 and 10 s from first to last
  // reading, so only the last two reach kGrace. In the third row the printer is then fine for only
  // 2 s, the stretch goes on and the trouble stays told. In the fourth it is fine for 12 s, which
  // ends the stretch, so each of the 15 blinks is news.
  const std::vector<Case> cases{
      {"off a few seconds at a time heals within the grace", 2500ms, 3000ms, 0},
      {"off just under the grace", 8000ms, 4000ms, 0},
      {"off long enough, back briefly, off again: told once", 12000ms, 4000ms, 1},
      {"off long enough, back for longer than the settling", 12000ms, 14000ms, 15},
  };
  for (const Case& c : cases) {
    Watch run;
    for (int blink = 0; blink < 15; ++blink) {
      run.hold(off, c.off_for);
      run.hold(on, c.on_for);
    }
    EXPECT_EQ(run.notices.size(), c.notices) << c.name;
    // Leaves the printer fine past kSettle in each row, whatever its last blink did, so the icon
    // must be back.
    run.hold(on, 12s);
    EXPECT_FALSE(run.warning) << c.name;
  }
}

// The reasons alternate without a healthy reading between them, so this is one stretch and told_
// keeps both.
TEST(TrayAlerts, ANewReasonDuringTheSameTroubleIsNewsAnOldOneIsNot) {
  Watch run;
  run.hold(reading(status("stopped", true, {"media-empty-error"}, 1)), 12s);
  run.hold(reading(status("stopped", true, {"media-jam-error"}, 1)), 12s);
  run.hold(reading(status("stopped", true, {"media-empty-error"}, 1)), 12s);
  EXPECT_EQ(run.notices,
            (std::vector<std::string>{"Office: out of labels", "Office: labels jammed"}));
  // Each new reason makes two changes, the tooltip at once and the notice 10 s later; going back
  // to the first reason changes only the tooltip: 2 + 2 + 1.
  EXPECT_EQ(run.changes, 5) << "the tooltip follows the current reason";
  EXPECT_TRUE(run.warning);
}

TEST(TrayAlerts, LabelsWaitingOnAHealthyPrinterAndTheScheduler) {
  Watch run;
  run.see(reading(status("processing", true, {}, 4), 10s));
  // The wait passes 30 s, so the notice comes on the same reading as the icon, with no grace on
  // top.
  run.see(reading(status("processing", true, {}, 4), 31s));
  EXPECT_EQ(run.notices, std::vector<std::string>{"Office: labels are waiting"})
      << "a wait past the patience has lasted long enough";
  // The same trouble with a longer wait. The title does not carry the seconds, so the tray stays
  // as it is.
  run.see(reading(status("processing", true, {}, 4), 40s));
  // The scheduler then stops answering: a different, more serious trouble.
  run.hold(reading(status("unreachable", false, {}, 4), 41s), 12s);
  EXPECT_EQ(run.notices.back(), "Office: the print system is not answering");
  run.hold(reading(status("idle", true, {}, 0)), 12s);
  EXPECT_FALSE(run.warning);
  EXPECT_EQ(run.notices.size(), 2u);
}

TEST(TrayAlerts, TheSavedQueueGoneUntilItIsBackOrAnotherIsSaved) {
  const auto gone = reading(status("gone", false));
  Watch run;
  run.see(gone);
  EXPECT_TRUE(run.warning) << "the icon says so at once";
  EXPECT_TRUE(run.notices.empty());
  // The trouble was first seen by the call above, so the fifth of these thirty readings is 10 s
  // later and brings the notice. The others add none.
  run.hold(gone, 60s);
  EXPECT_EQ(run.notices, std::vector<std::string>{"Office no longer exists in the print system"});
  // Added again under the same name: the icon goes back once it has stayed.
  run.hold(reading(status("idle")), 12s);
  EXPECT_FALSE(run.warning);

  // The healthy readings above ended the stretch, so the missing queue is told a second time. It
  // also leaves the icon warning for the change of printer below.
  run.hold(gone, 12s);
  EXPECT_EQ(run.notices.size(), 2u);
  auto other = status("idle");
  other.printer = "Label_Writer";
  // One reading is enough, because another printer's name skips the settling. The new printer is
  // idle, so the clearing change is what comes back.
  run.see(reading(other));
  EXPECT_FALSE(run.warning) << "another printer saved: the trouble was the old one's";
  EXPECT_EQ(run.notices.size(), 2u);
}

TEST(TrayAlerts, NoPrinterToWatchClearsTheIcon) {
  Watch run;
  // Nothing is shown yet, so there is nothing to clear and no change is reported.
  run.see(WatchReading{});
  EXPECT_EQ(run.changes, 0);
  run.hold(reading(status("idle", false)), 12s);
  EXPECT_TRUE(run.warning);
  // A reading without a printer clears the icon at once and empties told_, which is why the next
  // hold brings a second notice.
  run.see(WatchReading{});
  EXPECT_FALSE(run.warning);
  run.hold(reading(status("idle", false)), 12s);
  EXPECT_EQ(run.notices.size(), 2u) << "after the printer was unset, its trouble is news again";
}

}  // namespace
}  // namespace pellora::desktop
