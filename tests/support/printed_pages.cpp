/*
 * Turns the bytes sent to a label printer back into pages of dots, so that a test can look at what
 * would be printed. Four decoders each walk their stream from front to back with one position and
 * stop at the first thing they do not know, with a message that gives the byte offset. What an
 * earlier command set (a downloaded graphic, a width, a row length) stays in the decoder's local
 * variables until a later command ends the label and makes pages from it. Packed bits go through
 * one shared routine that settles which bit value is dark, while 8 and 24 bit raster samples are
 * compared with a threshold instead.
 */
#include "printed_pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace pellora::test_support {
namespace {

constexpr char kEsc = 0x1b;
// In the DYMO stream this byte starts a row sent as plain bytes; kEtb starts one sent as runs of
// dots.
constexpr char kSyn = 0x16;
constexpr char kEtb = 0x17;

// The offset counts from the start of the whole stream. The result converts to an expected of any
// value type with a string error, so helpers and decoders can both return it directly.
std::unexpected<std::string> fault(std::size_t offset, std::string_view what) {
  return std::unexpected(fmt::format("at byte {}: {}", offset, what));
}

// The whole text must be digits: "12a" stops at the "a" and gives none, as do an empty text, a
// sign, a space and a value past 32 bits.
std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "a,b,c" into numbers; none when any field is not a whole number.
std::optional<std::vector<std::uint32_t>> numbers(std::string_view text) {
  std::vector<std::uint32_t> values;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma the count is npos, which takes the rest of the text. An empty field, as in
    // "1,,2" or after a trailing comma, fails in number().
    const auto value = number(text.substr(0, comma));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (comma == std::string_view::npos) return values;
    text.remove_prefix(comma + 1);
  }
}

// One page from rows of packed bits (most significant bit first), `row_bytes` bytes a row,
// cut to `width` dots.
DotPage from_bits(const std::vector<std::uint8_t>& bits, std::size_t row_bytes, std::uint32_t width,
                  std::uint32_t height, bool one_is_dark) {
  DotPage page;
  page.width = width;
  page.height = height;
  page.dots.assign(std::size_t{width} * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows start on whole bytes. With 2 bytes a row, dot x = 10 of row y = 1 is in byte 1 * 2 +
      // 1 = 3, and the shift 7 - 2 = 5 picks its third bit from the left.
      const std::size_t at = y * row_bytes + x / 8;
      // A byte past the end reads as clear bits: light dots when one_is_dark, dark ones otherwise.
      const bool set = at < bits.size() && (bits[at] >> (7 - x % 8) & 1) != 0;
      page.dots[std::size_t{y} * width + x] = set == one_is_dark ? 1 : 0;
    }
  }
  return page;
}

// --- ZPL ---------------------------------------------------------------------------------

struct ZplGraphic {
  std::string name;
  // Not zero once decode_zpl has filled it in; read_zpl_data relies on this to tell a finished row
  // from none.
  std::size_t row_bytes = 0;
  std::uint32_t rows = 0;
  // Rows from the top down, row_bytes bytes each, where a set bit is a dark dot.
  std::vector<std::uint8_t> bits;
};

