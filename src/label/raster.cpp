#include "label/raster.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "platform/unique_fd.hpp"

namespace pellora::label {
namespace {

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  if (bytes.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (bytes[i] != prefix[i]) return false;
  }
  return true;
}

// libjpeg reports fatal errors through a callback that must not return; it jumps back to the
// decoding routine instead. Everything the decoder touches after the jump lives in this
// object, reached through a pointer, so no local of the jumping frame is left indeterminate.
struct JpegJob {
  jpeg_error_mgr manager;  // first member: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  jpeg_decompress_struct info;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  RgbaImage* out = nullptr;
  bool oversized = false;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* job = reinterpret_cast<JpegJob*>(info->err);
  (*info->err->format_message)(info, job->message);
  std::longjmp(job->jump, 1);
}

// Corrupt-data warnings would go to stderr; the decoder carries on and the result shows.
void jpeg_quiet(j_common_ptr) {}

void cmyk_to_rgba(std::uint8_t* row, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint8_t* p = row + std::size_t{x} * 4;
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Adobe writes the inks inverted: each stored value is already 255 minus the ink.
    p[0] = static_cast<std::uint8_t>(c * k / 255);
    p[1] = static_cast<std::uint8_t>(m * k / 255);
    p[2] = static_cast<std::uint8_t>(y * k / 255);
    p[3] = 255;
  }
}

// Returns false with job->message filled on failure. Holds no locals across the jump.
bool run_jpeg(JpegJob* job) {
  job->info.err = jpeg_std_error(&job->manager);
  job->manager.error_exit = jpeg_fail;
  job->manager.output_message = jpeg_quiet;
  if (setjmp(job->jump) != 0) {
    jpeg_destroy_decompress(&job->info);
    return false;
  }
  jpeg_create_decompress(&job->info);
  jpeg_mem_src(&job->info, job->data, static_cast<unsigned long>(job->size));
  jpeg_read_header(&job->info, TRUE);
  if (job->info.image_width > kMaxImageSide || job->info.image_height > kMaxImageSide) {
    job->oversized = true;
    jpeg_destroy_decompress(&job->info);
    return false;
  }
  const bool cmyk =
      job->info.jpeg_color_space == JCS_CMYK || job->info.jpeg_color_space == JCS_YCCK;
  job->info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&job->info);
  job->out->width = job->info.output_width;
  job->out->height = job->info.output_height;
  job->out->pixels.resize(std::size_t{job->out->width} * job->out->height * 4);
  while (job->info.output_scanline < job->info.output_height) {
    JSAMPROW row =
        job->out->pixels.data() + std::size_t{job->info.output_scanline} * job->out->width * 4;
    jpeg_read_scanlines(&job->info, &row, 1);
    if (cmyk) cmyk_to_rgba(row, job->out->width, job->info.saw_Adobe_marker != 0);
  }
  jpeg_finish_decompress(&job->info);
  jpeg_destroy_decompress(&job->info);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, int> read_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  // Sized once from the file: growing the buffer chunk by chunk through fresh pages costs
  // more than drawing a whole label.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)));
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() + 65536);  // grew since the stat
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::string oversized_image_text(std::uint64_t width, std::uint64_t height) {
  return fmt::format("image of {} x {} pixels is too large (at most {} pixels per side)", width,
                     height, kMaxImageSide);
}

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(why);
  }
  if (image.width > kMaxImageSide || image.height > kMaxImageSide) {
    png_image_free(&image);
    return std::unexpected(oversized_image_text(image.width, image.height));
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(why);
  }
  return out;
}

std::expected<RgbaImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes) {
  RgbaImage out;
  auto job = std::make_unique<JpegJob>();
  job->data = bytes.data();
  job->size = bytes.size();
  job->out = &out;
  if (!run_jpeg(job.get())) {
    if (job->oversized) {
      return std::unexpected(oversized_image_text(job->info.image_width, job->info.image_height));
    }
    return std::unexpected(std::string(job->message));
  }
  return out;
}

std::expected<RgbaImage, std::string> decode_raster(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kJpegStart[] = {0xff, 0xd8, 0xff};
  if (starts_with(bytes, kPngSignature)) return decode_png(bytes);
  if (starts_with(bytes, kJpegStart)) return decode_jpeg(bytes);
  return std::unexpected(std::string("the data is not a PNG or JPEG image"));
}

GrayImage flatten_logo_on_white(const RgbaImage& image) {
  GrayImage out;
  out.width = image.width;
  out.height = image.height;
  const std::size_t count = std::size_t{image.width} * image.height;
  out.pixels.resize(count);
  const std::uint8_t* p = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    const std::uint32_t luminance = (54u * p[0] + 183u * p[1] + 19u * p[2]) / 256u;
    const std::uint32_t alpha = p[3];
    out.pixels[i] = static_cast<std::uint8_t>((luminance * alpha + (255u - alpha) * 255u) / 255u);
  }
  return out;
}

}  // namespace pellora::label
