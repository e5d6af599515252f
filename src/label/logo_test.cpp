/*
 * Follows a logo from its data URL to grey pixels: percent decoding and flattening over white
 * first, then decode_logo and the PNG and JPEG decoder under it. Images are built in memory or
 * written as SVG text, so the expected pixels are known. The decoder is held to a second reading
 * of the same image, either libpng's whole-image reader or its own unreduced result. The other
 * tests feed it oversized, broken or costly logos, which must come back as errors with the stated
 * kind or text.
 */
#include "label/logo.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>

#include "label/geometry.hpp"
#include "label/raster.hpp"
#include "label/test_images.hpp"

namespace pellora::label {
namespace {

using testing::Bytes;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A 40 x 20 drawing: black left half, white right half.
constexpr const char* kHalfBlackSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\">"
    "<rect width=\"20\" height=\"20\" fill=\"black\"/>"
    "<rect x=\"20\" width=\"20\" height=\"20\" fill=\"white\"/></svg>";

// Escapes all but letters, digits and four harmless signs, so "%", "#", quotes and commas in an
// SVG survive the trip through percent_decode.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned because isalnum is defined only for values of an unsigned char (and EOF), and because
  // a negative value would index outside the table below.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == ':' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The upper four bits come first: "<" is 0x3C, so the digits are at 3 and 12, giving "%3C".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST(PercentDecodeTest, DecodesAsWritten) {
  struct Case {
    const char* text;
    Bytes decoded;
  };
  // "%3C" and "%3e" cover both cases of hex digit. The last three rows hold a "%" with fewer than
  // two bytes after it, which is copied.
  for (const Case& c : {
           Case{"%3Csvg%3e", bytes_of("<svg>")},
           Case{"a+b c", bytes_of("a+b c")},  // no plus-to-space
           Case{"%+A", {0x0a}},               // a sign and one digit
           Case{"%00%ff", {0x00, 0xff}},
           Case{"50%", bytes_of("50%")},  // "%" among the last two bytes stays
           Case{"5%4", bytes_of("5%4")},
           Case{"%%", bytes_of("%%")},
       }) {
    auto decoded = percent_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.decoded) << c.text;
  }
  // Each has a "%" with two bytes after it that are no number. "%%41" fails because the first "%"
  // is followed by "%4", while "%%" above passes because it is too short to be an escape. In
  // "a%+g" the sign is accepted but "g" is no digit.
  for (const char* text : {"%zz", "%4g", "%-1", "%%41", "a%+g", "% 41", "%4 "}) {
    EXPECT_FALSE(percent_decode(text).has_value()) << text;
  }
}

TEST(FlattenTest, LaysColourOverWhiteByAlpha) {
  struct Case {
    const char* name;
    std::uint8_t r, g, b, a;
    std::uint8_t grey;
  };
  // The weights 54, 183 and 19 add up to 256, so opaque white stays exactly 255. Fractions are cut
  // off: 54 * 255 / 256 is 53.8 and gives 53. Half-transparent black leaves 255 - 128 = 127 of the
  // white below it.
  for (const Case& c : {
           Case{"opaque white", 255, 255, 255, 255, 255},
           Case{"opaque black", 0, 0, 0, 255, 0},
           Case{"opaque red", 255, 0, 0, 255, 53},     // 54 * 255 / 256
           Case{"opaque green", 0, 255, 0, 255, 182},  // 183 * 255 / 256
           Case{"opaque blue", 0, 0, 255, 255, 18},    // 19 * 255 / 256
           Case{"half-transparent white", 255, 255, 255, 128, 255},
           Case{"half-transparent black", 0, 0, 0, 128, 127},
           Case{"transparent black", 0, 0, 0, 0, 255},
           Case{"transparent red", 255, 0, 0, 0, 255},
       }) {
    const GrayImage grey = flatten_logo_on_white(testing::solid(1, 1, c.r, c.g, c.b, c.a));
    ASSERT_EQ(grey.pixels.size(), 1u);
    EXPECT_EQ(grey.pixels[0], c.grey) << c.name;
  }
}