// Capitals only, since the small letters from g on are repeat counts; a to f give -1 and end as an
// unexpected byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The data of ~DG: rows of hexadecimal digits, where G..Y repeat the next digit 1 to 19 times
// and g..z add 20 to 400, "," ends a row with zeros, "!" with ones, ":" repeats the row above.
std::expected<std::size_t, std::string> read_zpl_data(std::string_view s, std::size_t pos,
                                                      ZplGraphic& graphic) {
  const std::size_t digits_per_row = graphic.row_bytes * 2;
  std::vector<int> row;  // nibbles of the row being read
  // Empty until a first row is finished, which is how a ":" with nothing above it is noticed.
  std::vector<std::uint8_t> previous;
  std::uint32_t done = 0;
  // Counts add up until a digit uses them: "hGF" is 40 + 1, so 41 digits F.
  std::size_t repeat = 0;
  const auto finish_row = [&](int fill) {
    // Digits already read stay and the fill takes the rest: with 3 bytes a row, "FF," becomes FF
    // 00 00.
    row.resize(digits_per_row, fill);
    std::vector<std::uint8_t> bytes(graphic.row_bytes);
    for (std::size_t i = 0; i < graphic.row_bytes; ++i) {
      bytes[i] = static_cast<std::uint8_t>(row[2 * i] << 4 | row[2 * i + 1]);
    }
    // The bytes must be copied into the graphic before the next line moves them away.
    graphic.bits.insert(graphic.bits.end(), bytes.begin(), bytes.end());
    previous = std::move(bytes);
    row.clear();
    ++done;
  };
  // Stops as soon as the stated number of rows is complete and leaves what follows to decode_zpl.
  for (; pos < s.size() && done < graphic.rows; ++pos) {
    const char c = s[pos];
    // A line break may fall inside a row; it neither ends the row nor clears a repeat count.
    if (c == '\n' || c == '\r') continue;
    // The next command begins here. Whether the graphic was complete by then is checked after the
    // loop.
    if (c == '^' || c == '~') break;
    if (c >= 'G' && c <= 'Y') {
      repeat += static_cast<std::size_t>(c - 'F');
    } else if (c >= 'g' && c <= 'z') {
      repeat += static_cast<std::size_t>(c - 'f') * 20;
    } else if (c == ',' || c == '!') {
      if (repeat != 0) return fault(pos, "a repeat count before a row end");
      // On an empty row this makes a whole row of the fill. As a row full of digits finishes by
      // itself, a "," straight after one adds another, blank row. 15 is a nibble with its four
      // bits set.
      finish_row(c == ',' ? 0 : 15);
    } else if (c == ':') {
      if (!row.empty() || previous.empty() || repeat != 0) {
        return fault(pos, "\":\" not at the start of a row after one");
      }
      // The row above stays in place, so "::" repeats it twice.
      graphic.bits.insert(graphic.bits.end(), previous.begin(), previous.end());
      ++done;
    } else if (const int value = hex_value(c); value >= 0) {
      const std::size_t count = repeat == 0 ? 1 : repeat;
      repeat = 0;
      // A run may not go on into the next row; it has to fit in what is left of this one.
      if (row.size() + count > digits_per_row) return fault(pos, "a row longer than stated");
      row.insert(row.end(), count, value);
      if (row.size() == digits_per_row) finish_row(0);
    } else {
      return fault(pos, fmt::format("unexpected byte 0x{:02x} in graphic data",
                                    static_cast<unsigned char>(c)));
    }
  }
  // Catches a graphic with too few rows as well as one that stops in the middle of a row.
  if (done != graphic.rows || !row.empty()) {
    return fault(
        pos, fmt::format("graphic {} ends after {} of {} rows", graphic.name, done, graphic.rows));
  }
  return pos;
}

// --- raster ------------------------------------------------------------------------------

std::uint32_t be32(std::string_view s, std::size_t at) {
  // The caller checks that four bytes are there. The casts to unsigned char keep bytes from 0x80
  // up from turning negative; 00 00 01 2C gives 300.
  return std::uint32_t{static_cast<unsigned char>(s[at])} << 24 |
         std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8 |
         std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}

// What the shared row reader needs to know of a page; decode_raster fills it from either format's
// header.
struct RasterHeader {
  std::uint32_t width = 0, height = 0, dpi = 0;
  std::uint32_t bits_per_pixel = 0;
  bool white_is_zero = false;  // black (K) rather than grey (W, sGray) samples
};

