#include "printer/cups_commands.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "platform/process_runner.hpp"
#include "platform/utf8_text.hpp"
#include "printer/fit_check.hpp"

namespace pellora::printer {
namespace {

using platform::code_point_at;
using platform::decode_utf8_lossy;
using platform::is_unicode_white_space;
using platform::is_valid_utf8;
using platform::ProcessResult;
using platform::run_process;
using platform::RunOptions;
using platform::trim_unicode;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrinterLinePrefix = "printer ";
constexpr std::string_view kNoDestinations = "No destinations added";

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_white_space(code_point_at(text, pos, &length))) break;
    pos += length;
  }
  return pos;
}

std::size_t find_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t length = 0;
    if (is_unicode_white_space(code_point_at(text, pos, &length))) break;
    pos += length;
  }
  return pos;
}

PrintError enumeration_failed(std::string detail) {
  return {PrintError::Kind::EnumerationFailed, std::move(detail)};
}

PrintError submission_failed(std::string detail) {
  return {PrintError::Kind::SubmissionFailed, std::move(detail)};
}

// CUPS translates what its tools print into the language of the environment (from its own
// catalogues, even where the system has no such locale), and the output is read for "printer ",
// "No destinations added" and the request id. CUPS looks at LC_MESSAGES before LC_ALL once the
// locale is C, so both are set. The rest of the environment is the seller's.
RunOptions command_options(std::chrono::milliseconds deadline, const CupsLimits& limits) {
  RunOptions options;
  options.deadline = deadline;
  options.output_limit = limits.output_limit;
  options.environment = {{"LC_ALL", "C"}, {"LC_MESSAGES", "C"}};
  return options;
}

// "/usr/bin/lpstat did not finish within 10 s and was stopped".
std::string stopped_text(const std::filesystem::path& program, const ProcessResult& result,
                         const RunOptions& options) {
  return program.string() + " " + platform::describe_end(result, options);
}

// The default destination, none when there is none; an error text when lpstat was stopped.
std::expected<std::optional<std::string>, std::string> default_destination(
    const CupsTools& tools, const CupsLimits& limits, Clock::time_point deadline) {
  const std::array<std::string, 1> arguments{"-d"};
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  const auto result =
      run_process(tools.lpstat, arguments,
                  command_options(std::max(remaining, std::chrono::milliseconds{0}), limits));
  if (!result) return std::nullopt;
  if (result->stopped()) {
    return std::unexpected(
        stopped_text(tools.lpstat, *result, command_options(limits.listing, limits)));
  }
  // lpstat prints the default even where it exits non-zero for some other reason, so only
  // the text decides.
  return parse_default_destination(result->stdout_bytes);
}

}  // namespace

std::vector<std::string> parse_printer_lines(std::string_view lpstat_output) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < lpstat_output.size()) {
    const std::size_t feed = lpstat_output.find('\n', start);
    const bool has_feed = feed != std::string_view::npos;
    std::string_view line =
        lpstat_output.substr(start, (has_feed ? feed : lpstat_output.size()) - start);
    // A carriage return goes only together with the line feed after it.
    if (has_feed && line.ends_with('\r')) line.remove_suffix(1);
    start = has_feed ? feed + 1 : lpstat_output.size();

    if (!line.starts_with(kPrinterLinePrefix)) continue;
    const std::size_t name_start = skip_white_space(line, kPrinterLinePrefix.size());
    const std::size_t name_end = find_white_space(line, name_start);
    if (name_end == name_start) continue;
    names.emplace_back(line.substr(name_start, name_end - name_start));
  }
  return names;
}

std::optional<std::string> parse_default_destination(std::string_view lpstat_output) {
  if (!is_valid_utf8(lpstat_output)) return std::nullopt;
  const std::size_t colon = lpstat_output.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(trim_unicode(lpstat_output.substr(colon + 1)));
}

std::vector<protocol::PrinterInfo> system_printers(std::span<const std::string> names,
                                                   const std::optional<std::string>& default_name) {
  std::vector<protocol::PrinterInfo> printers;
  printers.reserve(names.size());
  for (const std::string& name : names) {
    printers.push_back({.name = name,
                        .displayName = name,
                        .isDefault = default_name.has_value() && *default_name == name});
  }
  return printers;
}

