/*
 * Checks the label encoder, its decoder and the status texts against literal offsets, bits and
 * messages, so a changed constant in the encoder shows up here instead of being followed silently.
 * Most tests walk a table of cases and name the failing one in the output. The raster tests fix
 * the turn and the threshold, the stream tests fix the byte layout, and the decode tests then rely
 * on both for a round trip. The file tests run the whole path from a PNG on disk to the finished
 * stream.
 */
#include "p21/encoding.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"

namespace pellora::p21 {
namespace {

namespace fs = std::filesystem;
using label::GrayImage;
using Bytes = std::vector<std::uint8_t>;

// Sizes are in inches: 40 / 25.4 and 14 / 25.4.
protocol::AppSettings p21_settings() {
  protocol::AppSettings settings;
  settings.paperWidthIn = 1.5748031f;
  settings.paperHeightIn = 0.55118114f;
  settings.dpi = 203;
  return settings;
}

using platform::TempDir;

// Does no bounds check: offset plus length must stay within the stream's 3515 bytes, which the
// trailer at 3504 with its 11 bytes just reaches.
std::string text_at(const JobStream& stream, std::size_t offset, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(stream.data()) + offset, length);
}

// The cases at 0.0009 and 0.0011 inch close in on the tolerance from both sides. The last one
// swaps the sides, since a label given upright is refused as well.
TEST(P21LabelSizeTest, OnlyFortyByFourteenMillimetresAtTwoHundredThreeDpi) {
  struct Case {
    float width, height;
    std::uint32_t dpi;
    bool accepted;
  };
  const Case cases[] = {
      {1.5748031f, 0.55118114f, 203, true},
      {1.5748031f + 0.0009f, 0.55118114f - 0.0009f, 203, true},
      {1.5748031f + 0.0011f, 0.55118114f, 203, false},
      {1.5748031f, 0.55118114f - 0.0011f, 203, false},
      {1.5748031f, 0.55118114f, 300, false},
      {1.5748031f, 0.55118114f, 202, false},
      {2.0f, 1.0f, 203, false},
      {0.55118114f, 1.5748031f, 203, false},
  };
  for (const Case& c : cases) {
    protocol::AppSettings settings = p21_settings();
    settings.paperWidthIn = c.width;
    settings.paperHeightIn = c.height;
    settings.dpi = c.dpi;
    const auto checked = check_label_size(settings);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.width << " x " << c.height << " @ " << c.dpi;
    if (!checked) {
      EXPECT_EQ(checked.error(), "NELKO P21 requires the 40x14mm label size at 203 DPI");
    }
  }
}

// Greys 127 and 128 sit on either side of the threshold, so moving it by one in either direction
// fails here.
TEST(P21RasterTest, FlatLabelsGiveFlatRasters) {
  struct Case {
    std::uint8_t grey;
    std::uint8_t byte;
  };
  for (const Case c : {Case{255, 0xFF}, Case{0, 0x00}, Case{128, 0xFF}, Case{127, 0x00}}) {
    const Raster raster = pack_raster(GrayImage::filled(kLabelWidth, kLabelHeight, c.grey));
    for (std::size_t i = 0; i < raster.size(); ++i) {
      ASSERT_EQ(raster[i], c.byte) << "grey " << int{c.grey} << " at byte " << i;
    }
  }
}

// One dark pixel on a light label must clear exactly one bit. The corners catch a mirrored or
// wrongly turned raster; column 1, row 87 is dot 95 - 87 = 8, the first dot of a line's second
// byte, and so catches a slip at the byte boundary.
TEST(P21RasterTest, ADarkPixelLandsWhereTheQuarterTurnPutsIt) {
  struct Case {
    const char* where;
    std::uint32_t x, y;
    std::size_t byte;
    std::uint8_t bit;
  };
  const Case cases[] = {
      {"top-left", 0, 0, 11, 0x01},
      {"bottom-left", 0, 95, 0, 0x80},
      {"top-right", 283, 0, 283 * 12 + 11, 0x01},
      {"bottom-right", 283, 95, 283 * 12 + 0, 0x80},
      {"column 10, row 40", 10, 40, 10 * 12 + 6, 0x01},
      {"column 1, row 87", 1, 87, 12 + 1, 0x80},
  };
  for (const Case& c : cases) {
    GrayImage image = GrayImage::filled(kLabelWidth, kLabelHeight, 200);
    image.pixels[std::size_t{c.y} * kLabelWidth + c.x] = 10;
    const Raster raster = pack_raster(image);
    for (std::size_t i = 0; i < raster.size(); ++i) {
      // Light dots are 1 bits, so the dark pixel's byte is 0xFF with that bit taken out, and the
      // other bytes must stay 0xFF.
      const std::uint8_t expected = i == c.byte ? static_cast<std::uint8_t>(0xFF ^ c.bit) : 0xFF;
      ASSERT_EQ(raster[i], expected) << c.where << ", byte " << i;
    }
  }
}

// A flat label has to stay flat through the resampling, edges included.
TEST(P21RasterTest, TheRenderedSizeIsResampledFirst) {
  for (const std::uint8_t grey : {std::uint8_t{255}, std::uint8_t{0}}) {
    const Raster raster = raster_from_label(GrayImage::filled(320, 112, grey));
    const std::uint8_t expected = grey == 255 ? 0xFF : 0x00;
    for (const std::uint8_t byte : raster) ASSERT_EQ(byte, expected);
  }
}

TEST(P21JobStreamTest, BytesSitAtTheirOffsets) {
  Raster raster;
  // Multiples of 13 modulo 256 repeat only after 256 bytes, so a raster copied a few bytes off its
  // place cannot match by chance.
  for (std::size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<std::uint8_t>(i * 13);
  const JobStream stream = build_job_stream(raster);
  ASSERT_EQ(stream.size(), 3515u);

  EXPECT_TRUE(std::equal(STATUS_QUERY.begin(), STATUS_QUERY.end(), stream.begin()));
  EXPECT_EQ(stream[0], 0x1B);
  EXPECT_EQ(stream[4], 0x0A);
  struct Field {
    std::size_t offset;
    std::string_view text;
  };
  const Field fields[] = {
      {5, "SIZE 14.0 mm,40.0 mm\r\n"},
      {27, "GAP 5.0 mm,0 mm\r\n"},
      {44, "DIRECTION 1,1\r\n"},
      {59, "DENSITY 15\r\n"},
      {71, "CLS\r\n"},
      {76, "BITMAP 0,0,12,284,1,"},
      {3504, "\r\nPRINT 1\r\n"},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(text_at(stream, f.offset, f.text.size()), f.text) << "offset " << f.offset;
  }
  EXPECT_TRUE(std::equal(raster.begin(), raster.end(), stream.begin() + 96));
}

// Bytes after the first must change nothing: 0x00 followed by 0x01 and 0x04 is still a success. A
// bare line ending counts as a status too and is reported as 13, in decimal.
TEST(P21StatusTest, OnlyTheFirstByteCounts) {
  struct Case {
    Bytes reply;
    const char* failure;  // null for success
  };
  const Case cases[] = {
      {{},
       "P21 did not acknowledge the command; check that the label roll is installed and the "
       "lid is fully closed"},
      {{0x00}, nullptr},
      {{0x00, 0x0D, 0x0A}, nullptr},
      {{0x00, 0x01, 0x04}, nullptr},
      {{0x01, 0x0D, 0x0A}, "P21 reports that its lid is open"},
      {{0x04}, "P21 reports that no label roll is loaded"},
      {{0x20, 0x00}, "P21 is busy; wait a moment and try again"},
      {{0x02}, "P21 returned unknown status 2"},
      {{0xFF, 0x00}, "P21 returned unknown status 255"},
      {{0x0D, 0x0A}, "P21 returned unknown status 13"},
  };
  for (const Case& c : cases) {
    const auto status = validate_status(c.reply);
    if (c.failure == nullptr) {
      EXPECT_TRUE(status.has_value()) << ::testing::PrintToString(c.reply);
    } else {
      ASSERT_FALSE(status.has_value()) << ::testing::PrintToString(c.reply);
      EXPECT_EQ(status.error(), c.failure);
    }
  }
}

TEST(P21DecodeTest, GivesBackTheThresholdedLabelAndSkipsLeadingQueries) {
  // The fixed seed gives the same pixels on each run, so a failure can be repeated.
  std::mt19937 random(7);
  GrayImage label = GrayImage::filled(kLabelWidth, kLabelHeight, 0);
  for (auto& p : label.pixels) p = static_cast<std::uint8_t>(random() & 0xFF);
  const JobStream stream = build_job_stream(pack_raster(label));

  // An extra query in front of the job's own one makes 3520 bytes, as in a recorded print; both
  // forms must decode to the same picture.
  Bytes conversation(STATUS_QUERY.begin(), STATUS_QUERY.end());
  conversation.insert(conversation.end(), stream.begin(), stream.end());
  for (const Bytes& input : {Bytes(stream.begin(), stream.end()), conversation}) {
    auto decoded = decode_job_stream(input);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    ASSERT_EQ(decoded->width, kLabelWidth);
    ASSERT_EQ(decoded->height, kLabelHeight);
    for (std::size_t i = 0; i < label.pixels.size(); ++i) {
      ASSERT_EQ(decoded->pixels[i], label.pixels[i] >= 128 ? 255 : 0) << "pixel " << i;
    }
  }
}

TEST(P21DecodeTest, RefusesWhatIsNotExactlyOneLabel) {
  const JobStream good = build_job_stream(Raster{});
  struct Case {
    const char* name;
    Bytes input;
  };
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes longer(good.begin(), good.end());
  // These 3516 bytes are over the job size and start with a query, so the decoder strips the job's
  // own query and then refuses the 3511 bytes left.
  longer.push_back(0x00);
  Bytes bad_size(good.begin(), good.end());
  bad_size[10] = '5';  // SIZE 15.0 mm
  Bytes bad_trailer(good.begin(), good.end());
  bad_trailer[3513] = '2';
  Bytes only_queries;
  // 800 queries are 4000 bytes, and dropping 97 of them leaves exactly 3515. The size check
  // therefore passes, and it is the header comparison that has to refuse this input.
  for (int i = 0; i < 800; ++i)
    only_queries.insert(only_queries.end(), STATUS_QUERY.begin(), STATUS_QUERY.end());
  const Case cases[] = {{"empty", {}},
                        {"one byte short", truncated},
                        {"one byte more", longer},
                        {"another label size", bad_size},
                        {"another copy count", bad_trailer},
                        {"status queries only", only_queries}};
  for (const Case& c : cases) {
    auto decoded = decode_job_stream(c.input);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_TRUE(decoded.error().starts_with("not a P21 label stream: ")) << decoded.error();
  }
}

// The path does not exist either, so reading the file first would give the load error instead of
// the size message.
TEST(P21EncodeFileTest, TheSizeIsCheckedBeforeTheFileIsRead) {
  protocol::AppSettings two_by_one = protocol::AppSettings::defaults();
  auto encoded = encode_label_file("/nonexistent/label.png", two_by_one);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error(), "NELKO P21 requires the 40x14mm label size at 203 DPI");
}

// The settings pass the size check here, so the error has to come from loading; its system text
// must arrive unchanged behind the prefix.
TEST(P21EncodeFileTest, AMissingFileGivesTheSystemText) {
  TempDir dir;
  auto encoded = encode_label_file(dir.path() / "label-gone.png", p21_settings());
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error(), "unable to load rendered label: " + platform::os_error_text(ENOENT));
}

