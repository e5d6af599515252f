#include "label/logo.hpp"

#include <array>
#include <cstring>
#include <span>
#include <string>

#include "label/raster.hpp"
#include "label/svg_module.hpp"
#include "platform/dynamic_library.hpp"

namespace pellora::label {
namespace {

// Each byte's value in the Base64 alphabet, or -1.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

int base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

LabelError invalid_logo() { return {LabelError::Kind::InvalidLogo, {}}; }
LabelError svg_error(std::string message) { return {LabelError::Kind::Svg, std::move(message)}; }

uint8_t* allocate_rgba(void* context, uint32_t width, uint32_t height) {
  auto* image = static_cast<RgbaImage*>(context);
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) return nullptr;
  image->width = width;
  image->height = height;
  image->pixels.assign(std::size_t{width} * height * 4, 0);
  return image->pixels.data();
}

std::expected<RgbaImage, LabelError> rasterise_svg(std::span<const std::uint8_t> document) {
  const auto path = platform::find_module(kSvgModuleName);
  auto module = platform::DynamicLibrary::open(path);
  if (!module) return std::unexpected(svg_error("SVG support is not available: " + module.error()));
  auto entry = module->symbol(kSvgEntryPoint);
  if (!entry) return std::unexpected(svg_error("SVG support is not available: " + entry.error()));
  PelloraSvgRasterise rasterise;
  static_assert(sizeof rasterise == sizeof *entry);
  std::memcpy(&rasterise, &*entry, sizeof rasterise);

  RgbaImage image;
  PelloraSvgRaster job{};
  job.data = document.data();
  job.size = document.size();
  job.max_side = kMaxImageSide;
  job.context = &image;
  job.allocate = allocate_rgba;
  if (rasterise(&job) != 0) return std::unexpected(svg_error(job.message));
  if (image.pixels.size() < std::size_t{image.width} * image.height * 4) {
    return std::unexpected(svg_error(kSvgInvalidBuffer));
  }
  return image;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Padding may only close the last group, as "x=" or "xx=" ... "==" at most.
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t groups = text.size() / 4;
  std::vector<std::uint8_t> out(groups * 3 - padding);
  std::uint8_t* to = out.data();
  for (std::size_t g = 0; g < groups; ++g) {
    const char* in = text.data() + g * 4;
    const bool last = g + 1 == groups;
    const int a = base64_value(in[0]);
    const int b = base64_value(in[1]);
    const int c = last && padding == 2 ? 0 : base64_value(in[2]);
    const int d = last && padding >= 1 ? 0 : base64_value(in[3]);
    if ((a | b | c | d) < 0) return std::nullopt;  // outside the alphabet, or "=" elsewhere
    const std::uint32_t bits = (static_cast<std::uint32_t>(a) << 18) |
                               (static_cast<std::uint32_t>(b) << 12) |
                               (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    *to++ = static_cast<std::uint8_t>(bits >> 16);
    if (last && padding == 2) {
      if ((bits & 0xffff) != 0) return std::nullopt;  // unused bits of the second character
      break;
    }
    *to++ = static_cast<std::uint8_t>(bits >> 8);
    if (last && padding == 1) {
      if ((bits & 0xff) != 0) return std::nullopt;  // unused bits of the third character
      break;
    }
    *to++ = static_cast<std::uint8_t>(bits);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> percent_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const char a = text[i + 1];
      const char b = text[i + 2];
      int value = -1;
      if (a == '+') {
        value = hex_value(b);
      } else if (hex_value(a) >= 0 && hex_value(b) >= 0) {
        value = hex_value(a) * 16 + hex_value(b);
      }
      if (value < 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(value));
      i += 3;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(text[i]));
    ++i;
  }
  return out;
}

std::expected<GrayImage, LabelError> decode_logo(std::string_view data_url) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::unexpected(invalid_logo());
  const std::string_view header = data_url.substr(0, comma);
  const std::string_view payload = data_url.substr(comma + 1);
  if (header.size() < 5 || !header.starts_with("data:")) return std::unexpected(invalid_logo());
  const std::string_view after_scheme = header.substr(5);
  const std::string_view media_type = after_scheme.substr(0, after_scheme.find(';'));

  std::optional<std::vector<std::uint8_t>> bytes = header.size() >= 7 && header.ends_with(";base64")
                                                       ? decode_base64(payload)
                                                       : percent_decode(payload);
  if (!bytes) return std::unexpected(invalid_logo());

  std::expected<RgbaImage, LabelError> rgba;
  if (media_type == "image/svg+xml") {
    rgba = rasterise_svg(*bytes);
  } else if (auto decoded = decode_raster(*bytes)) {
    rgba = std::move(*decoded);
  } else {
    rgba = std::unexpected(LabelError{LabelError::Kind::Image, decoded.error()});
  }
  if (!rgba) return std::unexpected(rgba.error());
  return flatten_logo_on_white(*rgba);
}

}  // namespace pellora::label
