/*
 * Builds PNG and JPEG fixtures in memory for tests and decodes PNGs back as a reference. Ordinary
 * images go through libpng and libjpeg, while images whose header claims more than their data
 * holds are put together or patched byte by byte. The row-based encoders pull pixels from a
 * RowSource one row at a time, and an interlaced PNG asks for each row several times, so a source
 * must give the same pixels for the same y. Generated content depends on coordinates and a fixed
 * hash alone, so fixtures repeat from run to run. A libpng failure becomes a std::runtime_error.
 */
#include "label/test_images.hpp"

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace pellora::label::testing {
namespace {

// Most significant byte first, the order PNG uses for lengths, sizes and checksums: 0x01020304 is
// appended as 01 02 03 04.
void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The length field counts the data alone, but the checksum covers type and data, so `start` is
// taken after the length is written. `type` must point to at least four characters; any beyond the
// fourth are ignored. Empty data gives a 12-byte chunk: four bytes each of length, type and
// checksum.
void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

// JPEG segments are big-endian as well: 300 is appended as 01 2c.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// libpng calls this for each piece of output it produces. The io pointer is the vector handed to
// png_set_write_fn, so that vector must live until the last write.
void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// The bytes are already in the vector, so there is nothing to flush. It still has to be passed:
// given a null flush function, libpng may fall back on its own, which treats the io pointer as a
// FILE.
void png_no_flush(png_structp) {}

// A small integer hash, for grain that is the same on every run.
std::uint32_t mix(std::uint32_t x) {
  // The shifts bring high bits down into the low ones, which matters because callers take
  // remainders and single bytes of the result. Each step can be undone, so different inputs give
  // different outputs, and 0 stays 0. The products wrap modulo 2^32, as unsigned arithmetic
  // allows.
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

}  // namespace

RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                std::uint8_t b, std::uint8_t a) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  // Widened before multiplying: 70000 x 70000 pixels would already wrap in 32 bits.
  image.pixels.reserve(std::size_t{width} * height * 4);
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
  // An upper bound for the encoded size, used to allocate once. The write call replaces `size`
  // with the real length, and the resize below cuts off the unused tail.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  Bytes out(size);
  // A row stride of 0 means tightly packed rows, so `pixels` must hold width * height * 4 bytes.
  if (png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr) == 0) {
    throw std::runtime_error(png.message);
  }
  out.resize(size);
  return out;
}

Bytes encode_rgb_jpeg(const RgbaImage& image) {
  // Passes all four channels on; JPEG has no alpha, so a transparent pixel keeps whatever colour
  // is stored under it. The image is held by reference, which is enough because the rows are read
  // before jpeg_from_rows returns.
  const auto copy_row = [&image](std::uint32_t y, std::uint8_t* rgba) {
    const std::size_t stride = std::size_t{image.width} * 4;
    std::copy_n(image.pixels.data() + y * stride, stride, rgba);
  };
  return jpeg_from_rows(image.width, image.height, copy_row, 95, false);
}

Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey, no interlace
  put_chunk(out, "IHDR", header);
  // One compressed row of zeros: the rest is missing, as in a truncated bomb.
  Bytes row(std::size_t{width} + 1, 0);
  // The row is a filter byte followed by one byte per grey pixel, hence width + 1. compressBound
  // gives the worst case, and compress2 then sets `packed_size` to the real length; without the
  // resize that follows, the IDAT chunk would carry stray bytes after the stream.
  uLongf packed_size = compressBound(static_cast<uLong>(row.size()));
  Bytes packed(packed_size);
  compress2(packed.data(), &packed_size, row.data(), static_cast<uLong>(row.size()), 9);
  packed.resize(packed_size);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", {});
  return out;
}

Bytes with_chunks(const Bytes& png, const std::vector<std::pair<std::string, Bytes>>& chunks) {
  // Comes to 33: signature 8, length 4, type 4, header data 13, checksum 4. The input must be at
  // least that long and have IHDR first, as the PNG format demands.
  constexpr std::size_t kAfterHeader = 8 + 4 + 4 + 13 + 4;  // signature, IHDR chunk
  Bytes out(png.begin(), png.begin() + kAfterHeader);
  // New chunks keep the order of the list, and put_chunk gives each its own length and checksum,
  // so the rest of the file needs no change.
  for (const auto& [type, data] : chunks) put_chunk(out, type.c_str(), data);
  out.insert(out.end(), png.begin() + kAfterHeader, png.end());
  return out;
}