TEST(P21EncodeFileTest, ARenderedSizeFileBecomesItsStream) {
  TempDir dir;
  // The left half dark, the right half light: the dark half is label columns 0..159 of 320,
  // which resampling maps to about columns 0..141 of 284.
  GrayImage rendered = GrayImage::filled(320, 112, 255);
  for (std::uint32_t y = 0; y < 112; ++y) {
    for (std::uint32_t x = 0; x < 160; ++x) rendered.pixels[std::size_t{y} * 320 + x] = 0;
  }
  const fs::path file = dir.path() / "label.png";
  ASSERT_TRUE(label::write_gray_png(file, rendered).has_value());

  auto encoded = encode_label_file(file, p21_settings());
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  // Built from the image in memory, so equality also shows that writing and loading the PNG
  // changed no grey that matters to the raster.
  const JobStream expected =
      build_job_stream(pack_raster(label::resize_lanczos3(rendered, kLabelWidth, kLabelHeight)));
  EXPECT_EQ(*encoded, expected);
  // The two bytes checked lie at the outer label columns, far from the dark-to-light edge near
  // column 142 where resampling mixes greys.
  EXPECT_EQ((*encoded)[96], 0x00) << "raster line 0 is the dark left edge";
  EXPECT_EQ((*encoded)[96 + 283 * 12], 0xFF) << "raster line 283 is the light right edge";
}

}  // namespace
}  // namespace pellora::p21