// The compressed rows shared by PWG and Apple raster: a count of row repeats, then runs (a byte
// 0..127 repeats the next pixel 1 to 128 times, 129..255 is followed by 2 to 128 pixels as they
// are, 128 fills the rest of the row with white).
std::expected<std::size_t, std::string> read_raster_rows(std::string_view s, std::size_t pos,
                                                         const RasterHeader& h, DotPage& page) {
  // The unit that runs count in. At 1 bit a pixel the division gives 0 and the unit becomes one
  // byte, thus eight dots; at 24 bits it is 3 bytes.
  const std::size_t pixel_bytes = std::max<std::size_t>(h.bits_per_pixel / 8, 1);
  // One-bit rows are rounded up to whole bytes: a width of 10 takes 2. from_bits later leaves out
  // the padding dots.
  const std::size_t row_bytes =
      h.bits_per_pixel == 1 ? (std::size_t{h.width} + 7) / 8 : std::size_t{h.width} * pixel_bytes;
  const std::uint8_t white = h.white_is_zero ? 0x00 : 0xff;
  std::vector<std::uint8_t> rows;
  rows.reserve(row_bytes * h.height);
  std::uint32_t done = 0;
  while (done < h.height) {
    if (pos >= s.size()) return fault(pos, fmt::format("page ends after {} rows", done));
    // The byte counts the extra copies, so 0 means the row appears once.
    const std::uint32_t copies = static_cast<unsigned char>(s[pos++]) + 1u;
    std::vector<std::uint8_t> row;
    while (row.size() < row_bytes) {
      if (pos >= s.size()) return fault(pos, "row cut short");
      const unsigned control = static_cast<unsigned char>(s[pos++]);
      if (control == 128) {
        // Completes the row whatever is left of it, which also ends the inner loop.
        row.resize(row_bytes, white);
      } else if (control < 128) {
        if (pos + pixel_bytes > s.size()) return fault(pos, "run cut short");
        // A control byte of 4 puts the same pixel in 5 times, though the stream holds it once.
        for (unsigned i = 0; i <= control; ++i)
          row.insert(row.end(), s.begin() + pos, s.begin() + pos + pixel_bytes);
        pos += pixel_bytes;
      } else {
        // 255 gives 2 pixels and 129 gives 128.
        const std::size_t length = (257 - control) * pixel_bytes;
        if (pos + length > s.size()) return fault(pos, "literal pixels cut short");
        row.insert(row.end(), s.begin() + pos, s.begin() + pos + length);
        pos += length;
      }
    }
    // A run is not cut at the row's end while it is added, so one that goes too far shows here as
    // a size that does not match.
    if (row.size() != row_bytes) return fault(pos, "a row longer than the page");
    // Copies that would go past the page's height are dropped without a fault.
    for (std::uint32_t i = 0; i < copies && done < h.height; ++i, ++done) {
      rows.insert(rows.end(), row.begin(), row.end());
    }
  }
  if (h.bits_per_pixel == 1) {
    page = from_bits(rows, row_bytes, h.width, h.height, h.white_is_zero);
  } else {
    page.width = h.width;
    page.height = h.height;
    page.dots.resize(std::size_t{h.width} * h.height);
    for (std::size_t i = 0; i < page.dots.size(); ++i) {
      const std::uint8_t value = rows[i * pixel_bytes];  // grey, or the first of RGB
      // Grey samples are dark below 128, black ones from 128 up.
      page.dots[i] = (h.white_is_zero ? value >= 128 : value < 128) ? 1 : 0;
    }
  }
  // Set last because from_bits replaces the whole page in the one-bit case.
  page.dpi = h.dpi;
  return pos;
}

}  // namespace

// Starts from an all-white image and blackens the dark dots, taking dots and pixels to be in the
// same order.
label::GrayImage DotPage::picture() const {
  label::GrayImage image = label::GrayImage::filled(width, height, 255);
  for (std::size_t i = 0; i < dots.size(); ++i) {
    if (dots[i] != 0) image.pixels[i] = 0;
  }
  return image;
}