// The keyword "abc" gives 61 62 63, then 00 00, then the zlib stream. The keyword is copied as it
// is, with no check of its length or characters.
Bytes compressed_chunk_data(const std::string& keyword, const std::string& content) {
  Bytes out(keyword.begin(), keyword.end());
  out.insert(out.end(), {0, 0});  // the keyword's end, compression method 0 (deflate)
  uLongf packed_size = compressBound(static_cast<uLong>(content.size()));
  Bytes packed(packed_size);
  compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(content.data()),
            static_cast<uLong>(content.size()), 9);
  // Only the first `packed_size` bytes are stream; the rest of `packed` is spare room from the
  // worst-case bound.
  out.insert(out.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed_size));
  return out;
}

// Encodes a real 8 x 8 black image and overwrites only the size fields in its frame header, so the
// tables and scan data still describe 64 pixels.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  Bytes jpeg = encode_rgb_jpeg(solid(8, 8, 0, 0, 0, 255));
  // Starts after the two-byte start-of-image marker; the bound keeps the furthest write, at i + 8,
  // inside the vector.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
      // After the marker come two length bytes and one precision byte, so the size starts at i +
      // 5, with height before width. A width of 40000 (0x9c40) puts 9c at i + 7 and 40 at i + 8.
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header in the encoded JPEG");
}

