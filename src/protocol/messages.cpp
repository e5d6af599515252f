/*
 * Holds the rules and conversions behind the message structures: which profiles are acceptable,
 * what a label code looks like, how job states are spelled, how a spool reference is taken apart
 * and how replies are built. The functions share only constants, so they can be called in any
 * order. A refusal comes back as a value, such as a message, false or none. The reply builders set
 * just the members of their own kind of answer, and those left unset do not appear in the written
 * reply.
 */
#include "protocol/messages.hpp"

#include <cmath>
#include <utility>

namespace pellora::protocol {
namespace {

// The NELKO P21 roll: 40 x 14 mm expressed in inches.
constexpr float kP21WidthIn = 1.5748031f;
constexpr float kP21HeightIn = 0.55118114f;
// A thousandth of an inch is about 0.025 mm. A size rounded to 1.575 x 0.551 passes, while 1.57 is
// off by almost 0.005 and fails.
constexpr float kP21Tolerance = 0.001f;

bool paper_size_allowed(float width, float height) {
  // Whole numbers this small are exact in a float, so == is reliable here. Width and height are
  // not interchangeable: 1 x 2 is refused.
  if ((width == 2.0f && height == 1.0f) || (width == 3.0f && height == 2.0f) ||
      (width == 4.0f && height == 2.0f)) {
    return true;
  }
  return is_p21_paper_size(width, height);
}

bool logo_allowed(const std::string& logo) {
  // The closing ; or , makes the media type match in full, so "data:image/pngx;" is refused. Only
  // the start of the text is examined; the image itself is not decoded.
  constexpr std::string_view kPrefixes[] = {"data:image/png;", "data:image/jpeg;",
                                            "data:image/svg+xml;", "data:image/svg+xml,"};
  bool known = false;
  for (std::string_view prefix : kPrefixes) known = known || logo.starts_with(prefix);
  // The length counts the whole data URL, prefix included, and exactly kMaxLogoBytes is still
  // accepted.
  return known && logo.size() <= kMaxLogoBytes;
}

// A name that CUPS could never hold: argv cuts it at a NUL, so "La\0bel" would print on "La".
// C0 controls, DEL, and C1 controls (U+0080 to U+009F, C2 80 to C2 9F in UTF-8).
bool printer_name_allowed(const std::optional<std::string>& name) {
  // No name means no printer is chosen yet, which a profile may hold.
  if (!name) return true;
  for (std::size_t i = 0; i < name->size(); ++i) {
    // Where char is signed, a byte such as 0xC2 would be negative and be taken for a control
    // character without this cast.
    const auto byte = static_cast<unsigned char>((*name)[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // Bytes 80 to 9F count only after C2, as they also end ordinary letters: É is C3 89. The
    // length test keeps a final C2 from being paired with a byte past the end.
    if (byte == 0xC2 && i + 1 < name->size()) {
      const auto next = static_cast<unsigned char>((*name)[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

bool is_p21_paper_size(float width_in, float height_in) {
  // Written as "below the tolerance" so that NaN fails.
  return std::fabs(width_in - kP21WidthIn) < kP21Tolerance &&
         std::fabs(height_in - kP21HeightIn) < kP21Tolerance;
}

// Rules run in a fixed order, so a profile with a wrong DPI and no prefixes gets the DPI message.
// The default profile passes them all.
std::expected<void, std::string> validate(const AppSettings& s) {
  if (!paper_size_allowed(s.paperWidthIn, s.paperHeightIn)) {
    return std::unexpected(
        std::string("Paper size must be 2x1, 3x2, 4x2 inches, or NELKO P21 40x14mm"));
  }
  if (s.dpi != 203 && s.dpi != 300) return std::unexpected(std::string("DPI must be 203 or 300"));
  // Negated comparisons so that NaN is refused rather than slipping through.
  if (!(std::fabs(s.offsetXMm) <= 3.0f) || !(std::fabs(s.offsetYMm) <= 3.0f)) {
    return std::unexpected(std::string("Calibration offsets must be between -3mm and 3mm"));
  }
  if (!(s.scalePercent >= 95.0f && s.scalePercent <= 105.0f)) {
    return std::unexpected(std::string("Scale must be between 95% and 105%"));
  }
  // The size is tested first, so prefix[0] is a real letter position. Repeated letters are
  // accepted. An empty list passes this loop untouched, hence the separate test after it.
  for (const std::string& prefix : s.prefixes) {
    if (prefix.size() != 1 || prefix[0] < 'A' || prefix[0] > 'Z') {
      return std::unexpected(std::string("Prefixes must be uppercase letters A-Z"));
    }
  }
  if (s.prefixes.empty()) {
    return std::unexpected(std::string("At least one random listing prefix is required"));
  }
  if (s.logoData && !logo_allowed(*s.logoData)) {
    return std::unexpected(
        std::string("Logo must be a PNG, JPEG, or SVG smaller than 650 KB after resizing"));
  }
  if (!printer_name_allowed(s.printerName)) {
    return std::unexpected(std::string("Printer name must not contain control characters"));
  }
  return {};
}

NativeResponse NativeResponse::error(std::string code, std::string message) {
  NativeResponse r;
  r.ok = false;
  r.status = std::string(reply_status::kFailed);
  r.code = std::move(code);
  r.message = std::move(message);
  return r;
}

NativeResponse NativeResponse::success(std::optional<std::string> job_id, std::string status,
                                       std::optional<std::string> message) {
  NativeResponse r;
  r.ok = true;
  r.jobId = std::move(job_id);
  r.status = std::move(status);
  r.message = std::move(message);
  return r;
}

// ok is true even when paused or not configured: the request was answered, and status and
// configured carry the rest.
NativeResponse NativeResponse::ready(bool configured, std::optional<std::string> printer_name,
                                     bool paused) {
  NativeResponse r;
  r.ok = true;
  r.status = std::string(paused ? reply_status::kPaused : reply_status::kReady);
  r.configured = configured;
  r.printerName = std::move(printer_name);
  return r;
}

NativeResponse NativeResponse::setup_answer(nlohmann::json setup) {
  NativeResponse r;
  r.ok = true;
  r.status = std::string(reply_status::kReady);
  r.setup = std::move(setup);
  return r;
}

namespace {
// Both conversions search this one table, so the two directions cannot disagree. A new state needs
// a row, or its text comes out empty.
constexpr std::pair<JobStatus, std::string_view> kJobStatusTexts[] = {
    {JobStatus::Queued, "queued"},       {JobStatus::Submitting, "submitting"},
    {JobStatus::Submitted, "submitted"}, {JobStatus::Failed, "failed"},
    {JobStatus::Uncertain, "uncertain"},
};
}  // namespace

std::string_view job_status_text(JobStatus status) {
  for (const auto& [known, text] : kJobStatusTexts) {
    if (known == status) return text;
  }
  return {};
}

std::optional<JobStatus> job_status_from_text(std::string_view text) {
  for (const auto& [status, known] : kJobStatusTexts) {
    if (known == text) return status;
  }
  return std::nullopt;
}

// At least two characters are required before code[0] is read. F24 and A0 pass; F, f24 and F2a do
// not. The number of digits has no upper limit here.
bool is_valid_code(std::string_view code) {
  if (code.size() < 2 || code[0] < 'A' || code[0] > 'Z') return false;
  for (std::size_t i = 1; i < code.size(); ++i) {
    if (code[i] < '0' || code[i] > '9') return false;
  }
  return true;
}

// "request id is Office-12 (1 file(s))" is cut to "Office-12" at the space, then split into queue
// "Office" and number 12.
std::optional<SpooledJob> spooled_job(std::string_view spool_reference) {
  constexpr std::string_view prefix = "request id is ";
  if (!spool_reference.starts_with(prefix)) return std::nullopt;
  std::string_view id = spool_reference.substr(prefix.size());
  id = id.substr(0, id.find(' '));
  // The last dash is the separator because a queue name may contain dashes: "Front-Desk-7" is job
  // 7 on "Front-Desk".
  const auto dash = id.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= id.size()) return std::nullopt;
  int number = 0;
  for (char c : id.substr(dash + 1)) {
    // Tested before multiplying: from 99,999,999 one more digit gives at most 999,999,999, which
    // fits a 32-bit int. A larger number with further digits is refused instead of overflowing.
    if (c < '0' || c > '9' || number > 99'999'999) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number <= 0) return std::nullopt;
  return SpooledJob{std::string(id.substr(0, dash)), number};
}

}  // namespace pellora::protocol
