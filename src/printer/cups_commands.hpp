#pragma once
// What the printer module gives the CUPS commands and how it reads what they answer. The
// reading is kept apart from the running so that every rule can be checked on plain text.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "printer/printer.hpp"
#include "protocol/messages.hpp"

namespace pellora::printer {

// How lp is to lay a label out on a queue. Written: the arguments as the behaviour writes
// them. Unscaled: with print-scaling=none added, for a queue whose driver keeps margins that
// would otherwise make CUPS's image filter tile the label over several labels.
enum class LpLayout { Written, Unscaled };

// Asks a queue, before lp, which layout a label of the settings' size needs.
using LayoutCheck = LpLayout (*)(const std::string& destination,
                                 const protocol::AppSettings& settings);

// Where the commands live. The program always uses the defaults; tests point elsewhere to see
// what happens when a command is missing or answers oddly.
struct CupsTools {
  std::filesystem::path lpstat{"/usr/bin/lpstat"};
  std::filesystem::path lp{"/usr/bin/lp"};
  // None: the written arguments, without asking the print system. The program asks the queue
  // (queue_layout); tests with stand-in commands have no queue to ask.
  LayoutCheck layout = nullptr;
};

// How long the commands may take and how much of their output is kept. A stuck spooler must not
// hold the operations lock, and with it every other request, for ever; a command that writes
// without end must not take the process's memory. The program always uses the defaults; tests
// shorten them to see a command that never returns stopped.
struct CupsLimits {
  // For the whole listing: both lpstat runs together.
  std::chrono::milliseconds listing{std::chrono::seconds(10)};
  std::chrono::milliseconds submission{std::chrono::seconds(30)};
  // Per output stream; far above any real listing or lp answer.
  std::size_t output_limit = std::size_t{4} << 20;
};

// Destination names from the decoded output of `lpstat -p`, in the order printed: only lines
// beginning with exactly "printer ", the name being the first word after it.
std::vector<std::string> parse_printer_lines(std::string_view lpstat_output);

// The default destination from the raw output of `lpstat -d`: the text after the first colon,
// trimmed. None when there is no colon or the output is not valid UTF-8.
std::optional<std::string> parse_default_destination(std::string_view lpstat_output);

// One entry per destination; the default flag set where the name equals the default exactly.
std::vector<protocol::PrinterInfo> system_printers(std::span<const std::string> names,
                                                   const std::optional<std::string>& default_name);

// The number for lp's media option: whole numbers without decimals ("2"), others in the
// shortest form that reads back to the same 32-bit float ("1.5748031"), never with an exponent.
std::string trim_float(float value);

// The arguments of lp for one label, in their fixed order; the path always comes last, after
// "--", so that a path beginning with "-" is never read as an option. Unscaled adds
// "-o print-scaling=none" after the written options.
std::vector<std::string> lp_arguments(const std::string& destination,
                                      const std::filesystem::path& label_path,
                                      const protocol::AppSettings& settings,
                                      LpLayout layout = LpLayout::Written);

// The layout a label of the settings' size needs on `destination`, from what the queue says
// of itself over IPP (printer/fit_check.hpp), within `deadline`. Written whenever the queue
// cannot tell in time: a label then prints as it always did.
LpLayout queue_layout(const std::string& destination, const protocol::AppSettings& settings,
                      std::chrono::milliseconds deadline);
LpLayout queue_layout(const std::string& destination, const protocol::AppSettings& settings);

// The CUPS destinations with the commands at the given places: an empty list where CUPS has
// none ("No destinations added"). The commands run in the C locale, whatever the seller's: their
// output is read for fixed English words.
std::expected<std::vector<protocol::PrinterInfo>, PrintError> list_cups_printers(
    const CupsTools& tools, const CupsLimits& limits = {});

// Hands the label to lp for `destination`; gives lp's answer, trimmed, as the spool reference.
std::expected<std::string, PrintError> submit_to_cups(const std::string& destination,
                                                      const std::filesystem::path& label_path,
                                                      const protocol::AppSettings& settings,
                                                      const CupsTools& tools,
                                                      const CupsLimits& limits = {});

}  // namespace pellora::printer
