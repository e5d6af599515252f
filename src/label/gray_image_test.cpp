/*
 * Checks resizing, PNG writing and image loading, mostly through properties that must hold for any
 * correct filter rather than stored reference pictures. Resizing is fed flat, striped, mirrored
 * and ramp images, each of which makes a different filter error visible. The file tests write into
 * a temporary folder and read back, both with a test reader that reports the header and with
 * load_gray_image, which returns only pixels.
 */
#include "label/gray_image.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "label/test_images.hpp"
#include "platform/temp_dir.hpp"

namespace pellora::label {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

// The same seed gives the same pixels everywhere, because the standard fixes the output of
// mt19937. The raw bits are masked instead of going through a distribution, whose results may
// differ between libraries.
GrayImage noise(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  GrayImage image = GrayImage::filled(width, height, 0);
  for (auto& p : image.pixels) p = static_cast<std::uint8_t>(random() & 0xff);
  return image;
}

using platform::TempDir;

// Binary mode keeps the bytes as they are, and the stream is flushed and closed on return, so the
// file can be loaded straight afterwards.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TEST(ResizeTest, SameSizeIsAnExactCopy) {
  // Noise would show the slightest smoothing, and unequal sides would show swapped axes.
  const GrayImage image = noise(37, 23, 1);
  const GrayImage copy = resize_lanczos3(image, 37, 23);
  EXPECT_EQ(copy.width, 37u);
  EXPECT_EQ(copy.height, 23u);
  EXPECT_EQ(copy.pixels, image.pixels);
}

TEST(ResizeTest, FlatImagesStayFlatAtEverySize) {
  // Weights that do not add up to one show here first, most of all at the borders.
  struct Case {
    std::uint32_t from_w, from_h, to_w, to_h;
  };
  // The sizes cover slight shrinking and enlarging, a single sample spread over 97 pixels, strong
  // shrinking, one axis growing while the other shrinks (3 to 7, 200 to 5), and an unchanged
  // width, where the horizontal pass is a plain copy.
  for (const Case c : {Case{406, 203, 386, 193}, Case{406, 203, 426, 213}, Case{1, 1, 97, 97},
                       Case{500, 500, 97, 97}, Case{3, 200, 7, 5}, Case{97, 40, 97, 13}}) {
    // At 255 the clamp in to_byte hides weights that add up to more than one; 254 reveals them,
    // since a sum of 1.002 gives 254.5 and rounds to 255.
    for (std::uint8_t value : {0, 1, 128, 254, 255}) {
      const GrayImage out =
          resize_lanczos3(GrayImage::filled(c.from_w, c.from_h, value), c.to_w, c.to_h);
      ASSERT_EQ(out.width, c.to_w);
      ASSERT_EQ(out.height, c.to_h);
      for (std::uint8_t p : out.pixels) {
        ASSERT_EQ(p, value) << c.from_w << "x" << c.from_h << " -> " << c.to_w << "x" << c.to_h;
      }
    }
  }
}

TEST(ResizeTest, ShrinkingAveragesFineDetailInsteadOfSamplingIt) {
  // Alternating black and white columns shrunk about three times. A kernel that is not
  // widened weighs only a few columns per output pixel, and as its phase drifts across the
  // stripes it leaves bands of varying grey.
  GrayImage stripes = GrayImage::filled(400, 8, 255);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 400; x += 2) stripes.pixels[y * 400 + x] = 0;
  }
  // The ratio is 400 / 130, about 3.08, so the widened kernel reaches about 9.2 columns to each
  // side. The height stays at 8, so the vertical pass only rounds.
  const GrayImage out = resize_lanczos3(stripes, 130, 8);
  // The kernel reaches three output pixels to each side, so skipping four at either end keeps it
  // clear of the borders, where it is cut off.
  for (std::uint32_t x = 4; x < 126; ++x) {
    // Equal shares of 0 and 255 average 127.5, which rounds to 128.
    EXPECT_NEAR(out.at(x, 4), 128, 3) << "column " << x;
  }
}

TEST(ResizeTest, MirroredInputGivesMirroredOutput) {
  // A sample grid shifted by half a pixel breaks the symmetry.
  for (auto [to_w, to_h] : {std::pair{29u, 11u}, std::pair{101u, 47u}}) {
    GrayImage image = noise(50, 20, 2);
    for (std::uint32_t y = 0; y < 20; ++y) {
      // Copies the left half reversed onto the right: column 0 goes to 49 and column 24 to 25.
      for (std::uint32_t x = 0; x < 25; ++x)
        image.pixels[y * 50 + 49 - x] = image.pixels[y * 50 + x];
    }
    const GrayImage out = resize_lanczos3(image, to_w, to_h);
    for (std::uint32_t y = 0; y < to_h; ++y) {
      for (std::uint32_t x = 0; x < to_w; ++x) {
        // The two sides add their floats in opposite order, so a value close to a half may round
        // differently; hence the tolerance of one.
        ASSERT_NEAR(out.at(x, y), out.at(to_w - 1 - x, y), 1) << x << "," << y;
      }
    }
  }
}

TEST(ResizeTest, EnlargingKeepsARampInOrder) {
  GrayImage ramp = GrayImage::filled(64, 1, 0);
  for (std::uint32_t x = 0; x < 64; ++x) ramp.pixels[x] = static_cast<std::uint8_t>(x * 4);
  const GrayImage out = resize_lanczos3(ramp, 256, 1);
  // Near the ends the kernel loses samples on one side, which bends the ramp, so eight pixels
  // there are left out.
  for (std::uint32_t x = 8; x < 248; ++x) {
    EXPECT_LE(out.at(x - 1, 0), out.at(x, 0)) << x;
    // Output pixel x is centred at (x + 0.5) / 4 in the source, where sample s is centred at s +
    // 0.5 and holds 4s. The ramp there is therefore x + 0.5 - 2; pixel 100 should be near 98.5.
    EXPECT_NEAR(out.at(x, 0), (x + 0.5) - 2.0, 2.0) << x;
  }
}

