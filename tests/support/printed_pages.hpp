#pragma once
// What a label printer would put on paper, read back from the bytes its driver sends it.
//
// Each decoder turns one job's byte stream into the pages (labels) it prints, as dots. They
// read the printer languages as CUPS's label and driverless filters write them, strictly: an
// unknown command or data that runs past its page is an error naming the offset, never skipped.
//
// - decode_zpl: Zebra ZPL. A graphic downloaded with ~DG (hexadecimal rows with ZPL's run-length
//   letters, "," ":" and "!"), printed by a ^XA ... ^XGR ... ^XZ format. One page per format
//   that recalls the graphic: width from its ^PW (the dots beyond it are row padding), height
//   the graphic's rows.
// - decode_epl2: Zebra EPL2 page mode. N starts a label, GW blocks place rows of dots (a 0 bit
//   is dark), P prints it. Width from q (whole bytes); EPL2 from the driver states no label
//   length (the printer measures its labels), so the height is the rows the GW blocks reach.
// - decode_dymo: DYMO LabelWriter. ESC L label length in dots, ESC D bytes per row, ESC B the
//   bytes each row skips first (dot tab), SYN + one row, ETB + one row as runs of dots (the
//   high bit dark, the low seven the length less one), ESC f 1 n skipping n blank rows, ESC E
//   ending the label. Width is the widest row's bytes x 8: CUPS's sample driver sends whole
//   rows; printer-driver-dymo leaves out the white at either end of them.
// - decode_raster: raster pages as an IPP Everywhere printer receives them: PWG raster
//   ("RaS2") or Apple raster ("UNIRAST"), 1-bit black or 8-bit grey. Width and height from each
//   page's header; grey below 128 counts as a dark dot.
// - decode_brother: Brother QL and P-touch raster (tests/support/brother_raster.cpp). ESC i z
//   announces each page (the roll width it asks for, its row count), "g" (QL) or "G" (P-touch)
//   sends one row, plain or TIFF PackBits after "M 02", "Z" a blank row, FF ends a page and
//   Ctrl-Z the last. A row covers the whole head and arrives mirrored; the page is the head's
//   width as it prints on paper, with the label somewhere across it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "label/gray_image.hpp"

namespace pellora::test_support {

struct DotPage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dpi = 0;           // when the stream states it (raster), else 0
  std::uint32_t roll_mm = 0;       // the roll width the page asks for (Brother), else 0
  std::vector<std::uint8_t> dots;  // row-major, width * height, 1 = dark

  bool dark(std::uint32_t x, std::uint32_t y) const {
    return dots[std::size_t{y} * width + x] != 0;
  }
  // The page as a picture: dark dots black on white.
  label::GrayImage picture() const;
};

using DotPages = std::vector<DotPage>;

std::expected<DotPages, std::string> decode_zpl(std::string_view stream);
std::expected<DotPages, std::string> decode_epl2(std::string_view stream);
std::expected<DotPages, std::string> decode_dymo(std::string_view stream);
std::expected<DotPages, std::string> decode_raster(std::string_view stream);
std::expected<DotPages, std::string> decode_brother(std::string_view stream);

}  // namespace pellora::test_support
