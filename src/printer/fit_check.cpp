#include "printer/fit_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pellora::printer {
namespace {

// Sizes closer than this are one size: CUPS takes a driver's own size for a custom one within
// 0.02 mm, and the driver's margins for that size with it.
constexpr std::int32_t kSameSize = 2;
// Margins below 0.1 mm are none: printer applications report 0.01 mm for "no margin", which
// is less than a dot.
constexpr std::int32_t kNoMargin = 10;
// A custom width range reaching past a metre says nothing of the head (a PPD's "anything
// goes" range); the widest of the queue's own sizes does.
constexpr std::int32_t kHeadlessRange = 100'000;
// No label printer means a size of a kilometre (a PPD's "anything goes" reaches some tens of
// metres): a size beyond it is no size, a margin beyond it no margin.
constexpr std::int32_t kFarthest = 100'000'000;
// Dots per inch a printer can mean; a resolution outside is not read.
constexpr std::int32_t kFinestDpi = 10'000;
constexpr double kUnitsPerInch = 2540.0;

struct Span {
  std::int32_t lower = 0;
  std::int32_t upper = 0;
  bool fixed() const { return lower == upper; }
  bool holds(std::int32_t value) const {
    return value >= lower - kSameSize && value <= upper + kSameSize;
  }
};

struct MediaEntry {
  Span width;
  Span height;
  std::optional<Margins> margins;
  bool margins_senseless = false;  // given, but no label could have them
};

struct QueueMedia {
  std::vector<MediaEntry> entries;
  std::optional<Margins> uniform;  // every size has these margins
  bool uniform_senseless = false;
  bool printer_fits = false;  // a driverless queue: the printer fits the label itself
  std::vector<IppView::Resolution> resolutions;
};

std::optional<Span> dimension(const IppView& size, std::string_view name) {
  const auto ranges = size.ranges(name);
  if (ranges.size() != 1 || ranges[0].lower <= 0 || ranges[0].upper < ranges[0].lower ||
      ranges[0].upper > kFarthest) {
    return std::nullopt;
  }
  return Span{ranges[0].lower, ranges[0].upper};
}

// Margins that leave nothing of a size `width` × `height` (or of any size) are no margins
// anyone can print with.
bool senseless(const Margins& m, std::int64_t width = kFarthest, std::int64_t height = kFarthest) {
  return std::int64_t{m.left} + m.right >= width || std::int64_t{m.top} + m.bottom >= height;
}

void read_entry_margins(const IppView& col, MediaEntry& entry) {
  const auto left = col.integer("media-left-margin");
  const auto right = col.integer("media-right-margin");
  const auto top = col.integer("media-top-margin");
  const auto bottom = col.integer("media-bottom-margin");
  if (!left || !right || !top || !bottom) return;
  if (*left < 0 || *right < 0 || *top < 0 || *bottom < 0) return;
  const Margins m{*left, *right, *top, *bottom};
  entry.margins_senseless = senseless(m, entry.width.upper, entry.height.upper);
  if (!entry.margins_senseless) entry.margins = m;
}

// "2x1in", "40x14mm", "0.5x0.5in": the size part of a self-describing PWG media name.
std::optional<std::pair<std::int32_t, std::int32_t>> pwg_dimensions(std::string_view text) {
  double scale = 0;
  if (text.ends_with("in")) {
    scale = kUnitsPerInch;
  } else if (text.ends_with("mm")) {
    scale = 100.0;
  } else {
    return std::nullopt;
  }
  text.remove_suffix(2);
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  double w = 0, h = 0;
  const auto first = std::from_chars(text.data(), text.data() + x, w);
  const auto second = std::from_chars(text.data() + x + 1, text.data() + text.size(), h);
  if (first.ec != std::errc{} || first.ptr != text.data() + x || second.ec != std::errc{} ||
      second.ptr != text.data() + text.size() || !(w > 0) || !(h > 0) || w * scale > kFarthest ||
      h * scale > kFarthest) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::int32_t>(std::lround(w * scale)),
                   static_cast<std::int32_t>(std::lround(h * scale))};
}

