#pragma once
// Whether a job the print system names is one of our labels. CUPS numbers its jobs afresh when
// a scheduler loses its state (a reinstall, a wiped spool folder, another print server), so the
// number in lp's answer may name another user's job on another day. Only the job's own
// attributes tell: its queue, its owner, the computer it came from, the name lp gave it and
// when the scheduler made it. Nothing of a job is shown, counted or cancelled before they agree.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "printer/ipp_client.hpp"
#include "protocol/messages.hpp"

namespace pellora::printer {

// Who hands our labels to lp, as the scheduler records it.
struct LabelSender {
  // The account lp sends as requesting-user-name: the one the program runs as.
  std::string user;
  // The names the scheduler may give this computer as "job-originating-host-name"; empty when
  // the connection does not tell (then the scheduler's word on the host is not checked).
  std::vector<std::string> hosts;
};

// How far outside the row's window a job's creation may lie: the scheduler's clock and this
// computer's, and whole seconds against fractions.
inline constexpr std::chrono::seconds kClockSlack{5};

// The attributes the check reads, asked with every question about a job.
std::span<const std::string_view> ownership_attributes();

// A name lp gives one of our label files (it names the job after the file): "label-", a
// lower-case UUID, ".png". A row written before rows kept their label's name knows no more of it
// than this form.
bool is_label_file_name(std::string_view name);

// Whether the job group `job` is the label `label` (lp's answer `spooled`) sent by `sender`.
// A label whose row keeps its name is that job only under exactly that name: no other label,
// ours or another station's, however close in time, bears it; its creation time is then not
// held against it either (a print server's clock may be off by more than the slack). A row
// without the name keeps the earlier rule: a name of our labels' form, made within the row's
// window. An attribute the check needs that the scheduler leaves out (it hides a job's owner and
// name from other users) makes the job not ours; only the originating host may be left unsaid.
bool is_our_job(const IppView& job, const protocol::SpooledJob& spooled,
                const protocol::SpooledLabel& label, const LabelSender& sender);

}  // namespace pellora::printer
