#pragma once
// The request service: every operation behind a request from the extension or the window.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.hpp"
#include "protocol/messages.hpp"
#include "service/jobs_watch.hpp"
#include "service/print_port.hpp"

namespace pellora::service {

// Exactly one answer for every request; never fails in any other way.
protocol::NativeResponse handle_native_request(const protocol::NativeRequest& request,
                                               PrintPort& port);

// Desktop operations (the setup window's commands).
std::expected<protocol::AppStatePayload, std::string> app_state(PrintPort& port);
std::expected<protocol::AppStatePayload, std::string> save_app_settings(
    protocol::AppSettings settings, PrintPort& port);
std::expected<std::string, std::string> print_test_label(PrintPort& port);
protocol::NativeResponse print_manual_label(std::string code, std::string request_id,
                                            PrintPort& port);

// The label that printing `code` with these (unsaved) settings would put on the chosen
// printer, as PNG bytes. Refused with the same bare validation message a save would get;
// prints nothing, writes nothing to the store and leaves no file behind.
std::expected<std::vector<std::uint8_t>, std::string> preview_label(protocol::AppSettings settings,
                                                                    std::string code,
                                                                    PrintPort& port);

// What the setup window's page is shown of the stored logo. The page never receives a stored
// logo other than PNG or JPEG as it is: a 2.4 KB SVG of nested <use> grew the web engine's page
// process to 3.9 GB until it died, at every start of the window. It gets the program's own
// drawing instead (the contained helper's, as PNG) or, when that fails, a note. A logo that was
// on the page when the page's process died is not shown again. One per window.
class WindowLogo {
 public:
  // The state as the page may be given it. A logo the page does not get as it is becomes a
  // stand-in that a save or a preview from the page reads as "the logo stored now".
  protocol::WindowState shown(protocol::AppStatePayload state, PrintPort& port);
  // The page's process died: the logo the page was last given is not shown again.
  void withhold_last_shown();

 private:
  std::mutex mutex_;
  std::optional<std::string> last_shown_;
  std::optional<std::string> withheld_;
  // The last drawing, for the logo it was made of: the window's start, every save and every
  // reload show the same logo, and a hostile one costs the helper its whole time limit.
  std::optional<std::string> drawn_for_;
  std::expected<std::string, std::string> drawn_;
};

// Whether a logo the page sends back is the stand-in it was given for the stored logo.
bool is_stored_logo_stand_in(const std::optional<std::string>& logo_data);

// Prints the recorded job `job_id` again on the saved printer, through the one registered-print
// road. A row the store calls failed (or left queued) is that job started again, so that the
// extension's later send of it is a duplicate; any other row is printed as a reprint of it
// ("<source id>:reprint:<uuid>"): the store's rules on duplicates and reprints hold as for
// reprint_last.
protocol::NativeResponse print_again(std::string job_id, PrintPort& port);

// Writes diagnostics-<UTC time>.json into the data folder and gives its path.
std::expected<std::string, std::string> export_diagnostics();

}  // namespace pellora::service
