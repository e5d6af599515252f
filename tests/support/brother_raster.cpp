// Brother QL / P-touch raster, as rastertoptch (printer-driver-ptouch) writes it: read back
// into the pages a Brother label printer would print (see printed_pages.hpp).

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "printed_pages.hpp"

namespace pellora::test_support {
namespace {

// ESC opens a command, the form feed ends a page with more to come, and Ctrl-Z (0x1a) ends the
// last page.
constexpr char kEsc = 0x1b;
constexpr char kFormFeed = 0x0c;
constexpr char kLastPage = 0x1a;

// The offset counts from the start of the whole stream, with the leading zero bytes included.
std::unexpected<std::string> fault(std::size_t offset, std::string_view what) {
  return std::unexpected(fmt::format("at byte {}: {}", offset, what));
}

// TIFF PackBits: a count byte n, then n + 1 bytes as they are (n < 128) or the next byte
// 257 - n times (n > 128); 128 is nothing.
std::optional<std::vector<std::uint8_t>> unpack_bits(std::string_view data) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at < data.size()) {
    const auto n = static_cast<unsigned char>(data[at++]);
    // Count 2 copies the next 3 bytes, so 02 AA BB CC gives AA BB CC. The length is checked first
    // because the insert would otherwise read past the end of the data.
    if (n < 128) {
      if (at + n + 1 > data.size()) return std::nullopt;
      out.insert(out.end(), data.begin() + at, data.begin() + at + n + 1);
      at += n + 1;
    } else if (n > 128) {
      if (at >= data.size()) return std::nullopt;
      // FE 00 gives 257 - 254 = 3 zero bytes. The copies run from 2 (count 255) to 128 (count
      // 129).
      out.insert(out.end(), 257 - n, static_cast<std::uint8_t>(data[at++]));
    }
  }
  return out;
}

// What ESC i z announced for the page being read. While it is set, a page is open.
struct PageInfo {
  std::uint32_t roll_mm = 0;
  std::uint32_t rows = 0;  // 0: not stated
};

}  // namespace