// media-supported names: a custom range from custom_min_ and custom_max_, sizes from the
// other self-describing names ("oe_2x1-label_2x1in").
void add_named_media(const IppView& printer, std::vector<MediaEntry>& entries) {
  std::optional<std::pair<std::int32_t, std::int32_t>> low, high;
  for (const std::string& name : printer.keywords("media-supported")) {
    const auto underscore = name.rfind('_');
    if (underscore == std::string::npos) continue;
    const auto size = pwg_dimensions(std::string_view(name).substr(underscore + 1));
    if (!size) continue;
    if (name.starts_with("custom_min_")) {
      low = size;
    } else if (name.starts_with("custom_max_")) {
      high = size;
    } else {
      entries.push_back({{size->first, size->first}, {size->second, size->second}, {}, false});
    }
  }
  if (low && high && low->first <= high->first && low->second <= high->second) {
    entries.push_back({{low->first, high->first}, {low->second, high->second}, {}, false});
  }
}

std::optional<Margins> uniform_margins(const IppView& printer, bool& is_senseless) {
  Margins m;
  const std::pair<std::string_view, std::int32_t*> sides[] = {
      {"media-left-margin-supported", &m.left},
      {"media-right-margin-supported", &m.right},
      {"media-top-margin-supported", &m.top},
      {"media-bottom-margin-supported", &m.bottom}};
  for (const auto& [name, value] : sides) {
    const auto values = printer.integers(name);
    if (values.size() != 1 || values[0] < 0) return std::nullopt;
    *value = values[0];
  }
  is_senseless = senseless(m);
  if (is_senseless) return std::nullopt;
  return m;
}

QueueMedia read_media(const IppView& printer) {
  QueueMedia media;
  // Entries with margins come first, so that a size listed twice is found with them.
  for (const IppView& col : printer.collections("media-col-database")) {
    const auto sizes = col.collections("media-size");
    if (sizes.size() != 1) continue;
    const auto w = dimension(sizes[0], "x-dimension");
    const auto h = dimension(sizes[0], "y-dimension");
    if (!w || !h) continue;
    media.entries.push_back({*w, *h, {}, false});
    read_entry_margins(col, media.entries.back());
  }
  for (const IppView& size : printer.collections("media-size-supported")) {
    const auto w = dimension(size, "x-dimension");
    const auto h = dimension(size, "y-dimension");
    if (w && h) media.entries.push_back({*w, *h, {}, false});
  }
  add_named_media(printer, media.entries);
  media.uniform = uniform_margins(printer, media.uniform_senseless);
  // CUPS names the queues that "lpadmin -m everywhere" makes so: their printer lays the
  // label out itself.
  media.printer_fits =
      printer.text("printer-make-and-model").value_or("").ends_with("IPP Everywhere");
  for (const auto& r : printer.resolutions("printer-resolution-supported")) {
    if (r.x > 0 && r.y > 0 && r.x <= kFinestDpi && r.y <= kFinestDpi) {
      media.resolutions.push_back(r);
    }
  }
  return media;
}

bool has_margin(const Margins& m) {
  return m.left >= kNoMargin || m.right >= kNoMargin || m.top >= kNoMargin || m.bottom >= kNoMargin;
}

Margins significant(Margins m) {
  for (std::int32_t* side : {&m.left, &m.right, &m.top, &m.bottom}) {
    if (*side < kNoMargin) *side = 0;
  }
  return m;
}

// --- words for the seller -------------------------------------------------------------------