std::expected<DotPages, std::string> decode_zpl(std::string_view s) {
  DotPages pages;
  // The last graphic downloaded. A new ~DG replaces it, and it outlives the end of a label, so
  // several labels can recall it until ^ID removes it.
  std::optional<ZplGraphic> graphic;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '\n' || c == '\r' || c == ' ') {
      ++pos;
      continue;
    }
    const std::string_view rest = s.substr(pos);
    if (rest.starts_with("~DG")) {
      // ~DGname,total bytes,bytes a row, then the data
      std::size_t at = pos + 3;
      std::vector<std::string_view> fields;
      for (int i = 0; i < 3; ++i) {
        // The third field must end in a comma as well, and the data starts right after that one.
        const auto comma = s.find(',', at);
        if (comma == std::string_view::npos) return fault(pos, "~DG without its three fields");
        fields.push_back(s.substr(at, comma - at));
        at = comma + 1;
      }
      const auto total = number(fields[1]);
      const auto row_bytes = number(fields[2]);
      // Zero is ruled out before the remainder is taken. A total of 1600 at 40 bytes a row makes
      // 40 rows.
      if (!total || !row_bytes || *row_bytes == 0 || *total % *row_bytes != 0) {
        return fault(pos, "~DG with sizes that do not make whole rows");
      }
      graphic = ZplGraphic{std::string(fields[0]), *row_bytes, *total / *row_bytes, {}};
      auto end = read_zpl_data(s, at, *graphic);
      if (!end) return std::unexpected(end.error());
      pos = *end;
    } else if (rest.starts_with("^XA")) {
      const auto end = s.find("^XZ", pos);
      if (end == std::string_view::npos) return fault(pos, "^XA without ^XZ");
      std::optional<std::uint32_t> width;
      // A label without ^PQ prints once; a count of 0 makes no page.
      std::uint32_t copies = 1;
      bool recalled = false;
      std::size_t at = pos + 3;
      while (at < end) {
        // A command reaches to the next "^", and the last one to the "^" of ^XZ.
        const auto next = std::min(s.find('^', at + 1), end);
        // Skips one byte, normally the "^". Right after ^XA it may be a line break instead, which
        // gives an empty command; the list of ignored commands lets that pass.
        std::string_view command = s.substr(at + 1, next - at - 1);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
          command.remove_suffix(1);
        }
        if (command.starts_with("PW")) {
          width = number(command.substr(2));
          if (!width) return fault(at, "^PW without a width");
        } else if (command.starts_with("PQ")) {
          const auto comma = command.find(',');
          // For "PQ3,0,1" the comma is at 3, so one character is taken: "3". The fields after it
          // are not read.
          const auto n =
              number(command.substr(2, comma == std::string_view::npos ? comma : comma - 2));
          if (!n) return fault(at, "^PQ without a count");
          copies = *n;
        } else if (command.starts_with("XG")) {
          // The name must be exactly the one given to ~DG, and both scale factors 1, because the
          // dots are copied without scaling.
          if (!graphic || command != "XG" + graphic->name + ",1,1") {
            return fault(at, fmt::format("^{} recalls no downloaded graphic at scale 1", command));
          }
          recalled = true;
        } else if (command.starts_with("ID")) {
          // A deletion that names some other graphic is passed over.
          if (graphic && command == "ID" + graphic->name) graphic.reset();
        } else if (command.starts_with("FO")) {
          if (command != "FO0,0") return fault(at, "a field placed away from the label's origin");
        } else if (!(command.starts_with("PO") || command.starts_with("LH") ||
                     command.starts_with("MN") || command.starts_with("LL") ||
                     command.starts_with("MT") || command.starts_with("PR") ||
                     command.starts_with("LT") || command.starts_with("MM") ||
                     command.starts_with("JZ") || command.starts_with("FS") ||
                     command.starts_with("CN") || command.empty())) {
          return fault(at, fmt::format("unknown ZPL command ^{}", command));
        }
        at = next;
      }
      // A label that recalls nothing, such as one that just sets options or deletes a graphic,
      // makes no page.
      if (recalled) {
        const std::uint32_t dots =
            width.value_or(static_cast<std::uint32_t>(graphic->row_bytes * 8));
        // A narrower ^PW cuts dots off on the right; a wider one has no data to show and is a
        // fault.
        if (dots > graphic->row_bytes * 8) return fault(pos, "^PW wider than the graphic");
        const DotPage page =
            from_bits(graphic->bits, graphic->row_bytes, dots, graphic->rows, true);
        for (std::uint32_t i = 0; i < copies; ++i) pages.push_back(page);
      }
      pos = end + 3;
    } else if (rest.starts_with("~SD") || rest.starts_with("~TA") || rest.starts_with("~MD") ||
               rest.starts_with("^MM")) {
      // Darkness, tear-off and print mode settings, one a line (lprint sends them first).
      const auto eol = s.find('\n', pos);
      pos = eol == std::string_view::npos ? s.size() : eol + 1;
    } else {
      return fault(pos, fmt::format("unexpected ZPL \"{}\"", rest.substr(0, 8)));
    }
  }
  return pages;
}

