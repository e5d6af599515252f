/*
 * Makes image files in memory and reads PNG files back for checking. Pixels become PNG or JPEG
 * bytes through libpng and libjpeg; two further builders produce files whose headers claim a size
 * that their data does not hold, one assembled chunk by chunk and one by patching a real JPEG. The
 * resulting bytes can be wrapped as a base64 data URL. The functions share no state, and failures
 * they detect themselves are thrown as std::runtime_error.
 */
#include "label/test_images.hpp"

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace pellora::label::testing {
namespace {

// Most significant byte first, the order PNG uses for its integers: 300 is appended as 00 00 01
// 2c.
void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The length field counts the data alone, while the checksum covers type and data, so start is
// taken after the length is written. Empty data gives a valid chunk of 12 bytes. The type must
// supply four characters.
void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                std::uint8_t b, std::uint8_t a) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.reserve(std::size_t{width} * height * 4);
  // The count is widened before multiplying, so large sides do not wrap in 32 bits. A zero side
  // gives an image without pixels.
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    image.pixels.insert(image.pixels.end(), {r, g, b, a});
  }
  return image;
}

Bytes encode_rgba_png(const RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // An upper bound for the encoded size, so the buffer is large enough for the write below. That
  // call replaces size with the length really used, and the resize then cuts off the unused tail.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  Bytes out(size);
  if (png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr) == 0) {
    throw std::runtime_error(png.message);
  }
  out.resize(size);
  return out;
}

// The fourth byte of each pixel is skipped, so transparency is lost and the bare colour is
// encoded. The standard error handler ends the process on a fatal libjpeg error, so such an error,
// for instance from an image with a zero side, does not reach the caller as an exception.
Bytes encode_rgb_jpeg(const RgbaImage& image) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg's row pointers are not const, though compression only reads the samples.
    auto* row = const_cast<JSAMPLE*>(image.pixels.data() +
                                     std::size_t{info.next_scanline} * image.width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // The buffer and its size are final only after jpeg_finish_compress. The memory destination
  // allocates with malloc and jpeg_destroy_compress does not release it, so the bytes are copied
  // and then freed here.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Every chunk is well formed and carries a correct checksum, so a reader meets no damage in the
// header and has to judge the claimed size itself.
Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey, no interlace
  put_chunk(out, "IHDR", header);
  // One compressed row of zeros: the rest is missing, as in a truncated bomb.
  Bytes row(std::size_t{width} + 1, 0);
  // Goes in as the capacity of packed and comes back as the compressed length. The row is one byte
  // longer than width because each PNG row starts with a filter byte, here 0 for no filter.
  uLongf packed_size = compressBound(static_cast<uLong>(row.size()));
  Bytes packed(packed_size);
  compress2(packed.data(), &packed_size, row.data(), static_cast<uLong>(row.size()), 9);
  packed.resize(packed_size);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", {});
  return out;
}

Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  Bytes jpeg = encode_rgb_jpeg(solid(8, 8, 0, 0, 0, 255));
  // Starts past the two-byte start marker and looks for a baseline (c0) or progressive (c2) frame
  // header. After the marker come two length bytes and one precision byte, so height sits at
  // offset 5 and width at 7, both high byte first. Only these four bytes change; the coded data
  // remains that of the 8 x 8 image. The bound keeps offset 8 inside the file.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header in the encoded JPEG");
}

std::string base64(const Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes become four 6-bit indices: 4d 61 6e gives 19, 22, 5, 46, which is "TWFu".
  // Comparing i + 2 with the size avoids the unsigned wrap that size - 2 would have on short
  // input.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may remain, filled up with zero bits and padded to four characters: 4d alone
  // gives "TQ==", 4d 61 gives "TWE=". With none left, nothing is added.
  if (bytes.size() - i == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string data_url(const std::string& media_type, const Bytes& bytes) {
  return "data:" + media_type + ";base64," + base64(bytes);
}

PngFile read_png_file(const std::string& path) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) throw std::runtime_error("cannot open " + path);
  Bytes bytes;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, fp)) > 0;) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  std::fclose(fp);
  // 33 bytes are the 8-byte signature plus the whole header chunk: 4 for length, 4 for type, 13 of
  // data and 4 of checksum.
  if (bytes.size() < 33) throw std::runtime_error("too short for a PNG: " + path);
  // The header chunk sits at a fixed place: depth at byte 24, colour type at byte 25.
  PngFile file;
  file.bit_depth = bytes[24];
  file.colour_type = bytes[25];
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
  };
  // libpng passes over an ancillary chunk with a bad checksum with no more than a warning.
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t length = be32(at);
    // Checked before the checksum is computed, so neither the chunk's data nor its stored checksum
    // is read beyond the buffer.
    if (at + 12 + length > bytes.size()) throw std::runtime_error("chunk runs past the end");
    const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), bytes.data() + at + 4, length + 4);
    if (crc != be32(at + 8 + length)) throw std::runtime_error("bad chunk checksum: " + path);
    if (std::string(bytes.begin() + at + 4, bytes.begin() + at + 8) == "pHYs" && length == 9 &&
        at + 21 <= bytes.size()) {
      // The nine data bytes are two 32-bit densities and a unit byte. If the chunk occurs twice,
      // the later one wins.
      file.resolution = PngFile::Resolution{be32(at + 8), be32(at + 12), bytes[at + 16]};
    }
    // The 12 are the length, type and checksum fields around the data.
    at += std::size_t{length} + 12;
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    throw std::runtime_error(png.message);
  }
  // Must be set before the buffer is sized, as PNG_IMAGE_SIZE depends on it. The pixels come out
  // as 8-bit grey whatever the file stores; bit_depth and colour_type keep the stored form.
  png.format = PNG_FORMAT_GRAY;
  file.width = png.width;
  file.height = png.height;
  file.pixels.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, file.pixels.data(), 0, nullptr) == 0) {
    throw std::runtime_error(png.message);
  }
  return file;
}

}  // namespace pellora::label::testing