TEST(DecodeLogoTest, PngAndJpegByContent) {
  // Black apart from its first pixel, whose alpha is cleared next, so the PNG has one place that
  // must turn white.
  RgbaImage image = testing::solid(3, 2, 0, 0, 0, 255);
  image.pixels[3] = 0;  // first pixel transparent
  // The media type does not pick the decoder: a JPEG labelled PNG still decodes.
  for (const std::string& url :
       {testing::data_url("image/png", testing::encode_rgba_png(image)),
        testing::data_url("image/png",
                          testing::encode_rgb_jpeg(testing::solid(3, 2, 0, 0, 0, 255))),
        testing::data_url("image/jpeg",
                          testing::encode_rgb_jpeg(testing::solid(3, 2, 0, 0, 0, 255)))}) {
    auto logo = decode_logo(url);
    ASSERT_TRUE(logo.has_value()) << logo.error().display();
    EXPECT_EQ(logo->width, 3u);
    EXPECT_EQ(logo->height, 2u);
    // The last pixel is opaque black. Up to 3 is accepted because JPEG is lossy and may not give
    // back an exact 0.
    EXPECT_LE(logo->image.at(2, 1), 3);
  }
  // Only the PNG can carry the transparent pixel, as JPEG has no alpha, so it is checked apart
  // from the loop.
  auto logo = decode_logo(testing::data_url("image/png", testing::encode_rgba_png(image)));
  EXPECT_EQ(logo->image.at(0, 0), 255);
}

TEST(DecodeLogoTest, SvgFromPercentEncodedAndBase64Payloads) {
  // The same drawing four ways: escaped, escaped with a parameter after the media type, as plain
  // text, and in base64. The plain form works because the text holds no "%" and the first comma is
  // the one before it.
  for (const std::string& url :
       {"data:image/svg+xml," + percent_encoded(kHalfBlackSvg),
        "data:image/svg+xml;charset=utf-8," + percent_encoded(kHalfBlackSvg),
        "data:image/svg+xml," + std::string(kHalfBlackSvg),
        testing::data_url("image/svg+xml", bytes_of(kHalfBlackSvg))}) {
    auto logo = decode_logo(url);
    ASSERT_TRUE(logo.has_value()) << logo.error().display() << "\n" << url;
    ASSERT_EQ(logo->width, 40u);
    ASSERT_EQ(logo->height, 20u);
    // Columns 5 and 35 lie well away from the edge at 20, so smoothing there cannot change them.
    EXPECT_EQ(logo->image.at(5, 10), 0);
    EXPECT_EQ(logo->image.at(35, 10), 255);
  }
}

TEST(DecodeLogoTest, SvgSizeComesFromTheDocument) {
  struct Case {
    const char* svg;
    std::uint32_t width, height;
  };
  // Without width and height the view box gives the size. Fractions go to the nearest whole
  // number, 10.4 and 9.6 both to 10, but 0.2 becomes 1 and not 0. An inch is 96 pixels, as in CSS.
  for (const Case& c : {
           Case{"<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 30 12'/>", 30, 12},
           Case{"<svg xmlns='http://www.w3.org/2000/svg' width='10.4' height='9.6'/>", 10, 10},
           Case{"<svg xmlns='http://www.w3.org/2000/svg' width='0.2' height='5'/>", 1, 5},
           Case{"<svg xmlns='http://www.w3.org/2000/svg' width='1in' height='0.5in'/>", 96, 48},
       }) {
    auto logo = decode_logo("data:image/svg+xml," + percent_encoded(c.svg));
    ASSERT_TRUE(logo.has_value()) << logo.error().display() << "\n" << c.svg;
    EXPECT_EQ(logo->width, c.width) << c.svg;
    EXPECT_EQ(logo->height, c.height) << c.svg;
  }
}

TEST(DecodeLogoTest, SvgColourStaysPremultipliedBeforeFlattening) {
  // Half-transparent white comes out of the SVG renderer as (128, 128, 128, 128); the same
  // pixel from a PNG is straight alpha and flattens to white.
  auto logo = decode_logo(
      "data:image/svg+xml," +
      percent_encoded("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'>"
                      "<rect width='4' height='4' fill='white' fill-opacity='0.5'/></svg>"));
  ASSERT_TRUE(logo.has_value()) << logo.error().display();
  // Laid over white this is 128 * 128 / 255 + (255 - 128), about 191. One level of room is left
  // for the renderer's own rounding.
  EXPECT_NEAR(logo->image.at(1, 1), 191, 1);
}

