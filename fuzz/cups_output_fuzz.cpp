// What `lpstat -p`, `lpstat -d` and `lp` print, read as the printer module reads it. Pieces,
// split by the record separator: the listing, the default line, lp's answer.
//
// Holds: every printer name is a non-empty word of valid UTF-8 that the listing holds, at most
// the printer marked default is the one named, the printer list is JSON the writer can
// write, and the spool reference has no white space at either end.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "platform/process_runner.hpp"
#include "platform/utf8_text.hpp"
#include "printer/cups_commands.hpp"
#include "protocol/json_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora;
  const auto parts = fuzz::split_parts(fuzz::as_text({data, size}), 3);
  const std::string listing = platform::decode_utf8_lossy(parts[0]);
  const auto names = printer::parse_printer_lines(listing);
  const auto default_name =
      parts.size() > 1 ? printer::parse_default_destination(parts[1]) : std::nullopt;
  if (default_name) FUZZ_CHECK(protocol::is_utf8(*default_name));

  const auto printers = printer::system_printers(names, default_name);
  FUZZ_CHECK(printers.size() == names.size());
  for (const auto& info : printers) {
    FUZZ_CHECK(!info.name.empty() && protocol::is_utf8(info.name));
    FUZZ_CHECK(info.name.find_first_of(" \n") == std::string::npos);
    FUZZ_CHECK(listing.find(info.name) != std::string::npos);
    if (info.isDefault) {
      FUZZ_CHECK(default_name && *default_name == info.name);
    }
    FUZZ_CHECK(protocol::parse_value(protocol::to_json(info)).has_value());
  }

  if (parts.size() > 2) {
    platform::ProcessResult lp;
    lp.exit_code = 0;
    lp.stdout_bytes = std::string(parts[2]);
    const std::string reference = lp.stdout_trimmed();
    FUZZ_CHECK(protocol::is_utf8(reference));
    FUZZ_CHECK(reference.empty() || (reference.front() != ' ' && reference.back() != ' ' &&
                                     reference.front() != '\n' && reference.back() != '\n'));
  }
  return 0;
}