Bytes png_from_rows(std::uint32_t width, std::uint32_t height, const RowSource& row,
                    bool interlaced) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Created before the setjmp, like `out`, so an error jump does not pass over its construction
  // and both are destroyed when the exception leaves the function.
  std::vector<std::uint8_t> line(std::size_t{width} * 4);
  // libpng reports a fatal error by jumping back here with a non-zero value. The write struct is
  // released first, then the failure goes on as a C++ exception.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("the PNG fixture could not be written");
  }
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Interlaced output takes every full row once per pass and picks its pixels itself.
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    // Adam7 has seven passes, so 100 rows mean 700 calls of `row`. The same `line` buffer serves
    // them all, so a source must fill all width * 4 bytes or pixels of an earlier row show
    // through.
    for (std::uint32_t y = 0; y < height; ++y) {
      row(y, line.data());
      png_write_row(png, line.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes png_of_kind(std::uint32_t width, std::uint32_t height, const PngKind& kind) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("the PNG fixture could not be written");
  }
  png_set_write_fn(png, &out, png_append, png_no_flush);
  // PNG allows only certain pairs of depth and colour type. libpng refuses any other, such as a
  // 16-bit palette, through the error jump, and the caller gets the exception above.
  png_set_IHDR(png, info, width, height, kind.bit_depth, kind.colour_type,
               kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (kind.colour_type == PNG_COLOR_TYPE_PALETTE) {
    // One entry for each index the depth can express: 4 at two bits, 256 at eight. Whatever bits
    // the rows below contain, they name an existing entry.
    std::vector<png_color> palette(std::size_t{1} << kind.bit_depth);
    std::vector<png_byte> alphas(palette.size());
    for (std::uint32_t i = 0; i < palette.size(); ++i) {
      // One hash gives the whole entry: its low three bytes are the colour, its top byte the
      // alpha. As mix(0) is 0, entry 0 is black and, with transparency on, fully clear.
      const std::uint32_t h = mix(i);
      palette[i] = {static_cast<png_byte>(h), static_cast<png_byte>(h >> 8),
                    static_cast<png_byte>(h >> 16)};
      alphas[i] = static_cast<png_byte>(h >> 24);
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (kind.transparency) {
      png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
    }
  } else if (kind.transparency) {
    png_color_16 clear{};
    // Sample value 1 in every channel marks the transparent pixel, matching the value the row loop
    // below writes often.
    clear.gray = clear.red = clear.green = clear.blue = 1;
    png_set_tRNS(png, info, nullptr, 0, &clear);
  }
  // Palette, transparency and gamma must all be set before png_write_info, which writes these
  // chunks ahead of the image data.
  if (kind.gamma > 0) png_set_gAMA(png, info, kind.gamma);
  png_write_info(png, info);
  const int passes = kind.interlaced ? png_set_interlace_handling(png) : 1;
  // Samples narrower than a byte are packed and the row rounded up: ten pixels of 1-bit grey take
  // 2 bytes.
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<std::uint8_t> row(row_bytes);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      // Runs of equal bytes, with sample 1 (the transparent one) common among them.
      for (std::size_t i = 0; i < row_bytes; ++i) {
        // Dividing by 3 gives three neighbouring bytes the same hash. In 8-bit RGB such a group is
        // one pixel, so a group of ones is exactly the transparent colour. A fifth of the hashes
        // or so give 1, a third of the rest give 0, and the others use bits 8 to 15. Nothing
        // depends on the pass, so interlaced passes agree.
        const std::uint32_t h = mix(y * 7919u + static_cast<std::uint32_t>(i / 3));
        row[i] = static_cast<std::uint8_t>(h % 5 == 0 ? 1 : (h % 3 == 0 ? 0 : h >> 8));
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes jpeg_from_rows(std::uint32_t width, std::uint32_t height, const RowSource& row, int quality,
                     bool progressive) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  // The standard handler prints a message and ends the process on a fatal error, so no exception
  // comes from here.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the buffer and grows it as needed. `buffer` and `size` hold the final values
  // only after jpeg_finish_compress, and the memory is then the caller's to free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  // Must be set before jpeg_set_defaults, which picks the JPEG's own colour space from it. This
  // four-byte input format is a libjpeg-turbo extension; the fourth byte is ignored.
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);  // YCbCr, chroma halved both ways
  jpeg_set_quality(&info, quality, TRUE);
  info.optimize_coding = TRUE;  // as photo tools save, and a large flat image stays small
  // Builds its scan script from the components that jpeg_set_defaults has set up, so it has to
  // come after that call and before compression starts.
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> line(std::size_t{width} * 4);
  // jpeg_write_scanlines advances next_scanline, which therefore serves as both the loop counter
  // and the row number given to the source.
  while (info.next_scanline < info.image_height) {
    row(info.next_scanline, line.data());
    JSAMPROW rows[1] = {line.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Copied before the free; destroying the compressor leaves this buffer alone.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

RowSource logo_like(std::uint32_t width, std::uint32_t height) {
  return [width, height](std::uint32_t y, std::uint8_t* rgba) {
    // Samples at pixel centres in fractions of the side, so the same drawing appears at any size,
    // only finer or coarser.
    const double v = (y + 0.5) / height;
    for (std::uint32_t x = 0; x < width; ++x) {
      const double u = (x + 0.5) / width;
      std::uint8_t* p = rgba + std::size_t{x} * 4;
      const double dx = u - 0.5, dy = v - 0.5;
      const double r2 = dx * dx + dy * dy;
      // Each pixel starts transparent and the shapes are painted in order, later ones over
      // earlier: ring, bar, lines.
      p[0] = p[1] = p[2] = p[3] = 0;
      // These are squared distances, so the ring runs from about 0.35 to 0.45 of the side from the
      // centre.
      if (r2 < 0.2 && r2 > 0.12) p[0] = p[1] = p[2] = 20, p[3] = 255;
      if (u > 0.3 && u < 0.7 && v > 0.42 && v < 0.58) p[0] = 200, p[1] = 30, p[2] = 40, p[3] = 255;
      // Lines one hundredth of the side wide, the finest detail a small logo keeps.
      if (std::fmod(u * 10.0, 1.0) < 0.1 && v > 0.8) p[0] = p[1] = p[2] = 0, p[3] = 255;
    }
  };
}

RowSource photo_like(std::uint32_t width, std::uint32_t height) {
  return [width, height](std::uint32_t y, std::uint8_t* rgba) {
    const double v = static_cast<double>(y) / height;
    for (std::uint32_t x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      // Sky-to-ground shading with slow ripples.
      double r = 90 + 120 * v + 25 * std::sin(7 * u + 3 * v);
      double g = 140 + 60 * std::sin(5 * v - 2 * u);
      double b = 210 - 150 * v + 20 * std::cos(9 * u);
      // A dark disc and a light bar with sharp edges, like a product on a table.
      const double dx = u - 0.35, dy = v - 0.45;
      // Radius 0.2 of the side, squared. The distance is in fractions of width and height, so an
      // image that is not square shows an ellipse.
      if (dx * dx + dy * dy < 0.04) r = g = b = 30;
      if (u > 0.6 && u < 0.85 && v > 0.2 && v < 0.7) r = 245, g = 240, b = 225;
      // A remainder of 0 to 12 less 6 gives -6 to 6. The one value is added to all three channels,
      // so grain changes brightness and hardly the hue.
      const double grain = static_cast<double>(mix(y * 65599u + x) % 13) - 6;
      auto channel = [grain](double c) {
        return static_cast<std::uint8_t>(std::clamp(c + grain, 0.0, 255.0));
      };
      rgba[std::size_t{x} * 4] = channel(r);
      rgba[std::size_t{x} * 4 + 1] = channel(g);
      rgba[std::size_t{x} * 4 + 2] = channel(b);
      rgba[std::size_t{x} * 4 + 3] = 255;
    }
  };
}

Bytes progressive_jpeg_with_empty_scans(std::uint16_t width, std::uint16_t height,
                                        std::uint32_t empty_scans) {
  Bytes out = {0xff, 0xd8};
  // Quantisation table 0: all ones.
  out.insert(out.end(), {0xff, 0xdb, 0x00, 67, 0x00});
  // The segment length 67 counts itself (2), the table number (1) and these 64 entries.
  out.insert(out.end(), 64, 1);
  // Progressive frame, one component, no subsampling.
  out.insert(out.end(), {0xff, 0xc2, 0x00, 11, 8});
  // Height comes before width in a frame header, the reverse of this function's parameters.
  put_u16(out, height);
  put_u16(out, width);
  out.insert(out.end(), {1, 1, 0x11, 0});
  // One code each: DC difference 0, and the longest end-of-band run.
  out.insert(out.end(), {0xff, 0xc4, 0x00, 20, 0x00, 1});
  // Completes the 16 counts of codes per length. The first count, 1, means a single one-bit code,
  // which is the bit 0, so zero bits decode to the one symbol that follows.
  out.insert(out.end(), 15, 0);
  out.push_back(0x00);
  out.insert(out.end(), {0xff, 0xc4, 0x00, 20, 0x10, 1});
  out.insert(out.end(), 15, 0);
  // Run 14 with size 0: an end-of-band run of 2^14 blocks plus 14 extra bits. With those bits zero
  // it covers 16384 blocks, exactly a 1024 x 1024 image; a larger one reads the code again.
  out.push_back(0xe0);
  // The scans carry no entropy-coded bytes: the decoder reads zero bits up to the next
  // marker, which codes exactly the empty image, so every scan is only its header.
  out.insert(out.end(), {0xff, 0xda, 0x00, 8, 1, 1, 0x00, 0, 0, 0x00});
  // Each scan names coefficients 1 to 63 and takes 10 bytes, so 1000 scans add 10,000 bytes. With
  // none, only the DC scan remains.
  for (std::uint32_t i = 0; i < empty_scans; ++i) {
    out.insert(out.end(), {0xff, 0xda, 0x00, 8, 1, 1, 0x00, 1, 63, 0x00});
  }
  out.insert(out.end(), {0xff, 0xd9});
  return out;
}

std::string base64(const Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than with a subtraction, which would wrap for inputs under two
  // bytes. Three bytes become four characters of six bits each: 4d 61 6e gives "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left fills two characters and two pads (4d gives "TQ=="); two bytes fill three and
  // one pad (4d 61 gives "TWE="). With nothing left, or empty input, no padding is added.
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

RgbaImage png_whole_image(const Bytes& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    throw std::runtime_error(png.message);
  }
  // Set between the two calls: begin_read fills in the file's own format, and replacing it asks
  // finish_read to convert. PNG_IMAGE_SIZE depends on it too, so the buffer is sized afterwards.
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image;
  image.width = png.width;
  image.height = png.height;
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) == 0) {
    throw std::runtime_error(png.message);
  }
  return image;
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
  // 33 bytes are the signature and the whole header chunk, so the fixed offsets read below exist.
  if (bytes.size() < 33) throw std::runtime_error("too short for a PNG: " + path);
  // The header chunk sits at a fixed place: depth at byte 24, colour type at byte 25.
  PngFile file;
  // Taken from the raw bytes because the libpng read further down converts its output and would
  // hide how the file stores its samples.
  file.bit_depth = bytes[24];
  file.colour_type = bytes[25];
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
  };
  // libpng passes over an ancillary chunk with a bad checksum with no more than a warning.
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t length = be32(at);
    // The 12 are the length, type and checksum fields around the data. Checked before the data is
    // touched, so the checksum and the pHYs fields are read within the vector.
    if (at + 12 + length > bytes.size()) throw std::runtime_error("chunk runs past the end");
    // Starts at the type, four bytes after the length field, and so covers length + 4 bytes.
    const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), bytes.data() + at + 4, length + 4);
    if (crc != be32(at + 8 + length)) throw std::runtime_error("bad chunk checksum: " + path);
    // pHYs holds two 32-bit densities and a unit byte, 9 bytes in all; one of another length is
    // passed over and leaves `resolution` empty.
    if (std::string(bytes.begin() + at + 4, bytes.begin() + at + 8) == "pHYs" && length == 9 &&
        at + 21 <= bytes.size()) {
      file.resolution = PngFile::Resolution{be32(at + 8), be32(at + 12), bytes[at + 16]};
    }
    // From one chunk to the next: the header at 8 with length 13 leads to 33.
    at += std::size_t{length} + 12;
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    throw std::runtime_error(png.message);
  }
  // Asks for 8-bit grey whatever the file holds. A colour or 16-bit file is converted, not
  // refused, so a caller has to look at `bit_depth` and `colour_type` to know the pixels are as
  // stored.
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