TEST(DecodeLogoTest, SvgReferencesOutsideTheDocumentAreNotLoaded) {
  // A black image on disk, referenced by absolute and relative address: neither may be read,
  // so the logo stays white (a seller's logo must not be a way to read local files).
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/pellora-black.png";
  {
    const Bytes png = testing::encode_rgba_png(testing::solid(8, 8, 0, 0, 0, 255));
    // The file is closed before any logo is decoded. Until then its bytes may still sit in the
    // stdio buffer, and a renderer that did open it could find it incomplete and leave the logo
    // white for the wrong reason.
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(png.data(), 1, png.size(), out);
    std::fclose(out);
  }
  // A file URL, an absolute path and a bare file name.
  for (const std::string& href : {"file://" + file, file, std::string("pellora-black.png")}) {
    const std::string svg =
        "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
        "width='8' height='8'><image width='8' height='8' xlink:href='" +
        href + "'/></svg>";
    auto logo = decode_logo("data:image/svg+xml," + percent_encoded(svg));
    ASSERT_TRUE(logo.has_value()) << logo.error().display();
    // An image that is not loaded leaves its area transparent, which flattens to white; the file's
    // pixels would give 0.
    EXPECT_EQ(logo->image.at(4, 4), 255) << href;
  }
  // The same image inside the document is drawn.
  const std::string inline_svg =
      "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
      "width='8' height='8'><image width='8' height='8' xlink:href='" +
      testing::data_url("image/png", testing::encode_rgba_png(testing::solid(8, 8, 0, 0, 0, 255))) +
      "'/></svg>";
  // The counterpart to the loop: it shows that the renderer does draw image elements, so the white
  // above comes from the reference and not from missing support.
  auto logo = decode_logo("data:image/svg+xml," + percent_encoded(inline_svg));
  ASSERT_TRUE(logo.has_value()) << logo.error().display();
  EXPECT_EQ(logo->image.at(4, 4), 0);
  std::remove(file.c_str());
}

// The kind tells which stage refused the logo: InvalidLogo for the URL and its encoding, Image for
// the PNG or JPEG decoder, Svg for the helper.
TEST(DecodeLogoTest, Failures) {
  const Bytes png = testing::encode_rgba_png(testing::solid(2, 2, 0, 0, 0, 255));
  using Kind = LabelError::Kind;
  struct Case {
    const char* name;
    std::string url;
    Kind kind;
    std::string display_start;
  };
  // With "BASE64" in capitals the marker is not recognised, so the payload is read as percent
  // escapes. It holds no "%" and passes unchanged, and the failure comes only from the image
  // decoder. An empty payload is likewise valid base64 for no bytes. The truncated file keeps its
  // first 40 bytes, which include the whole 33 bytes of signature and IHDR chunk, so its size can
  // still be read.
  const std::vector<Case> cases = {
      {"no comma", "data:image/png;base64", Kind::InvalidLogo, "logo data is missing or invalid"},
      {"empty text", "", Kind::InvalidLogo, "logo data is missing or invalid"},
      {"no data scheme", "image/png;base64," + testing::base64(png), Kind::InvalidLogo,
       "logo data is missing or invalid"},
      {"short header", "data,abc", Kind::InvalidLogo, "logo data is missing or invalid"},
      {"scheme in capitals", "DATA:image/png;base64," + testing::base64(png), Kind::InvalidLogo,
       "logo data is missing or invalid"},
      {"broken base64", "data:image/png;base64," + testing::base64(png).substr(1),
       Kind::InvalidLogo, "logo data is missing or invalid"},
      {"base64 with a line break", "data:image/png;base64,iVBO\nRw0K", Kind::InvalidLogo,
       "logo data is missing or invalid"},
      {"bad percent escape", "data:image/svg+xml,%3Csvg%zz", Kind::InvalidLogo,
       "logo data is missing or invalid"},
      {"empty payload", "data:image/png;base64,", Kind::Image, "image error: "},
      {"not an image", "data:image/png;base64,aGVsbG8gd29ybGQ=", Kind::Image, "image error: "},
      {"truncated png",
       "data:image/png;base64," + testing::base64(Bytes(png.begin(), png.begin() + 40)),
       Kind::Image, "image error: "},
      {"svg labelled as png", "data:image/png," + percent_encoded(kHalfBlackSvg), Kind::Image,
       "image error: "},
      {"base64 marker in capitals", "data:image/png;BASE64," + testing::base64(png), Kind::Image,
       "image error: "},
      {"svg that does not parse", "data:image/svg+xml,%3Csvg", Kind::Svg, "SVG error: "},
      {"svg without a size",
       "data:image/svg+xml," + percent_encoded("<svg xmlns='http://www.w3.org/2000/svg'/>"),
       Kind::Svg, "SVG error: SVG has invalid dimensions"},
  };
  for (const Case& c : cases) {
    auto logo = decode_logo(c.url);
    ASSERT_FALSE(logo.has_value()) << c.name;
    EXPECT_EQ(logo.error().kind, c.kind) << c.name << ": " << logo.error().display();
    // Only the start is compared, because for several rows the rest of the text is the decoding
    // library's own.
    EXPECT_TRUE(logo.error().display().starts_with(c.display_start))
        << c.name << ": " << logo.error().display();
  }
}

