#pragma once
// Laying out and drawing the label code in the label face.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "label/gray_image.hpp"

namespace pellora::label {

// A rectangle on the canvas, in whole pixels, y growing downwards.
struct TextBox {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// One rasterised glyph where the layout put it: the top-left corner of its bitmap box and
// its anti-aliased coverage, row-major, 0 (none) to 255 (full).
struct PlacedGlyph {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> coverage;
};

struct CodeLayout {
  float size = 0;  // the em size, in pixels
  bool fits = false;
  std::vector<PlacedGlyph> glyphs;
};

// A parsed font, loaded from the bytes of its file at the file's first face.
class LabelFont {
 public:
  // None when the bytes are not a scalable font.
  static std::optional<LabelFont> load(std::vector<std::uint8_t> file);

  LabelFont(LabelFont&&) noexcept;
  LabelFont& operator=(LabelFont&&) noexcept;
  ~LabelFont();

  // The code laid out on one line at `size`, centred in the box, on a canvas `canvas_width`
  // pixels wide. Glyphs wholly beside the canvas are left out: nothing of them could be
  // drawn, and they do not fit. With stop_at_misfit the layout ends at the first glyph that
  // does not fit (enough to know that the size fails).
  CodeLayout layout(std::string_view code, const TextBox& box, float size,
                    std::int64_t canvas_width, bool stop_at_misfit = false);

  // Tries first_size, then 2 pixels less each time, until every glyph box lies inside the
  // box or the size is 10 or below; the last layout tried is kept either way.
  CodeLayout fit(std::string_view code, const TextBox& box, float first_size,
                 std::int64_t canvas_width);

 private:
  struct Parts;
  explicit LabelFont(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Each covered pixel becomes 255 minus its coverage, replacing what was there; pixels
// outside the canvas are skipped.
void draw_glyphs(GrayImage& canvas, const CodeLayout& layout);

}  // namespace pellora::label
