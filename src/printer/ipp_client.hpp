#pragma once
// A small reader of the print system's own answers over IPP (libcups), for what `lp` and
// `lpstat` cannot tell: what became of a job after `lp` accepted it, why a queue stopped, and
// what sizes and margins a queue offers. Submission and discovery keep using the commands.
//
// Every request has a deadline: a scheduler that accepts the connection and then says nothing
// (stopped, swamped) is an error of its own kind, never a wait without end. The connection
// goes to the scheduler that `lp` uses (CUPS_SERVER, the client configuration, the local one).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "printer/http_link.hpp"
#include "protocol/messages.hpp"

typedef struct _ipp_s ipp_t;

namespace pellora::printer {

struct IppError {
  enum class Kind {
    NotAnswering,   // no connection, or no answer within the deadline
    NotFound,       // the queue or job is not known to the scheduler
    Refused,        // the scheduler answered with another error status
    NeedsPassword,  // the print server asks who we are (HTTP 401): never asked on a terminal
    NotAllowed,     // the print server refuses the account or this computer (HTTP 403, or the
                    // IPP statuses forbidden, not-authenticated, not-authorized)
    Unreadable,     // an answer too large, nested too deep or not IPP at all
  };
  Kind kind;
  std::string detail;

  std::string display() const;
};

// A read-only view of one attribute group of an answer (or of one collection value inside
// it). Valid while the answer it came from lives. Names are IPP attribute names; a value of
// another syntax than the one asked for reads as absent.
class IppView {
 public:
  explicit IppView(ipp_t* attributes) : attributes_(attributes) {}

  // The first value of a text, name, keyword, URI or charset attribute; an enum reads as its
  // keyword ("printer-state" gives "idle", "processing" or "stopped").
  std::optional<std::string> text(std::string_view name) const;
  // Every value of a keyword (or text) attribute, in order.
  std::vector<std::string> keywords(std::string_view name) const;
  std::optional<std::int32_t> integer(std::string_view name) const;  // integer or enum
  std::vector<std::int32_t> integers(std::string_view name) const;
  std::optional<bool> boolean(std::string_view name) const;
  struct Range {
    std::int32_t lower;
    std::int32_t upper;
  };
  // Values of a rangeOfInteger attribute; a plain integer value reads as the range n..n.
  std::vector<Range> ranges(std::string_view name) const;
  struct Resolution {
    std::int32_t x;
    std::int32_t y;  // dots per inch (a dots-per-centimetre value is converted)
  };
  std::vector<Resolution> resolutions(std::string_view name) const;
  // The collection values of an attribute ("media-col-database", "media-size" inside one).
  std::vector<IppView> collections(std::string_view name) const;

  ipp_t* raw() const { return attributes_; }

 private:
  ipp_t* attributes_;
};

// One whole answer, owned.
class IppResponse {
 public:
  explicit IppResponse(ipp_t* response);
  IppView view() const { return IppView(response_.get()); }

 private:
  struct Delete {
    void operator()(ipp_t* response) const;
  };
  std::unique_ptr<ipp_t, Delete> response_;
};

// The job groups of a Get-Jobs answer, each as an answer of its own (copied), in order.
std::vector<IppResponse> job_groups(const IppView& answer);

// An IPP answer read from raw bytes (the encoded message as it travels): its outline checked
// first (ipp_wire.hpp), then decoded by libcups. Also for the fuzz target and for tests that
// keep an answer as a fixture.
std::expected<IppResponse, std::string> parse_ipp_message(std::span<const std::uint8_t> bytes);

// One connection to the scheduler, through libcups's own (http_link.hpp). Requests run one at a
// time, all within the deadline given at open: looking the server up, connecting, encrypting,
// every request and every answer share it, whatever the server does. A redirect is not
// followed, a password never asked for (NeedsPassword), an answer read only up to its bound and
// its outline checked before libcups decodes it (ipp_wire.hpp).
class IppConnection {
 public:
  static std::expected<IppConnection, IppError> open(
      std::chrono::milliseconds deadline = std::chrono::seconds(3));

  // Get-Printer-Attributes of a local queue; `names` empty asks for all.
  std::expected<IppResponse, IppError> printer_attributes(std::string_view queue,
                                                          std::span<const std::string_view> names);
  // Get-Job-Attributes of one job of a local queue by its id (the number of `lp`'s request id),
  // asked of that queue: a job of another queue under the same number is NotFound. The number
  // alone does not make the job ours (see job_owner.hpp).
  std::expected<IppResponse, IppError> job_attributes(std::string_view queue, int job_id,
                                                      std::span<const std::string_view> names);
  // Get-Jobs of a local queue for the jobs not yet finished (pending, held, processing or
  // stopped), each job group with `names` and its "job-id"; read them with job_groups().
  std::expected<IppResponse, IppError> unfinished_jobs(std::string_view queue,
                                                       std::span<const std::string_view> names);
  // Cancel-Job of one job of a local queue, as the user the program runs as (the one who
  // submitted it), addressed to that queue so that it cannot reach another queue's job. The
  // caller has checked, on this connection, that the job is ours.
  std::expected<void, IppError> cancel_job(std::string_view queue, int job_id);
  // The names this scheduler gives the computer the program runs on as a job's
  // "job-originating-host-name": "localhost" over its local socket or the loopback, else this
  // end's address (and this computer's name, for a scheduler that looks names up). Empty when
  // the connection does not tell.
  std::vector<std::string> sender_host_names() const;
  // The PPD of a queue with a printer driver, as the scheduler serves it (what some older
  // schedulers leave out of the attributes, such as the margins of custom sizes): up to the end
  // of the first line that starts with `up_to_line`, or all of it (empty, or no such line). At
  // most `limit` bytes are read: a PPD cut there (the line not found in them) is Unreadable,
  // never taken for the whole. A queue without a PPD is NotFound.
  std::expected<std::string, IppError> printer_ppd(std::string_view queue,
                                                   std::string_view up_to_line = {},
                                                   std::size_t limit = kPpdBytes);
  // Validate-Job for a local queue as the user the program runs as, sent to the queue's own
  // resource as lp sends its jobs, so that the scheduler's rules for that queue (a Location
  // behind a password, a policy that names its users) judge it as they judge lp: whether a
  // label sent now would be taken. No credentials are sent: a queue behind a password is
  // NeedsPassword (not over the scheduler's local socket, where lp proves its account without
  // one), one that refuses the account or this computer NotAllowed.
  std::expected<void, IppError> validate_job(std::string_view queue);

 private:
  IppConnection(HttpLink link, std::chrono::milliseconds deadline);
  // Sends to `resource` (the scheduler's "/" unless a queue's own rules must apply).
  std::expected<IppResponse, IppError> send(ipp_t* request, std::string_view what,
                                            std::string_view resource = "/");
  // What a failed exchange about `what` means for the caller.
  IppError failed(const LinkError& error, std::string_view what) const;

  HttpLink link_;
  std::chrono::milliseconds deadline_;
};

// The reading of a stored spool reference lives with the message model, so that the core can
// tell which labels went to CUPS without loading this reader.
using protocol::spooled_job;
using protocol::SpooledJob;

}  // namespace pellora::printer