TEST(DecodeLogoTest, HugeClaimedSizesFailBeforeAnyLargeAllocation) {
  // Each is a few hundred bytes claiming 30000 x 30000 pixels (3.6 GB as RGBA).
  struct Case {
    const char* name;
    std::string url;
    std::string display;
  };
  // The 8193 x 1 row has few pixels in all, so it shows that the limit is on each side and not on
  // the area. For SVG the size may come from the attributes or from the view box, and both are
  // held to a limit.
  const std::vector<Case> cases = {
      {"png", testing::data_url("image/png", testing::png_claiming(30000, 30000)),
       "image error: image of 30000 x 30000 pixels is too large (at most 8192 pixels per side)"},
      {"png, one long side", testing::data_url("image/png", testing::png_claiming(8193, 1)),
       "image error: image of 8193 x 1 pixels is too large (at most 8192 pixels per side)"},
      {"jpeg", testing::data_url("image/jpeg", testing::jpeg_claiming(30000, 30000)),
       "image error: image of 30000 x 30000 pixels is too large (at most 8192 pixels per side)"},
      {"svg",
       "data:image/svg+xml," +
           percent_encoded("<svg xmlns='http://www.w3.org/2000/svg' width='30000' height='30000'>"
                           "<rect width='30000' height='30000'/></svg>"),
       "SVG error: SVG has invalid dimensions"},
      {"svg by its view box",
       "data:image/svg+xml," +
           percent_encoded("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1 40000'/>"),
       "SVG error: SVG has invalid dimensions"},
  };
  for (const Case& c : cases) {
    auto logo = decode_logo(c.url);
    ASSERT_FALSE(logo.has_value()) << c.name;
    EXPECT_EQ(logo.error().display(), c.display) << c.name;
  }
}

TEST(DecodeLogoTest, LargestAcceptedSideStillDecodes) {
  // Exactly at the limit that 8193 exceeds above; two rows keep the image itself small.
  const Bytes png = testing::encode_rgba_png(testing::solid(8192, 2, 0, 0, 0, 255));
  auto logo = decode_logo(testing::data_url("image/png", png));
  ASSERT_TRUE(logo.has_value()) << logo.error().display();
  EXPECT_EQ(logo->width, 8192u);
}

// The largest difference between two images of the same size.
int largest_difference(const GrayImage& a, const GrayImage& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  int largest = 0;
  // The size checks above do not stop the function, so the loop goes only as far as the shorter
  // image and a mismatch cannot read past an end.
  for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
    largest = std::max(largest, std::abs(int{a.pixels[i]} - int{b.pixels[i]}));
  }
  return largest;
}

// Builds the same kind of callback as decode_logo does, so the decoder can be tested without a
// data URL. The column is captured by copy because the callback outlives this call.
DrawnSize drawn_in(LogoColumn column) {
  return [column](PixelSize own) {
    const auto fit = fitted_logo_size(own.width, own.height, column.width, column.height);
    return PixelSize{fit.width, fit.height};
  };
}