std::expected<DotPages, std::string> decode_epl2(std::string_view s) {
  DotPages pages;
  // Kept from label to label: N clears the dots but not the width.
  std::optional<std::uint32_t> width;
  std::vector<std::uint8_t> bits;  // rows of the label being built, width / 8 bytes each
  std::uint32_t rows = 0;
  bool open = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (s[pos] == '\n' || s[pos] == '\r') {
      ++pos;
      continue;
    }
    const auto eol = s.find('\n', pos);
    if (eol == std::string_view::npos) return fault(pos, "a command without its line end");
    std::string_view line = s.substr(pos, eol - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Faults point at the command's start, as pos moves on past its line, to where the data of a
    // GW begins.
    const std::size_t at = pos;
    pos = eol + 1;
    if (line == "N") {
      open = true;
      bits.clear();
      rows = 0;
    } else if (line.starts_with('q')) {
      width = number(line.substr(1));
      // Whole bytes let rows be copied byte by byte, without shifting bits.
      if (!width || *width % 8 != 0) return fault(at, "q without a width in whole bytes");
    } else if (line.starts_with("GW")) {
      const auto fields = numbers(line.substr(2));
      if (!open || !width || !fields || fields->size() != 4) {
        return fault(at, "GW outside a label, before q, or without x,y,bytes,rows");
      }
      const std::uint32_t x = (*fields)[0], y = (*fields)[1], row_bytes = (*fields)[2],
                          count = (*fields)[3];
      if (x % 8 != 0 || x + row_bytes * 8 > *width) return fault(at, "GW beyond the label width");
      const std::size_t length = std::size_t{row_bytes} * count;
      // The data is binary and may hold line ends, so its length comes from the command and it is
      // stepped over as a block.
      if (pos + length > s.size()) return fault(at, "GW data cut short");
      const std::size_t label_bytes = *width / 8;
      if (y + count > rows) {
        rows = y + count;
        // A set bit is light in EPL2, so 0xff makes the new rows blank. The label grows downwards
        // as graphics need it and does not shrink.
        bits.resize(label_bytes * rows, 0xff);
      }
      for (std::uint32_t r = 0; r < count; ++r) {
        // With 104 bytes a label row, a graphic at x = 16, y = 2 starts at byte 2 * 104 + 2 = 210.
        std::copy_n(s.begin() + pos + std::size_t{r} * row_bytes, row_bytes,
                    bits.begin() + (std::size_t{y} + r) * label_bytes + x / 8);
      }
      pos += length;
      if (pos < s.size() && s[pos] == '\n') ++pos;
    } else if (line.starts_with('P')) {
      const auto copies = number(line.substr(1));
      if (!open || !copies) return fault(at, "P outside a label or without a count");
      for (std::uint32_t i = 0; i < *copies; ++i) {
        // P2 adds the same page twice. The last argument says that clear bits are the dark ones.
        pages.push_back(from_bits(bits, *width / 8, *width, rows, false));
      }
      open = false;
    } else if (!(line == "OD" || line == "C" || line.starts_with('S') || line.starts_with('D'))) {
      return fault(at, fmt::format("unknown EPL2 command \"{}\"", line.substr(0, 16)));
    }
  }
  if (open) return fault(s.size(), "a label that is never printed");
  return pages;
}

