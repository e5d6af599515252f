#include "label/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb.h>

#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

namespace pellora::label {
namespace {

struct FtLibraryDone {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FtFaceDone {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
struct HbFontDestroy {
  void operator()(hb_font_t* font) const { hb_font_destroy(font); }
};
struct HbBufferDestroy {
  void operator()(hb_buffer_t* buffer) const { hb_buffer_destroy(buffer); }
};

// The position of a glyph on the line, in pixels per em unit still to be applied.
struct ShapedGlyph {
  unsigned index;
  float x_offset;
  float y_offset;
  float advance;
};

}  // namespace

struct LabelFont::Parts {
  std::vector<std::uint8_t> file;  // the face reads from these bytes for its whole life
  std::unique_ptr<FT_LibraryRec_, FtLibraryDone> library;
  std::unique_ptr<FT_FaceRec_, FtFaceDone> face;
  std::unique_ptr<hb_font_t, HbFontDestroy> shaper;

  // Shaping in font units does not depend on the size, so it is done once per code.
  std::string shaped_code;
  std::vector<ShapedGlyph> shaped;

  const std::vector<ShapedGlyph>& shape(std::string_view code) {
    if (!shaped.empty() && shaped_code == code) return shaped;
    shaped.clear();
    shaped_code = code;
    std::unique_ptr<hb_buffer_t, HbBufferDestroy> buffer(hb_buffer_create());
    hb_buffer_add_utf8(buffer.get(), code.data(), static_cast<int>(code.size()), 0,
                       static_cast<int>(code.size()));
    hb_buffer_guess_segment_properties(buffer.get());
    hb_shape(shaper.get(), buffer.get(), nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer.get(), &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer.get(), &count);
    for (unsigned i = 0; i < count; ++i) {
      shaped.push_back({info[i].codepoint, static_cast<float>(pos[i].x_offset),
                        static_cast<float>(pos[i].y_offset), static_cast<float>(pos[i].x_advance)});
    }
    return shaped;
  }
};

LabelFont::LabelFont(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
LabelFont::LabelFont(LabelFont&&) noexcept = default;
LabelFont& LabelFont::operator=(LabelFont&&) noexcept = default;
LabelFont::~LabelFont() = default;

std::optional<LabelFont> LabelFont::load(std::vector<std::uint8_t> file) {
  auto parts = std::make_unique<Parts>();
  parts->file = std::move(file);
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return std::nullopt;
  parts->library.reset(library);
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, parts->file.data(), static_cast<FT_Long>(parts->file.size()), 0,
                         &face) != 0) {
    return std::nullopt;
  }
  parts->face.reset(face);
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) return std::nullopt;

  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(parts->file.data()),
                                   static_cast<unsigned>(parts->file.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* hb_face = hb_face_create(blob, 0);
  hb_blob_destroy(blob);
  parts->shaper.reset(hb_font_create(hb_face));
  hb_face_destroy(hb_face);
  const int upem = face->units_per_EM;
  hb_font_set_scale(parts->shaper.get(), upem, upem);
  return LabelFont(std::move(parts));
}

CodeLayout LabelFont::layout(std::string_view code, const TextBox& box, float size,
                             std::int64_t canvas_width, bool stop_at_misfit) {
  CodeLayout result;
  result.size = size;
  FT_Face face = parts_->face.get();
  const auto& glyphs = parts_->shape(code);

  // Geometry in single precision, as everywhere else on the label.
  const float per_unit = size / static_cast<float>(face->units_per_EM);
  const float ascent = static_cast<float>(face->ascender) * per_unit;
  const float descent = static_cast<float>(face->descender) * per_unit;
  const float line_gap =
      static_cast<float>(face->height - (face->ascender - face->descender)) * per_unit;
  const float line_height = ascent - descent + line_gap;
  float line_width = 0;
  for (const ShapedGlyph& g : glyphs) line_width += g.advance * per_unit;

  const float left =
      static_cast<float>(box.x) + std::floor((static_cast<float>(box.width) - line_width) / 2.0f);
  const float top =
      static_cast<float>(box.y) + std::floor((static_cast<float>(box.height) - line_height) / 2.0f);
  const float baseline = top + ascent;

  const auto char_size = std::max<FT_F26Dot6>(std::lround(size * 64.0f), 1);
  const bool sized = FT_Set_Char_Size(face, 0, char_size, 72, 72) == 0;

  // Each glyph's ink columns around its origin at this size (a code has at most eleven
  // different glyphs), widened by two pixels each way: the sub-pixel shift below moves the
  // ink by up to one, and the rasteriser may round its box out by one more.
  std::unordered_map<unsigned, std::pair<std::int64_t, std::int64_t>> ink_columns;
  auto columns_of = [&](unsigned index) {
    auto [at, added] = ink_columns.try_emplace(index, 0, 0);
    if (added && sized && FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
        face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
      FT_BBox cbox;
      FT_Outline_Get_CBox(&face->glyph->outline, &cbox);
      at->second = {(cbox.xMin >> 6) - 2, ((cbox.xMax + 63) >> 6) + 2};
    }
    return at->second;
  };

  float pen = left;
  result.fits = true;
  for (const ShapedGlyph& g : glyphs) {
    const float origin_x = pen + g.x_offset * per_unit;
    const float origin_y = baseline - g.y_offset * per_unit;
    pen += g.advance * per_unit;

    // The outline is moved by the fraction of a pixel, so its bitmap box starts on whole
    // pixels and the box that is tested is exactly the one that is drawn.
    const float whole_x = std::floor(origin_x);
    const float whole_y = std::floor(origin_y);
    PlacedGlyph placed;
    placed.x = static_cast<std::int64_t>(whole_x);
    placed.y = static_cast<std::int64_t>(whole_y);

    // A glyph wholly beside the canvas can never be drawn, and lies outside the text box
    // (which is on the canvas): it fails the fit without being rasterised. A code of
    // thousands of digits so costs what the canvas can show of it.
    const auto [ink_left, ink_right] = columns_of(g.index);
    if (placed.x + ink_right <= 0 || placed.x + ink_left >= canvas_width) {
      result.fits = false;
      if (stop_at_misfit) break;
      continue;
    }

    if (sized && FT_Load_Glyph(face, g.index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
        face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
      FT_Outline_Translate(&face->glyph->outline, std::lround((origin_x - whole_x) * 64.0f),
                           -std::lround((origin_y - whole_y) * 64.0f));
      if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bitmap = face->glyph->bitmap;
        placed.x += face->glyph->bitmap_left;
        placed.y -= face->glyph->bitmap_top;
        placed.width = bitmap.width;
        placed.height = bitmap.rows;
        placed.coverage.resize(std::size_t{bitmap.width} * bitmap.rows);
        for (unsigned row = 0; row < bitmap.rows; ++row) {
          const unsigned char* source =
              bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
          std::copy(source, source + bitmap.width,
                    placed.coverage.begin() + static_cast<std::ptrdiff_t>(row) * bitmap.width);
        }
      }
    }
    const bool inside = placed.x >= box.x && placed.x + placed.width <= box.x + box.width &&
                        placed.y >= box.y && placed.y + placed.height <= box.y + box.height;
    result.fits = result.fits && inside;
    result.glyphs.push_back(std::move(placed));
    if (!inside && stop_at_misfit) break;
  }
  return result;
}

CodeLayout LabelFont::fit(std::string_view code, const TextBox& box, float first_size,
                          std::int64_t canvas_width) {
  float size = first_size;
  for (;;) {
    // A size that will be left behind if it does not fit needs no more than its first glyph
    // that does not; the last size tried is kept whole.
    const bool last = !(size > 10.0f);
    CodeLayout candidate = layout(code, box, size, canvas_width, !last);
    if (candidate.fits || last) return candidate;
    size -= 2.0f;
  }
}

void draw_glyphs(GrayImage& canvas, const CodeLayout& layout) {
  for (const PlacedGlyph& glyph : layout.glyphs) {
    for (std::uint32_t i = 0; i < glyph.height; ++i) {
      const std::int64_t y = glyph.y + i;
      if (y < 0 || y >= canvas.height) continue;
      for (std::uint32_t j = 0; j < glyph.width; ++j) {
        const std::int64_t x = glyph.x + j;
        const std::uint8_t c = glyph.coverage[std::size_t{i} * glyph.width + j];
        if (c == 0 || x < 0 || x >= canvas.width) continue;
        canvas.pixels[static_cast<std::size_t>(y) * canvas.width + static_cast<std::size_t>(x)] =
            static_cast<std::uint8_t>(255 - c);
      }
    }
  }
}

}  // namespace pellora::label