std::string trim_float(float value) {
  std::array<char, 128> buffer;
  std::to_chars_result written;
  if (value - std::trunc(value) == 0.0f) {
    // Whole numbers in full, digit by digit; a float never needs more than 39 digits.
    written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                            std::chars_format::fixed, 0);
  } else {
    written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                            std::chars_format::fixed);
  }
  return std::string(buffer.data(), written.ptr);
}

std::vector<std::string> lp_arguments(const std::string& destination,
                                      const std::filesystem::path& label_path,
                                      const protocol::AppSettings& settings, LpLayout layout) {
  const std::string media = "Custom." + trim_float(settings.paperWidthIn) + "x" +
                            trim_float(settings.paperHeightIn) + "in";
  std::vector<std::string> arguments{"-d", destination,        "-o", "media=" + media,
                                     "-o", "fit-to-page=false"};
  if (layout == LpLayout::Unscaled) {
    arguments.insert(arguments.end(), {"-o", "print-scaling=none"});
  }
  arguments.insert(arguments.end(), {"--", label_path.string()});
  return arguments;
}

LpLayout queue_layout(const std::string& destination, const protocol::AppSettings& settings,
                      std::chrono::milliseconds deadline) {
  auto connection = IppConnection::open(deadline);
  if (!connection) return LpLayout::Written;
  const protocol::PaperQuery paper{settings.paperWidthIn, settings.paperHeightIn, settings.dpi};
  const auto fit = check_fit(*connection, destination, paper);
  return fit && fit->needs_unscaled_print ? LpLayout::Unscaled : LpLayout::Written;
}

LpLayout queue_layout(const std::string& destination, const protocol::AppSettings& settings) {
  // Short: the queue answers in a few milliseconds, and lp would wait on a stuck scheduler
  // anyway.
  return queue_layout(destination, settings, std::chrono::milliseconds(500));
}

std::expected<std::vector<protocol::PrinterInfo>, PrintError> list_cups_printers(
    const CupsTools& tools, const CupsLimits& limits) {
  const auto deadline = Clock::now() + limits.listing;
  const std::array<std::string, 1> arguments{"-p"};
  const RunOptions options = command_options(limits.listing, limits);
  const auto listing = run_process(tools.lpstat, arguments, options);
  if (!listing) return std::unexpected(enumeration_failed(listing.error()));
  if (listing->stopped()) {
    return std::unexpected(enumeration_failed(stopped_text(tools.lpstat, *listing, options)));
  }

  std::vector<protocol::PrinterInfo> printers;
  if (!listing->succeeded()) {
    std::string error = listing->stderr_trimmed();
    // An empty CUPS is no failure: the seller may print on a P21 alone.
    if (error.find(kNoDestinations) == std::string::npos) {
      // libcups names no error "Success": lpstat says so when the print server's answer was
      // no answer (a redirect, a refusal, bytes it could not read).
      if (error.ends_with(": Success") || error == "Success") {
        error = tools.lpstat.filename().string() +
                ": the print server did not answer with its printers";
      }
      return std::unexpected(enumeration_failed(std::move(error)));
    }
  } else {
    const auto default_name = default_destination(tools, limits, deadline);
    if (!default_name) return std::unexpected(enumeration_failed(default_name.error()));
    const std::vector<std::string> names =
        parse_printer_lines(decode_utf8_lossy(listing->stdout_bytes));
    printers = system_printers(names, *default_name);
  }
  return printers;
}

std::expected<std::string, PrintError> submit_to_cups(const std::string& destination,
                                                      const std::filesystem::path& label_path,
                                                      const protocol::AppSettings& settings,
                                                      const CupsTools& tools,
                                                      const CupsLimits& limits) {
  // Past the deadline lp is killed; whether the job reached the queue is then unknown, and the
  // caller records the print as uncertain like every other submission failure.
  const RunOptions options = command_options(limits.submission, limits);
  const LpLayout layout = tools.layout ? tools.layout(destination, settings) : LpLayout::Written;
  const auto result =
      run_process(tools.lp, lp_arguments(destination, label_path, settings, layout), options);
  if (!result) return std::unexpected(submission_failed(result.error()));
  if (result->stopped()) {
    return std::unexpected(submission_failed(stopped_text(tools.lp, *result, options)));
  }
  if (!result->succeeded()) return std::unexpected(submission_failed(result->stderr_trimmed()));
  return result->stdout_trimmed();
}

}  // namespace pellora::printer