TEST(PngFileTest, WritesEightBitGreyThatReadsBackUnchanged) {
  TempDir dir;
  const GrayImage image = noise(406, 203, 3);
  const fs::path path = dir.path() / "label.png";
  ASSERT_TRUE(write_gray_png(path, image).has_value());

  const auto file = testing::read_png_file(path.string());
  EXPECT_EQ(file.bit_depth, 8);
  EXPECT_EQ(file.colour_type, 0);  // greyscale, no alpha
  EXPECT_EQ(file.width, 406u);
  EXPECT_EQ(file.height, 203u);
  EXPECT_EQ(file.pixels, image.pixels);

  // No resolution was passed, so the file must not carry a pHYs chunk.
  EXPECT_FALSE(file.resolution.has_value());

  auto loaded = load_gray_image(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->pixels, image.pixels);
}

TEST(PngFileTest, StatedResolutionLeavesThePixelsAlone) {
  TempDir dir;
  const GrayImage image = noise(320, 112, 4);
  const fs::path path = dir.path() / "label.png";
  // The value matches what pixels_per_metre in label.cpp gives for a 40 x 14 mm label at 203 dpi:
  // 112 pixels on 39 points need 207 pixels per inch, and (207 * 10000 + 253) / 254 is 8150.
  ASSERT_TRUE(write_gray_png(path, image, 8150).has_value());

  // read_png_file checks every chunk's checksum.
  const auto file = testing::read_png_file(path.string());
  EXPECT_EQ(file.bit_depth, 8);
  EXPECT_EQ(file.colour_type, 0);
  EXPECT_EQ(file.width, 320u);
  EXPECT_EQ(file.height, 112u);
  EXPECT_EQ(file.pixels, image.pixels);
  ASSERT_TRUE(file.resolution.has_value());
  EXPECT_EQ(file.resolution->x, 8150u);
  EXPECT_EQ(file.resolution->y, 8150u);
  EXPECT_EQ(file.resolution->unit, 1);
}

TEST(PngFileTest, WriteFailureGivesTheSystemText) {
  TempDir dir;
  // The image itself is valid, so encoding succeeds and the error can only come from writing into
  // a folder that does not exist.
  auto written = write_gray_png(dir.path() / "missing" / "label.png", GrayImage::filled(2, 2, 0));
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("No such file or directory"), std::string::npos)
      << written.error();
}

TEST(LoadImageTest, ColourAndTransparencyBecomeGreyOnWhite) {
  TempDir dir;
  // Pure red, opaque: luminance 54 * 255 / 256 = 53. Black at alpha 0: white.
  RgbaImage image = testing::solid(2, 1, 255, 0, 0, 255);
  // Bytes 4 to 7 are the second pixel's red, green, blue and alpha.
  image.pixels[4] = 0, image.pixels[5] = 0, image.pixels[6] = 0, image.pixels[7] = 0;
  // The upper-case extension also checks that load_gray_image ignores case when it picks the
  // decoder.
  write_file(dir.path() / "logo.PNG", testing::encode_rgba_png(image));
  auto loaded = load_gray_image(dir.path() / "logo.PNG");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->pixels, (std::vector<std::uint8_t>{53, 255}));

  write_file(dir.path() / "grey.jpg",
             testing::encode_rgb_jpeg(testing::solid(16, 8, 100, 100, 100, 255)));
  auto jpeg = load_gray_image(dir.path() / "grey.jpg");
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  EXPECT_EQ(jpeg->width, 16u);
  EXPECT_EQ(jpeg->height, 8u);
  // JPEG is lossy, so the grey may be slightly off.
  for (std::uint8_t p : jpeg->pixels) EXPECT_NEAR(p, 100, 2);
}

TEST(LoadImageTest, Failures) {
  TempDir dir;
  // The junk files have accepted extensions so that they get as far as the decoders, whereas the
  // GIF is turned away by its name before it is read.
  write_file(dir.path() / "junk.png", Bytes{'n', 'o', 't', ' ', 'p', 'n', 'g'});
  write_file(dir.path() / "junk.jpeg", Bytes{0xff, 0xd8, 0xff, 0x00});
  write_file(dir.path() / "logo.gif", Bytes{'G', 'I', 'F', '8', '9', 'a'});
  write_file(dir.path() / "bomb.png", testing::png_claiming(30000, 30000));
  write_file(dir.path() / "bomb.jpg", testing::jpeg_claiming(30000, 30000));
  struct Case {
    const char* file;
    const char* text;
  };
  // An empty text is found in any string, so for the junk files only the check for a non-empty
  // message counts, and the decoder's wording is left open.
  for (const Case c : {Case{"absent.png", "No such file or directory"}, Case{"junk.png", ""},
                       Case{"junk.jpeg", ""}, Case{"logo.gif", "unsupported image file extension"},
                       Case{"bomb.png", "30000 x 30000 pixels is too large"},
                       Case{"bomb.jpg", "30000 x 30000 pixels is too large"}}) {
    auto loaded = load_gray_image(dir.path() / c.file);
    ASSERT_FALSE(loaded.has_value()) << c.file;
    EXPECT_FALSE(loaded.error().empty()) << c.file;
    EXPECT_NE(loaded.error().find(c.text), std::string::npos) << c.file << ": " << loaded.error();
  }
}

}  // namespace
}  // namespace pellora::label