// Each kind of PNG decodes to the bytes libpng's own whole-image reader gives (what logos
// always decoded to), and its interlaced twin to the same bytes. (The whole-image reader
// itself scrambles the rows of interlaced 16-bit files, so those are held to their twin.)
TEST(DecodeGrayTest, EveryKindOfPngDecodesAsLibpngsWholeImageReaderDoes) {
  using testing::PngKind;
  // Each row is one way of storing PNG pixels that the decoder has to bring to grey: colour type,
  // bit depth, transparency and, for some, a stated gamma.
  struct Case {
    const char* name;
    PngKind kind;
  };
  for (const Case& c : {
           Case{"RGBA", {PNG_COLOR_TYPE_RGBA, 8}},
           Case{"RGB", {PNG_COLOR_TYPE_RGB, 8}},
           Case{"RGB, one colour transparent", {PNG_COLOR_TYPE_RGB, 8, false, true}},
           Case{"grey", {PNG_COLOR_TYPE_GRAY, 8}},
           Case{"grey, 1 bit", {PNG_COLOR_TYPE_GRAY, 1}},
           Case{"grey, 4 bits, one level transparent", {PNG_COLOR_TYPE_GRAY, 4, false, true}},
           Case{"grey and alpha", {PNG_COLOR_TYPE_GRAY_ALPHA, 8}},
           Case{"palette with alphas", {PNG_COLOR_TYPE_PALETTE, 8, false, true}},
           Case{"palette, 2 bits", {PNG_COLOR_TYPE_PALETTE, 2}},
           Case{"RGBA, 16 bits (linear light)", {PNG_COLOR_TYPE_RGBA, 16}},
           Case{"grey and alpha, 16 bits", {PNG_COLOR_TYPE_GRAY_ALPHA, 16}},
           Case{"grey, 16 bits", {PNG_COLOR_TYPE_GRAY, 16}},
           Case{"RGB, 16 bits, stated gamma 1/2.2",
                {PNG_COLOR_TYPE_RGB, 16, false, false, 0.45455}},
           Case{"RGB with gamma 1.0", {PNG_COLOR_TYPE_RGB, 8, false, false, 1.0}},
           Case{"RGBA with gamma 0.8", {PNG_COLOR_TYPE_RGBA, 8, false, false, 0.8}},
       }) {
    // Odd sizes leave some interlace passes short or empty.
    for (const auto& [width, height] :
         {std::pair{37u, 23u}, std::pair{3u, 2u}, std::pair{1u, 9u}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " x " +
                   std::to_string(height));
      const Bytes png = testing::png_of_kind(width, height, c.kind);
      auto decoded = decode_gray(png);
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      // No drawn size is given, so nothing may be reduced.
      EXPECT_EQ(decoded->scale, 1.0);
      // The reference is libpng's RGBA image, flattened by the project's own function; a
      // difference therefore comes from the reading and not from the laying over white.
      EXPECT_EQ(decoded->image.pixels, flatten_logo_on_white(testing::png_whole_image(png)).pixels);

      // PNG interlacing sends the pixels in seven passes. At 1 x 9 the passes that start at column
      // 4, 2 or 1 hold no pixel, and the decoder has to step over them.
      PngKind interlaced = c.kind;
      interlaced.interlaced = true;
      auto twin = decode_gray(testing::png_of_kind(width, height, interlaced));
      ASSERT_TRUE(twin.has_value()) << twin.error();
      EXPECT_EQ(twin->image.pixels, decoded->image.pixels) << "interlaced";
    }
  }
}