// ESC i z opens a page, g, G and Z add rows to it, and a form feed or Ctrl-Z turns the rows into a
// DotPage. The compression mode lasts from page to page, while info and rows are cleared at each
// page end. Pages are returned only when Ctrl-Z is the last byte of the input.
std::expected<DotPages, std::string> decode_brother(std::string_view s) {
  DotPages pages;
  std::vector<std::vector<std::uint8_t>> rows;
  std::optional<PageInfo> info;
  bool packed = false;
  std::size_t pos = 0;
  // The driver first clears the printer's buffer with a run of zero bytes.
  while (pos < s.size() && s[pos] == '\0') ++pos;

  const auto end_page = [&](std::size_t at) -> std::expected<void, std::string> {
    if (!info) return fault(at, "a page end before ESC i z");
    if (info->rows != 0 && info->rows != rows.size()) {
      return fault(at, fmt::format("{} rows on a page announced with {}", rows.size(), info->rows));
    }
    // Rows may differ in length and Z rows are empty, so the longest one sets the width. A page of
    // nothing but Z rows keeps its height but has width 0 and no dots.
    std::size_t row_bytes = 0;
    for (const auto& row : rows) row_bytes = std::max(row_bytes, row.size());
    DotPage page;
    page.width = static_cast<std::uint32_t>(row_bytes * 8);
    page.height = static_cast<std::uint32_t>(rows.size());
    page.roll_mm = info->roll_mm;
    page.dots.assign(std::size_t{page.width} * page.height, 0);
    for (std::uint32_t y = 0; y < page.height; ++y) {
      const auto& row = rows[y];
      // Bits are read from the highest of each byte down. On a page 720 dots wide, bit 0 lands at
      // x = 719 and bit 719 at x = 0; a shorter row leaves the left side blank.
      for (std::uint32_t bit = 0; bit < row.size() * 8; ++bit) {
        // The first dot of a row is the one at the label's right edge.
        if ((row[bit / 8] >> (7 - bit % 8) & 1) != 0) {
          page.dots[std::size_t{y} * page.width + (page.width - 1 - bit)] = 1;
        }
      }
    }
    pages.push_back(std::move(page));
    rows.clear();
    // The next page then needs its own ESC i z, and that command passes its check for a page still
    // open.
    info.reset();
    return {};
  };

  while (pos < s.size()) {
    const std::size_t at = pos;
    const char c = s[pos];
    // Takes all n bytes, or gives nothing and leaves pos where it was. Zero bytes succeed with an
    // empty view, which a command without arguments relies on.
    const auto take = [&](std::size_t n) -> std::optional<std::string_view> {
      if (pos + n > s.size()) return std::nullopt;
      const std::string_view bytes = s.substr(pos, n);
      pos += n;
      return bytes;
    };
    if (c == 'g' || c == 'G') {
      ++pos;
      const auto length = take(2);
      if (!length) return fault(at, "a row's length cut short");
      // The two commands order the length differently: g has the high byte first and it must be
      // zero, G has the low byte first. So g 00 5A and G 5A 00 both announce 90 bytes, which is
      // 720 dots when not packed.
      const auto lo = static_cast<unsigned char>((*length)[c == 'g' ? 1 : 0]);
      const auto hi = c == 'g' ? 0u : static_cast<unsigned char>((*length)[1]);
      if (c == 'g' && (*length)[0] != '\0') return fault(at, "a QL row longer than 255 bytes");
      const auto data = take(lo | hi << 8);
      if (!data) return fault(at, "a row cut short");
      if (!info) return fault(at, "a row before ESC i z");
      if (packed) {
        auto row = unpack_bits(*data);
        if (!row) return fault(at, "a packed row that does not unpack");
        rows.push_back(std::move(*row));
      } else {
        rows.emplace_back(data->begin(), data->end());
      }
      continue;
    }
    // A blank row without data. The empty entry still counts towards the announced rows and the
    // page height.
    if (c == 'Z') {
      ++pos;
      if (!info) return fault(at, "a row before ESC i z");
      rows.emplace_back();
      continue;
    }
    if (c == 'M') {
      ++pos;
      const auto mode = take(1);
      if (!mode || ((*mode)[0] != 0 && (*mode)[0] != 2)) return fault(at, "unknown compression");
      // Applies to the g and G rows that follow, until the next M.
      packed = (*mode)[0] == 2;
      continue;
    }
    if (c == kFormFeed || c == kLastPage) {
      ++pos;
      if (auto ended = end_page(at); !ended) return std::unexpected(ended.error());
      if (c == kLastPage) {
        if (pos != s.size()) return fault(pos, "bytes after the last page");
        return pages;
      }
      continue;
    }
    // An ESC as the very last byte also ends here, so s[pos + 1] below is within the input.
    if (c != kEsc || pos + 1 >= s.size()) {
      return fault(at, fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned char>(c)));
    }
    if (s[pos + 1] == '@') {
      pos += 2;
      continue;
    }
    if (s[pos + 1] != 'i' || pos + 2 >= s.size()) return fault(at, "unknown ESC command");
    const char command = s[pos + 2];
    pos += 3;
    // Mode settings with their argument lengths: raster mode (a), status notification (!),
    // various and expanded modes (M, K), cut every n labels (A), dynamic command mode (R),
    // feed margin (d).
    std::size_t arguments = 0;
    switch (command) {
      case 'a':
      case '!':
      case 'M':
      case 'K':
      case 'A':
      case 'R':
        arguments = 1;
        break;
      case 'd':
        arguments = 2;
        break;
      case 'S':
        arguments = 0;
        break;
      case 'z': {
        const auto print_info = take(10);
        if (!print_info) return fault(at, "ESC i z cut short");
        if (info) return fault(at, "ESC i z inside a page");
        const auto byte = [&](std::size_t i) {
          return static_cast<std::uint32_t>(static_cast<unsigned char>((*print_info)[i]));
        };
        // The row count has its lowest byte first: 2C 01 00 00 gives 44 + 256 = 300 rows.
        info = PageInfo{byte(2), byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24};
        continue;
      }
      default:
        return fault(
            at, fmt::format("unknown command ESC i 0x{:02x}", static_cast<unsigned char>(command)));
    }
    if (!take(arguments)) return fault(at, "a command's argument cut short");
  }
  // The loop only ends by itself when the input runs out before Ctrl-Z, so both outcomes are
  // errors.
  if (info || !rows.empty()) return fault(s.size(), "a page without its end");
  return fault(s.size(), "no Ctrl-Z after the last page");
}

}  // namespace pellora::test_support
