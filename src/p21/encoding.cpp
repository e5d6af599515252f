/*
 * Turns a rendered label into the byte stream for one print job, turns such a stream back into a
 * picture, and puts status replies into words. Encoding runs one way: encode_label_file checks the
 * size settings, loads the image, has raster_from_label resample it if needed and pack it, and
 * build_job_stream puts the fixed header and trailer around the raster. decode_job_stream holds
 * its input to the same header and trailer constants and undoes the turn made by pack_raster, so
 * the two bit layouts have to change together. Failures come back as text in std::expected.
 */
#include "p21/encoding.hpp"

#include <algorithm>
#include <string_view>

namespace pellora::p21 {
namespace {

// The 12 and 284 in BITMAP are kRasterRowBytes and kRasterRows written out as text, so a new label
// size means editing them here too; the asserts below compare lengths, not digits.
constexpr std::string_view kHeaderText =
    "SIZE 14.0 mm,40.0 mm\r\n"
    "GAP 5.0 mm,0 mm\r\n"
    "DIRECTION 1,1\r\n"
    "DENSITY 15\r\n"
    "CLS\r\n"
    "BITMAP 0,0,12,284,1,";
constexpr std::string_view kTrailerText = "\r\nPRINT 1\r\n";

// 5 query bytes and 91 bytes of text make 96. make_header relies on this to fill its array
// exactly, and the decoder to find the raster at a fixed offset.
static_assert(STATUS_QUERY.size() + kHeaderText.size() == kStreamHeaderBytes);
static_assert(kTrailerText.size() == kStreamTrailerBytes);

constexpr std::array<std::uint8_t, kStreamHeaderBytes> make_header() {
  std::array<std::uint8_t, kStreamHeaderBytes> header{};
  std::size_t i = 0;
  for (std::uint8_t b : STATUS_QUERY) header[i++] = b;
  for (char c : kHeaderText) header[i++] = static_cast<std::uint8_t>(c);
  return header;
}

constexpr auto kHeader = make_header();

// Texts of different length compare unequal instead of being read past their end. The cast is
// there because plain char may be signed.
bool same_text(std::span<const std::uint8_t> bytes, std::string_view text) {
  return std::equal(bytes.begin(), bytes.end(), text.begin(), text.end(),
                    [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

}  // namespace

std::expected<void, std::string> check_label_size(const protocol::AppSettings& settings) {
  const bool fits = protocol::is_p21_paper_size(settings.paperWidthIn, settings.paperHeightIn) &&
                    settings.dpi == 203;
  if (!fits) return std::unexpected("NELKO P21 requires the 40x14mm label size at 203 DPI");
  return {};
}

Raster pack_raster(const label::GrayImage& label) {
  // Raster line r is label column r; its dots run from the label's bottom row (95) up to its
  // top row (0), which is where the quarter turn clockwise puts them.
  Raster raster{};
  for (std::size_t r = 0; r < kRasterRows; ++r) {
    const std::uint8_t* column = label.pixels.data() + r;
    for (std::size_t b = 0; b < kRasterRowBytes; ++b) {
      std::uint8_t byte = 0;
      for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t y = kLabelHeight - 1 - (8 * b + k);
        const std::uint8_t grey = column[y * kLabelWidth];
        byte = static_cast<std::uint8_t>(byte | ((grey >> 7) << (7 - k)));
      }
      raster[r * kRasterRowBytes + b] = byte;
    }
  }
  return raster;
}

Raster raster_from_label(const label::GrayImage& label) {
  // A label already at the printed size skips resampling, so its greys reach the threshold
  // unchanged.
  if (label.width == kLabelWidth && label.height == kLabelHeight) return pack_raster(label);
  return pack_raster(label::resize_lanczos3(label, kLabelWidth, kLabelHeight));
}

JobStream build_job_stream(const Raster& raster) {
  JobStream stream{};
  auto out = std::copy(kHeader.begin(), kHeader.end(), stream.begin());
  out = std::copy(raster.begin(), raster.end(), out);
  std::transform(kTrailerText.begin(), kTrailerText.end(), out,
                 [](char c) { return static_cast<std::uint8_t>(c); });
  return stream;
}

std::expected<JobStream, std::string> encode_label_file(const std::filesystem::path& path,
                                                        const protocol::AppSettings& settings) {
  // Comes first so that wrong settings are reported as such even when the file is missing.
  if (auto size = check_label_size(settings); !size) return std::unexpected(size.error());
  auto image = label::load_gray_image(path);
  if (!image) return std::unexpected("unable to load rendered label: " + image.error());
  return build_job_stream(raster_from_label(*image));
}

std::expected<void, std::string> validate_status(std::span<const std::uint8_t> reply) {
  if (reply.empty()) {
    return std::unexpected(
        "P21 did not acknowledge the command; check that the label roll is installed and the "
        "lid is fully closed");
  }
  switch (reply.front()) {
    case 0x00:
      return {};
    case 0x01:
      return std::unexpected(std::string(protocol::messages::kP21LidOpen));
    case 0x04:
      return std::unexpected(std::string(protocol::messages::kP21NoRoll));
    case 0x20:
      return std::unexpected("P21 is busy; wait a moment and try again");
    default:
      return std::unexpected("P21 returned unknown status " + std::to_string(reply.front()));
  }
}

std::expected<label::GrayImage, std::string> decode_job_stream(
    std::span<const std::uint8_t> stream) {
  // A job itself begins with a status query, so the size test is what ends the skipping: 3520
  // bytes lose one query and stop at 3515 with the job's own query intact.
  while (stream.size() > kStreamBytes &&
         std::equal(STATUS_QUERY.begin(), STATUS_QUERY.end(), stream.begin())) {
    stream = stream.subspan(STATUS_QUERY.size());
  }
  // The fixed offsets used from here on are in range only once the size is known to be exactly
  // 3515.
  if (stream.size() != kStreamBytes) {
    return std::unexpected("not a P21 label stream: " + std::to_string(stream.size()) +
                           " bytes where one label takes " + std::to_string(kStreamBytes));
  }
  if (!std::equal(kHeader.begin(), kHeader.end(), stream.begin())) {
    return std::unexpected("not a P21 label stream: the commands before the bitmap differ");
  }
  const auto trailer = stream.last(kStreamTrailerBytes);
  if (!same_text(trailer, kTrailerText)) {
    return std::unexpected("not a P21 label stream: the bitmap is not followed by PRINT 1");
  }

  const auto raster = stream.subspan(kStreamHeaderBytes, kRasterBytes);
  label::GrayImage image;
  image.width = kLabelWidth;
  image.height = kLabelHeight;
  image.pixels.assign(std::size_t{kLabelWidth} * kLabelHeight, 0);
  for (std::size_t r = 0; r < kRasterRows; ++r) {
    for (std::size_t dot = 0; dot < kLabelHeight; ++dot) {
      // Reverses pack_raster: dot 55 is read from byte 6, bit 0, and goes back to row 95 - 55 =
      // 40.
      const std::uint8_t byte = raster[r * kRasterRowBytes + dot / 8];
      const bool light = ((byte >> (7 - dot % 8)) & 1) != 0;
      const std::size_t y = kLabelHeight - 1 - dot;
      image.pixels[y * kLabelWidth + r] = light ? 255 : 0;
    }
  }
  return image;
}

}  // namespace pellora::p21