// Before: libpng read every text and profile chunk whole, inflated the compressed ones (up to
// 8 MB each) and kept them to the end, so a 470 KB logo of 61 zTXt chunks cost seconds and nearly
// 500 MB on every print (bench/label_worst_bench.cpp holds that logo). Now what the picture does
// not depend on is passed over unread, and the chunks it does depend on (tRNS, gAMA) still count.
TEST(DecodeGrayTest, ChunksThePictureDoesNotUseChangeNothing) {
  // 7.9 million bytes stay just below the 8 MB that libpng would inflate for one chunk, so it
  // would not pass over the text for its size alone.
  const Bytes text = testing::compressed_chunk_data("Comment", std::string(7'900'000, 'A'));
  Bytes itxt = bytes_of("XML:com.adobe.xmp");
  itxt.insert(itxt.end(), {0, 1, 0, 0, 0});  // compressed, deflate, no language, no translation
  // An empty keyword leaves its closing NUL and the method byte at the front. Skipping these two
  // bytes leaves the bare deflate stream, which belongs after the iTXt fields added above.
  const Bytes itxt_data = testing::compressed_chunk_data("", std::string(7'900'000, '<'));
  itxt.insert(itxt.end(), itxt_data.begin() + 2, itxt_data.end());
  // "Title" and "Broken" are built with an explicit length, since a string made from the literal
  // alone would end at the first NUL. The last chunk does not hold valid deflate data, so a
  // decoder that tried to inflate it would meet an error.
  const std::vector<std::pair<std::string, Bytes>> unused = {
      {"zTXt", text},
      {"zTXt", text},
      {"iTXt", itxt},
      {"tEXt", bytes_of(std::string("Title\0Shop", 10))},
      {"iCCP", testing::compressed_chunk_data("profile", std::string(1'000'000, '\x11'))},
      {"eXIf", bytes_of("MM\0*")},
      {"tIME", {0x07, 0xE9, 3, 1, 18, 4, 5}},
      {"zTXt", bytes_of(std::string("Broken\0\0not deflate", 20))},
  };
  using testing::PngKind;
  // The kinds are picked for the chunks that do matter: alphas for a palette, a gamma, and both
  // together in an interlaced image. Skipping one of those would change the pixels.
  for (const PngKind kind : {PngKind{PNG_COLOR_TYPE_PALETTE, 8, false, true},
                             PngKind{PNG_COLOR_TYPE_RGBA, 8, false, false, 0.8},
                             PngKind{PNG_COLOR_TYPE_GRAY, 4, true, true, 0.45455}}) {
    const Bytes plain = testing::png_of_kind(37, 23, kind);
    auto decoded = decode_gray(testing::with_chunks(plain, unused));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // The reference is read from the file without the extra chunks, so it cannot be affected by
    // them.
    EXPECT_EQ(decoded->image.pixels, flatten_logo_on_white(testing::png_whole_image(plain)).pixels)
        << "colour type " << kind.colour_type;
  }
}

// Drawn in a column far smaller than the image, a decoder keeps only about six of its pixels
// per drawn pixel, and the drawn logo stays within one grey level of drawing it whole.
TEST(DecodeGrayTest, ReducedDecodingDrawsWithinOneGreyLevelOfTheWholeImage) {
  using testing::jpeg_from_rows;
  using testing::png_from_rows;
  constexpr std::uint32_t kWidth = 2000, kHeight = 1500;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"png logo", png_from_rows(kWidth, kHeight, testing::logo_like(kWidth, kHeight))},
      {"png logo, interlaced",
       png_from_rows(kWidth, kHeight, testing::logo_like(kWidth, kHeight), true)},
      {"jpeg photo", jpeg_from_rows(kWidth, kHeight, testing::photo_like(kWidth, kHeight), 90)},
      {"jpeg photo, progressive",
       jpeg_from_rows(kWidth, kHeight, testing::photo_like(kWidth, kHeight), 90, true)},
      {"jpeg logo", jpeg_from_rows(kWidth, kHeight, testing::logo_like(kWidth, kHeight), 95)},
  };
  // The logo columns of 2 x 1 in at 203 and at 300 dpi.
  for (const LogoColumn column : {LogoColumn{97, 171}, LogoColumn{144, 252}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in a column " + std::to_string(column.width) + " wide");
      auto whole = decode_gray(c.bytes);
      auto reduced = decode_gray(c.bytes, drawn_in(column));
      ASSERT_TRUE(whole.has_value()) << whole.error();
      ASSERT_TRUE(reduced.has_value()) << reduced.error();
      EXPECT_EQ(reduced->width, kWidth);
      EXPECT_EQ(reduced->height, kHeight);
      // At six samples per drawn pixel the columns need 6 * 97 = 582 and 6 * 144 = 864 of the 2000
      // columns, so halving to 1000 is open to the decoder in both.
      EXPECT_LE(reduced->scale, 0.5);
      const auto fit = fitted_logo_size(kWidth, kHeight, column.width, column.height);
      // The bound in the other direction: the decoder must not reduce so far that fewer samples
      // than this remain for a drawn pixel.
      EXPECT_GE(reduced->extent_width(), kSamplesPerDrawnPixel * fit.width);
      const GrayImage exact = resize_lanczos3(whole->image, fit.width, fit.height);
      // The extents are passed because the reduced raster may not divide evenly; taking its pixel
      // count as the logo's width would stretch the drawing slightly.
      const GrayImage drawn = resize_lanczos3(reduced->image, reduced->extent_width(),
                                              reduced->extent_height(), fit.width, fit.height);
      EXPECT_LE(largest_difference(exact, drawn), 1);
    }
  }
}

