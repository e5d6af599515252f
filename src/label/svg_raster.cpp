// pellora-svg-raster: a process that limits itself first, then draws one document
// (svg_document.cpp). See svg_raster.hpp for what goes in and out.

#include "label/svg_raster.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "label/geometry.hpp"
#include "label/svg_document.hpp"

namespace {

// A logo travels inside a request of at most 1 MiB; anything far larger is not one.
constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;

// The message is a view with a length and need not end in NUL, hence the precision in the format.
// The result is the exit status, so main can return it directly.
int fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// Gathers input until end of file, since one read from a pipe may bring only part of it. The size
// is checked before appending, so out never grows past 16 MiB; a document of exactly that size
// still passes, and empty input succeeds with out unchanged.
bool read_all(int fd, std::vector<std::uint8_t>& out) {
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > kMaxDocumentBytes) return false;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// A write may take only part of the data, so at and size move on by what was accepted. Zero counts
// as failure, or the loop could spin without progress.
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The whole argument must be one number: "12px", "+5", an empty string and values beyond 64 bits
// all fail, and "-1" parses but is refused by its sign.
bool parse_length(const char* text, std::int64_t& value) {
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() && value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  pellora::label::limit_svg_helper();

  std::optional<pellora::label::LogoFit> column;
  if (argc == 3) {
    std::int64_t width = 0, height = 0;
    if (!parse_length(argv[1], width) || !parse_length(argv[2], height)) {
      return fail("usage: pellora-svg-raster [COLUMN_WIDTH COLUMN_HEIGHT] < document.svg");
    }
    // Capped before narrowing to 32 bits: 4294967297 would otherwise wrap to 1, but becomes
    // 1073741824.
    column = pellora::label::LogoFit{
        static_cast<std::uint32_t>(std::min<std::int64_t>(width, 1 << 30)),
        static_cast<std::uint32_t>(std::min<std::int64_t>(height, 1 << 30))};
  } else if (argc != 1) {
    return fail("usage: pellora-svg-raster [COLUMN_WIDTH COLUMN_HEIGHT] < document.svg");
  }
  std::vector<std::uint8_t> document;
  if (!read_all(STDIN_FILENO, document)) return fail("SVG document could not be read");
  const auto raster = pellora::label::draw_svg_document(document, column);
  if (!raster) return fail(raster.error());
  // The drawing is complete before the first byte goes out, so a failed drawing leaves standard
  // output empty.
  if (!write_all(STDOUT_FILENO, &raster->header, sizeof raster->header) ||
      !write_all(STDOUT_FILENO, raster->rgba.data(), raster->rgba.size())) {
    return 1;
  }
  return 0;
}