// "2.24", "1.5", "3": at most two decimals, no trailing zeros.
std::string number(double value, int decimals) {
  std::string text = fmt::format("{:.{}f}", value, decimals);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string millimetres(std::int32_t units) { return number(units / 100.0, 2) + " mm"; }

std::string inches(std::int32_t units) { return number(units / kUnitsPerInch, 2) + " in"; }

// The label's size as the seller chose it: inches for inch sizes, else millimetres.
bool in_inches(const protocol::PaperQuery& paper) {
  const auto near_twentieth = [](float v) {
    return std::abs(v * 20.0f - std::round(v * 20.0f)) < 0.01f;
  };
  return near_twentieth(paper.paperWidthIn) && near_twentieth(paper.paperHeightIn);
}

std::string label_size(const protocol::PaperQuery& paper) {
  if (in_inches(paper)) {
    return fmt::format("{} × {} in", number(static_cast<double>(paper.paperWidthIn), 2),
                       number(static_cast<double>(paper.paperHeightIn), 2));
  }
  return fmt::format("{} × {} mm", number(static_cast<double>(paper.paperWidthIn) * 25.4, 1),
                     number(static_cast<double>(paper.paperHeightIn) * 25.4, 1));
}

std::string length(const protocol::PaperQuery& paper, std::int32_t units) {
  return in_inches(paper) ? inches(units) : millimetres(units);
}

// "1.5 mm at the left and right and 3 mm at the top and bottom".
std::string margin_words(const Margins& m) {
  const std::pair<std::int32_t, const char*> sides[] = {
      {m.left, "left"}, {m.right, "right"}, {m.top, "top"}, {m.bottom, "bottom"}};
  std::vector<std::pair<std::int32_t, std::vector<const char*>>> groups;
  for (const auto& [value, name] : sides) {
    if (value <= 0) continue;
    auto group = std::ranges::find(groups, value, &decltype(groups)::value_type::first);
    if (group == groups.end()) {
      groups.push_back({value, {name}});
    } else {
      group->second.push_back(name);
    }
  }
  std::vector<std::string> parts;
  for (const auto& [value, names] : groups) {
    std::string where = std::string("the ") + names[0];
    for (std::size_t i = 1; i < names.size(); ++i) {
      where += (i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
    }
    parts.push_back(fmt::format("{} at {}", millimetres(value), where));
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

// A word on the resolution when the queue does not print at the label's.
std::string resolution_note(const QueueMedia& media, std::uint32_t dpi) {
  if (media.resolutions.empty()) return {};
  for (const auto& r : media.resolutions) {
    if (r.x == static_cast<std::int32_t>(dpi)) return {};
  }
  const std::int32_t printer_dpi = media.resolutions.front().x;
  return fmt::format(" The printer prints at {} dpi: set {} dpi for the sharpest label.",
                     printer_dpi, printer_dpi);
}

void set_off(protocol::FitVerdict& verdict, const Margins& off) {
  verdict.offLeftMm = static_cast<float>(off.left / 100.0);
  verdict.offRightMm = static_cast<float>(off.right / 100.0);
  verdict.offTopMm = static_cast<float>(off.top / 100.0);
  verdict.offBottomMm = static_cast<float>(off.bottom / 100.0);
}

// Below 100 whenever anything is lost, however little.
std::int32_t percent_of(double part) {
  if (part >= 1.0) return 100;
  return std::clamp(static_cast<std::int32_t>(std::lround(part * 100.0)), 0, 99);
}

protocol::FitVerdict verdict(std::string kind, std::int32_t percent, std::string detail) {
  protocol::FitVerdict v;
  v.verdict = std::move(kind);
  v.percent = percent;
  v.detail = std::move(detail);
  return v;
}

}  // namespace

std::span<const std::string_view> fit_attributes() {
  static constexpr std::string_view kNames[] = {
      "media-supported",
      "media-size-supported",
      "media-col-database",
      "media-bottom-margin-supported",
      "media-left-margin-supported",
      "media-right-margin-supported",
      "media-top-margin-supported",
      "printer-resolution-supported",
      "printer-make-and-model",
  };
  return kNames;
}

LabelFit judge_fit(const IppView& printer, const protocol::PaperQuery& paper,
                   const std::optional<Margins>& driver_margins) {
  LabelFit fit;
  const auto w_in = static_cast<double>(paper.paperWidthIn);
  const auto h_in = static_cast<double>(paper.paperHeightIn);
  if (!(w_in > 0) || !(h_in > 0) || w_in > 1000 || h_in > 1000) {
    fit.verdict = fit_not_checked("the label size is not a size");
    return fit;
  }
  const auto width = static_cast<std::int32_t>(std::lround(w_in * kUnitsPerInch));
  const auto height = static_cast<std::int32_t>(std::lround(h_in * kUnitsPerInch));
  const QueueMedia media = read_media(printer);
  if (media.entries.empty()) {
    fit.verdict = verdict("unknown", 100,
                          "This queue does not say which label sizes it takes (a raw queue "
                          "passes the label on unchanged): print a test label to check.");
    return fit;
  }

  // The widest label the printer takes: its custom range's, or where that range states no
  // head (up to a kilometre wide), its widest own size.
  std::int32_t widest = 0, longest = 0, narrowest = std::numeric_limits<std::int32_t>::max();
  std::optional<std::int32_t> range_widest, range_longest;
  for (const MediaEntry& e : media.entries) {
    narrowest = std::min(narrowest, e.width.lower);
    if (e.width.fixed() && e.height.fixed()) {
      widest = std::max(widest, e.width.upper);
      longest = std::max(longest, e.height.upper);
    } else {
      if (e.width.upper < kHeadlessRange) {
        range_widest = std::max(range_widest.value_or(0), e.width.upper);
      }
      if (e.height.upper < kHeadlessRange * 100) {
        range_longest = std::max(range_longest.value_or(0), e.height.upper);
      }
    }
  }
  const std::int32_t head = range_widest.value_or(widest);
  const std::int32_t reach = range_longest.value_or(std::max(longest, height));
  const MediaEntry* fixed = nullptr;
  const MediaEntry* range = nullptr;
  for (const MediaEntry& e : media.entries) {
    if (!e.width.holds(width) || !e.height.holds(height)) continue;
    if (e.width.fixed() && e.height.fixed()) {
      if (!fixed) fixed = &e;
    } else if (!range && width <= head + kSameSize && height <= reach + kSameSize) {
      range = &e;
    }
  }
  // CUPS prints on the driver's own size when there is one, never on a custom page.
  if (fixed) range = nullptr;
  const std::string size = label_size(paper);

  // The margins the label meets on the size it prints on: a size of the queue's own, or a
  // custom page (also when the label is too large for one: the driver then cuts it).
  std::optional<Margins> margins;
  bool margins_senseless = false;
  const auto custom = std::ranges::find_if(
      media.entries, [](const MediaEntry& e) { return !e.width.fixed() || !e.height.fixed(); });
  if (fixed) {
    margins = fixed->margins ? fixed->margins : media.uniform;
    margins_senseless = fixed->margins_senseless || (!fixed->margins && media.uniform_senseless);
  } else if (custom != media.entries.end()) {
    if (range && (range->margins || range->margins_senseless)) {
      margins = range->margins;
      margins_senseless = range->margins_senseless;
    } else if (custom->margins || custom->margins_senseless) {
      margins = custom->margins;
      margins_senseless = custom->margins_senseless;
    } else if (media.printer_fits) {
      margins = media.uniform;
      margins_senseless = media.uniform_senseless;
    } else if (driver_margins) {
      margins = driver_margins;
    } else {
      fit.needs_driver_margins = true;
    }
  }
  if (margins) margins = significant(*margins);
  const bool margined = margins && has_margin(*margins);
  fit.needs_unscaled_print = !media.printer_fits && margined;

  if (!fixed && !range) {
    if (head == 0) {
      // Only ranges wider than any head: what the printer cannot take is not said.
      fit.verdict = fit_not_checked("the queue does not say how wide a label its printer takes");
      return fit;
    }
    if (media.printer_fits) {
      fit.verdict = verdict("refused", 0,
                            fmt::format("The printer does not take {} labels (it takes labels up "
                                        "to {} wide) and cancels such a job.",
                                        size, length(paper, head)));
      return fit;
    }
    if (width > head + kSameSize || height > reach + kSameSize) {
      const std::int32_t kept_w = std::min(width, head), kept_h = std::min(height, reach);
      fit.verdict = verdict(
          "cut", percent_of(static_cast<double>(kept_w) * kept_h / width / height),
          width > head + kSameSize
              ? fmt::format("The printer's head is {} ({}) wide: a {} label {}.", inches(head),
                            millimetres(head), size,
                            // Printed unscaled, a page wider than the head is no
                            // longer simply cut where the head ends (the Brother
                            // driver sends a black block).
                            fit.needs_unscaled_print ? std::string("does not fit across it")
                                                     : "is cut to its left " + length(paper, head))
              : fmt::format("The printer's longest label is {}: a {} label "
                            "is cut to its first {}.",
                            length(paper, reach), size, length(paper, reach)));
      set_off(fit.verdict, {0, std::max(0, width - head), 0, std::max(0, height - reach)});
      return fit;
    }
    fit.verdict = verdict(
        "refused", 0,
        width < narrowest
            ? fmt::format("The printer takes no labels as small as {}.", size)
            : fmt::format("The printer's driver has no {} size and takes no custom sizes: the "
                          "label would land on another size.",
                          size));
    return fit;
  }
  if (fit.needs_driver_margins) {
    fit.verdict = fit_not_checked("the driver's margins for custom sizes could not be read");
    return fit;
  }
  if (margins_senseless) {
    fit.verdict = fit_not_checked("the queue gives margins that leave nothing of a label");
    return fit;
  }

  const std::string note = resolution_note(media, paper.dpi);
  if (!margined || (range && !media.printer_fits)) {
    // Unscaled, the image filter grows a custom page by the driver's margins, so the label
    // keeps its size and every dot.
    fit.verdict = verdict("whole", 100, "Prints whole at true size." + note);
    return fit;
  }
  const Margins& m = *margins;
  const auto kept_w =
      static_cast<double>(std::max<std::int64_t>(0, std::int64_t{width} - m.left - m.right));
  const auto kept_h =
      static_cast<double>(std::max<std::int64_t>(0, std::int64_t{height} - m.top - m.bottom));
  if (media.printer_fits) {
    const std::int32_t percent = percent_of(std::min(kept_w / width, kept_h / height));
    fit.verdict = verdict("shrunk", percent,
                          fmt::format("The printer leaves {} blank and shrinks the label to {} % "
                                      "to fit.",
                                      margin_words(m), percent));
  } else {
    fit.verdict = verdict("cropped", percent_of(kept_w * kept_h / width / height),
                          fmt::format("Prints at true size, but the printer's margins leave off "
                                      "{}.{}",
                                      margin_words(m), note));
  }
  set_off(fit.verdict, m);
  return fit;
}

protocol::FitVerdict fit_verdict(const IppView& printer, const protocol::PaperQuery& paper) {
  return judge_fit(printer, paper).verdict;
}

std::optional<Margins> ppd_custom_margins(std::string_view ppd) {
  constexpr std::string_view kKey = "*HWMargins:";
  std::size_t at = 0;
  while (at < ppd.size()) {
    const std::size_t end = std::min(ppd.find('\n', at), ppd.size());
    std::string_view line = ppd.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    double points[4];
    for (double& value : points) {
      // Generated PPDs quote the four numbers.
      while (!line.empty() &&
             (line.front() == ' ' || line.front() == '\t' || line.front() == '"')) {
        line.remove_prefix(1);
      }
      const auto read = std::from_chars(line.data(), line.data() + line.size(), value);
      if (read.ec != std::errc{} || !(value >= 0) || value > 72.0 * 40) return std::nullopt;
      line.remove_prefix(static_cast<std::size_t>(read.ptr - line.data()));
    }
    const auto units = [](double pt) {
      return static_cast<std::int32_t>(std::lround(pt * kUnitsPerInch / 72.0));
    };
    // Left, bottom, right, top, in points.
    return Margins{units(points[0]), units(points[2]), units(points[3]), units(points[1])};
  }
  return std::nullopt;
}

protocol::FitVerdict fit_not_checked(std::string_view why) {
  return verdict("unknown", 100,
                 fmt::format("Whether this label fits could not be checked: {}.", why));
}

LabelFit check_fit(IppConnection& connection, std::string_view queue, const IppView& printer,
                   const protocol::PaperQuery& paper) {
  LabelFit fit = judge_fit(printer, paper);
  if (!fit.needs_driver_margins) return fit;
  auto ppd = connection.printer_ppd(queue, "*HWMargins:");
  if (!ppd) return fit;
  // A PPD without the line declares no margins.
  return judge_fit(printer, paper, ppd_custom_margins(*ppd).value_or(Margins{}));
}

std::expected<LabelFit, IppError> check_fit(IppConnection& connection, std::string_view queue,
                                            const protocol::PaperQuery& paper) {
  auto answer = connection.printer_attributes(queue, fit_attributes());
  if (!answer) return std::unexpected(answer.error());
  return check_fit(connection, queue, answer->view(), paper);
}

}  // namespace pellora::printer