TEST(DecodeGrayTest, ImagesNearTheirDrawnSizeDecodeWhole) {
  const Bytes png = testing::png_from_rows(600, 400, testing::logo_like(600, 400));
  // Six samples per drawn pixel need 6 * 97 = 582 columns. Half of 600 is only 300, so the image
  // has to stay whole.
  auto decoded = decode_gray(png, drawn_in({97, 171}));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->scale, 1.0);
  EXPECT_EQ(decoded->image.pixels, flatten_logo_on_white(testing::png_whole_image(png)).pixels);
}

TEST(DecodeGrayTest, JpegScansAndScanBuffersAreCapped) {
  using testing::progressive_jpeg_with_empty_scans;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: decodes
  };
  // 63 empty scans are accepted and 64 are not, because the file has a scan besides the empty ones
  // and the limit is 64 in all. The 8192 x 8192 image has far too many scans as well, but its
  // buffers are refused first: at two bytes per pixel they come to 128 MiB.
  const std::vector<Case> cases = {
      {"tens of thousands of empty scans", progressive_jpeg_with_empty_scans(1024, 1024, 20000),
       "image has more than 64 scans"},
      {"one scan too many", progressive_jpeg_with_empty_scans(64, 64, 64),
       "image has more than 64 scans"},
      {"as many scans as allowed", progressive_jpeg_with_empty_scans(64, 64, 63), ""},
      {"progressive 8192 x 8192", progressive_jpeg_with_empty_scans(8192, 8192, 48000),
       "image of 8192 x 8192 pixels coded in several scans needs 128 MiB to decode (at most 48 "
       "MiB)"},
      {"a progressive photo",
       testing::jpeg_from_rows(1600, 1200, testing::photo_like(1600, 1200), 80, true), ""},
  };
  for (const Case& c : cases) {
    auto decoded = decode_gray(c.bytes, drawn_in({97, 171}));
    // An empty text marks the rows that must decode, so that the limits are also shown to let
    // ordinary progressive files through.
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
  }
}

TEST(DecodeLogoTest, TwelveMegapixelPhotoIsAccepted) {
  // The size of a phone photo, and under 650 KB: a real upload from the extension.
  const Bytes jpeg = testing::jpeg_from_rows(4032, 3024, testing::photo_like(4032, 3024), 60);
  EXPECT_LT(jpeg.size(), 650u * 1024);
  auto logo = decode_logo(testing::data_url("image/jpeg", jpeg), LogoColumn{97, 171});
  ASSERT_TRUE(logo.has_value()) << logo.error().display();
  EXPECT_EQ(logo->width, 4032u);
  EXPECT_EQ(logo->height, 3024u);
  // The column needs 6 * 97 = 582 samples across. A quarter of 4032 is 1008, still enough, so a
  // decoder that kept more than that would hold pixels the label cannot show.
  EXPECT_LE(logo->image.width, 4032u / 4);
  // The dark disc of the photo, a third of the way across.
  EXPECT_LT(logo->image.at(logo->image.width * 35 / 100, logo->image.height * 45 / 100), 60);
}