std::expected<DotPages, std::string> decode_dymo(std::string_view s) {
  DotPages pages;
  std::uint32_t length = 0;
  std::size_t row_bytes = 0;
  std::size_t tab = 0;  // bytes skipped at the start of each row (ESC B)
  // Rows may differ in length, since the tab and the row length can change between them; they are
  // brought to one width when the label ends.
  std::vector<std::vector<std::uint8_t>> rows;
  bool after_short_feed = false;  // a label just ended with ESC G
  std::size_t pos = 0;
  // The driver first sends a run of ESC bytes to end whatever the printer was in the middle of.
  while (pos + 1 < s.size() && s[pos] == kEsc && s[pos + 1] == kEsc) ++pos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    if (s[pos] == kSyn || s[pos] == kEtb) {
      if (row_bytes == 0) return fault(at, "a row before ESC D");
      // The skipped bytes are stored as zeros, which are light here.
      std::vector<std::uint8_t> row(tab, 0);
      if (s[pos] == kSyn) {
        if (pos + 1 + row_bytes > s.size()) return fault(at, "row cut short");
        row.insert(row.end(), s.begin() + pos + 1, s.begin() + pos + 1 + row_bytes);
        pos += 1 + row_bytes;
      } else {
        // Runs of dots: the high bit dark, the rest the run's length less one.
        ++pos;
        row.resize(tab + row_bytes, 0);
        for (std::size_t dot = 0; dot < row_bytes * 8;) {
          if (pos >= s.size()) return fault(at, "compressed row cut short");
          const auto run = static_cast<unsigned char>(s[pos++]);
          // 0x83 is 4 dark dots and 0x03 is 4 light ones.
          const std::size_t n = (run & 0x7f) + 1u;
          // Runs must add up to exactly the row's dots; one that goes over is refused before it is
          // written.
          if (dot + n > row_bytes * 8) return fault(at, "compressed row longer than ESC D");
          for (std::size_t i = 0; i < n; ++i, ++dot) {
            if (run & 0x80) row[tab + dot / 8] |= static_cast<std::uint8_t>(0x80 >> dot % 8);
          }
        }
      }
      rows.push_back(std::move(row));
      after_short_feed = false;
      continue;
    }
    if (s[pos] != kEsc || pos + 1 >= s.size()) {
      return fault(at, fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned char>(s[pos])));
    }
    const char command = s[pos + 1];
    // From here pos is at the command's arguments, while at still marks its ESC for faults.
    pos += 2;
    // Takes the next n bytes and moves pos past them, or gives none and leaves pos alone when
    // fewer are left.
    const auto argument = [&](std::size_t n) -> std::optional<std::string_view> {
      if (pos + n > s.size()) return std::nullopt;
      const std::string_view bytes = s.substr(pos, n);
      pos += n;
      return bytes;
    };
    if (command == '@') {
      continue;
    } else if (command == 'L') {
      const auto value = argument(2);
      if (!value) return fault(at, "ESC L cut short");
      // High byte first: 03 1E is a label 798 rows long.
      length = std::uint32_t{static_cast<unsigned char>((*value)[0])} << 8 |
               static_cast<unsigned char>((*value)[1]);
      rows.clear();
    } else if (command == 'D') {
      const auto value = argument(1);
      if (!value) return fault(at, "ESC D cut short");
      row_bytes = static_cast<unsigned char>((*value)[0]);
    } else if (command == 'B') {
      // Dot tab: the bytes each row skips before its data.
      const auto value = argument(1);
      if (!value) return fault(at, "ESC B cut short");
      tab = static_cast<unsigned char>((*value)[0]);
    } else if (command == 'q') {
      if (!argument(1)) return fault(at, "ESC q cut short");
    } else if (command == 'Q') {
      // The label's top offset; the page starts at its first row anyway.
      if (!argument(2)) return fault(at, "ESC Q cut short");
    } else if (command == 'f' && pos < s.size() && s[pos] == '\x01') {
      // This branch has to come before the one for "c" to "h", which would take the "f" and leave
      // its arguments to be read as commands. The two bytes are the 01 already seen and the count.
      const auto value = argument(2);
      if (!value) return fault(at, "ESC f cut short");
      // Adds empty rows. Nothing is copied from them at the label's end, so they come out blank.
      rows.resize(rows.size() + static_cast<unsigned char>((*value)[1]));
      after_short_feed = false;
      continue;
    } else if ((command >= 'c' && command <= 'h')) {
      // Leaves after_short_feed as it was, so a form feed still belongs to the label before it
      // when such a setting comes in between.
      continue;  // print density; text quality (300 x 300 dpi)
    } else if (command == 'E' && after_short_feed) {
      // The form feed that moves the label printer-driver-dymo just ended to the tear bar.
      after_short_feed = false;
    } else if (command == 'E' || command == 'G') {
      if (length == 0) return fault(at, "a label end before ESC L");
      if (rows.size() > length) {
        return fault(at, fmt::format("{} rows on a label {} rows long", rows.size(), length));
      }
      // Starting from the current row length gives a label without rows a width too.
      std::size_t widest = row_bytes + tab;
      for (const auto& row : rows) widest = std::max(widest, row.size());
      if (widest == 0) return fault(at, "a label end before ESC D");
      // As long as ESC L said, so rows that were not sent are blank at the bottom of the page.
      std::vector<std::uint8_t> bits(widest * length, 0);
      for (std::size_t y = 0; y < rows.size(); ++y) {
        std::copy(rows[y].begin(), rows[y].end(),
                  bits.begin() + static_cast<std::ptrdiff_t>(y * widest));
      }
      pages.push_back(
          from_bits(bits, widest, static_cast<std::uint32_t>(widest * 8), length, true));
      rows.clear();
      // After ESC G the next ESC E may be just the feed to the tear bar. Rows or another label's
      // settings in between clear this, and then ESC E ends a label of its own.
      after_short_feed = command == 'G';
      // Skips the line after the branches, which would clear the flag just set.
      continue;
    } else {
      return fault(at, fmt::format("unknown DYMO command ESC 0x{:02x}",
                                   static_cast<unsigned char>(command)));
    }
    after_short_feed = false;
  }
  if (!rows.empty()) return fault(s.size(), "rows after the last label end");
  return pages;
}