// Each of these once ended the whole process (an abort inside the SVG library) or held it
// for minutes; now each costs the helper process alone and fails with its reason.
TEST(DecodeLogoTest, SvgThatBreaksTheLibraryFailsInTheHelperAlone) {
  // An order of 21 takes 21 * 21 = 441 kernel values. The first goes in without a space before it.
  std::string ones;
  for (int i = 0; i < 441; ++i) ones += i ? " 1" : "1";
  struct Case {
    const char* name;
    std::string svg;
    std::string display_start;
  };
  // Signal 6 is SIGABRT, so the first row reports how the process ended. The rows with invalid
  // dimensions carry the helper's own reason instead, which it gives before drawing anything.
  const std::vector<Case> cases = {
      {"convolution of order 21 on a 10 x 10 rectangle",
       "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><filter id='f'>"
       "<feConvolveMatrix order='21' kernelMatrix='" +
           ones + "'/></filter><rect width='10' height='10' filter='url(#f)'/></svg>",
       "SVG error: the SVG renderer was ended by signal 6"},
      {"zero height with a filter",
       "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='0'><filter id='f'>"
       "<feGaussianBlur stdDeviation='1'/></filter>"
       "<rect width='10' height='10' filter='url(#f)'/></svg>",
       "SVG error: SVG has invalid dimensions"},
      {"negative width",
       "<svg xmlns='http://www.w3.org/2000/svg' width='-4' height='10'><rect width='1' "
       "height='1'/></svg>",
       "SVG error: SVG has invalid dimensions"},
      {"zero-width view box",
       "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 0 10'><rect width='1' "
       "height='1'/></svg>",
       "SVG error: SVG has invalid dimensions"},
      // Stopped by its CPU limit or, on a busy machine, by the deadline.
      {"a million octaves of turbulence",
       "<svg xmlns='http://www.w3.org/2000/svg' width='1000' height='1000'><filter id='f'>"
       "<feTurbulence baseFrequency='0.05' numOctaves='1000000'/></filter>"
       "<rect width='1000' height='1000' filter='url(#f)'/></svg>",
       "SVG error: the SVG renderer "},
  };
  for (const Case& c : cases) {
    auto logo = decode_logo("data:image/svg+xml," + percent_encoded(c.svg), LogoColumn{97, 171});
    ASSERT_FALSE(logo.has_value()) << c.name;
    EXPECT_EQ(logo.error().kind, LabelError::Kind::Svg) << c.name;
    EXPECT_TRUE(logo.error().display().starts_with(c.display_start))
        << c.name << ": " << logo.error().display();
  }
  // A sound document is drawn straight afterwards, which shows that the failures left nothing
  // behind in this process.
  auto after = decode_logo("data:image/svg+xml," + percent_encoded(kHalfBlackSvg));
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_EQ(after->image.at(5, 10), 0);
}

TEST(DecodeLogoTest, LargeSvgIsDrawnOnlyAsFinelyAsItsColumnShows) {
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='8192' height='8192'>"
      "<circle cx='4096' cy='4096' r='3000'/></svg>";
  auto logo = decode_logo("data:image/svg+xml," + percent_encoded(svg), LogoColumn{97, 171});
  ASSERT_TRUE(logo.has_value()) << logo.error().display();
  EXPECT_EQ(logo->width, 8192u);
  EXPECT_EQ(logo->height, 8192u);
  // Six samples for each of the 97 drawn pixels make 582; the one more allows for rounding up to a
  // whole pixel.
  EXPECT_LE(logo->image.width, 6u * 97 + 1);
  EXPECT_GE(logo->extent_width(), 6.0 * 97);
  // The circle spans 1096 to 7096 of 8192 in both directions, so the middle of the raster is black
  // and its corner stays white at any scale.
  EXPECT_EQ(logo->image.at(logo->image.width / 2, logo->image.height / 2), 0);
  EXPECT_EQ(logo->image.at(1, 1), 255);
  // Without a column it is still drawn at no more than the helper's largest raster.
  auto whole = decode_logo("data:image/svg+xml," + percent_encoded(svg));
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  // At full size this would be 8192 * 8192, about 67 million pixels; the bound equals a square of
  // about 1449 a side.
  EXPECT_LE(std::uint64_t{whole->image.width} * whole->image.height, 2'100'000u);
}

}  // namespace
}  // namespace pellora::label