std::expected<DotPages, std::string> decode_raster(std::string_view s) {
  DotPages pages;
  if (s.starts_with("RaS2")) {
    std::size_t pos = 4;
    constexpr std::size_t kHeader = 1796;
    while (pos < s.size()) {
      if (pos + kHeader > s.size()) return fault(pos, "page header cut short");
      RasterHeader h;
      // Offsets count from the start of this page's header, not of the stream.
      h.dpi = be32(s, pos + 276);
      h.width = be32(s, pos + 372);
      h.height = be32(s, pos + 376);
      h.bits_per_pixel = be32(s, pos + 388);
      const std::uint32_t colour_space = be32(s, pos + 400);
      // 0 W, 18 sGray: grey; 3 K: black
      if (colour_space != 0 && colour_space != 18 && colour_space != 3) {
        return fault(pos, fmt::format("colour space {} is not grey or black", colour_space));
      }
      h.white_is_zero = colour_space == 3;
      if (h.bits_per_pixel != 1 && h.bits_per_pixel != 8) {
        return fault(pos, fmt::format("{} bits a pixel", h.bits_per_pixel));
      }
      DotPage page;
      // Reading starts right after the header and returns where the next page's header begins.
      auto end = read_raster_rows(s, pos + kHeader, h, page);
      if (!end) return std::unexpected(end.error());
      pages.push_back(std::move(page));
      pos = *end;
    }
    return pages;
  }
  // The length is given because the literal holds a NUL, where a string_view made without it would
  // end.
  if (s.starts_with(std::string_view("UNIRAST\0", 8))) {
    std::size_t pos = 12;  // after the page count
    constexpr std::size_t kHeader = 32;
    while (pos < s.size()) {
      if (pos + kHeader > s.size()) return fault(pos, "page header cut short");
      RasterHeader h;
      // Here depth and colour space are one byte each. white_is_zero keeps its default of false,
      // so low samples are dark.
      h.bits_per_pixel = static_cast<unsigned char>(s[pos]);
      const unsigned colour_space = static_cast<unsigned char>(s[pos + 1]);
      h.width = be32(s, pos + 12);
      h.height = be32(s, pos + 16);
      h.dpi = be32(s, pos + 20);
      // 0 sGray and 4 W are grey; 1 sRGB is read by its red samples.
      if (colour_space != 0 && colour_space != 4 && colour_space != 1) {
        return fault(pos, fmt::format("colour space {} is not grey", colour_space));
      }
      // With 24 bits the red sample alone decides, so a pure red dot (255, 0, 0) counts as light.
      if (h.bits_per_pixel != 8 && h.bits_per_pixel != 24) {
        return fault(pos, fmt::format("{} bits a pixel", h.bits_per_pixel));
      }
      DotPage page;
      auto end = read_raster_rows(s, pos + kHeader, h, page);
      if (!end) return std::unexpected(end.error());
      pages.push_back(std::move(page));
      pos = *end;
    }
    return pages;
  }
  return fault(0, "neither PWG nor Apple raster");
}

}  // namespace pellora::test_support
