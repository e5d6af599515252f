#include "label/raster.hpp"

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace pellora::label {
namespace {

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr const char* kOutOfMemory = "not enough memory to decode the image";

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  if (bytes.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (bytes[i] != prefix[i]) return false;
  }
  return true;
}

// Gathers rows of grey into blocks of factor x factor pixels and gives their averages. Rows
// may come in any order and with gaps between their pixels (an interlaced PNG sends every
// eighth pixel of every eighth row first), so sums are kept for the whole reduced image:
// 16 bits are enough up to 16 x 16 blocks of 255.
class BlockAverage {
 public:
  BlockAverage(std::uint32_t width, std::uint32_t height, std::uint32_t factor)
      : width_(width), height_(height), factor_(factor) {
    out_.width = (width + factor - 1) / factor;
    out_.height = (height + factor - 1) / factor;
    const std::size_t count = std::size_t{out_.width} * out_.height;
    if (factor == 1) {
      out_.pixels.resize(count);
    } else if (factor <= 16) {
      narrow_.resize(count);
    } else {
      wide_.resize(count);
    }
    block_of_x_.resize(width);
    for (std::uint32_t x = 0; x < width; ++x) block_of_x_[x] = x / factor;
  }

  // `count` pixels of row y, the first at column first_x and each next one step_x further.
  void add_row(std::uint32_t y, std::uint32_t first_x, std::uint32_t step_x,
               const std::uint8_t* grey, std::uint32_t count) {
    if (factor_ == 1) {
      std::uint8_t* row = out_.pixels.data() + std::size_t{y} * width_;
      for (std::uint32_t i = 0; i < count; ++i) row[first_x + i * step_x] = grey[i];
    } else if (!narrow_.empty()) {
      add(narrow_, y, first_x, step_x, grey, count);
    } else {
      add(wide_, y, first_x, step_x, grey, count);
    }
  }

  GrayImage finish() && {
    if (factor_ == 1) return std::move(out_);
    out_.pixels.resize(std::size_t{out_.width} * out_.height);
    for (std::uint32_t by = 0; by < out_.height; ++by) {
      const std::uint32_t rows = std::min(height_, (by + 1) * factor_) - by * factor_;
      for (std::uint32_t bx = 0; bx < out_.width; ++bx) {
        const std::uint32_t columns = std::min(width_, (bx + 1) * factor_) - bx * factor_;
        const std::uint32_t n = rows * columns;
        const std::size_t i = std::size_t{by} * out_.width + bx;
        const std::uint32_t sum = narrow_.empty() ? wide_[i] : narrow_[i];
        out_.pixels[i] = static_cast<std::uint8_t>((sum + n / 2) / n);
      }
    }
    return std::move(out_);
  }

 private:
  template <typename Sum>
  void add(std::vector<Sum>& sums, std::uint32_t y, std::uint32_t first_x, std::uint32_t step_x,
           const std::uint8_t* grey, std::uint32_t count) {
    Sum* row = sums.data() + std::size_t{y / factor_} * out_.width;
    if (step_x == 1 && first_x == 0) {
      // A whole row, as most images send them: each block's pixels lie side by side.
      for (std::uint32_t x = 0; x < count; x += factor_) {
        const std::uint32_t end = std::min(count, x + factor_);
        std::uint32_t sum = 0;
        for (std::uint32_t i = x; i < end; ++i) sum += grey[i];
        row[x / factor_] += static_cast<Sum>(sum);
      }
      return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      row[block_of_x_[first_x + i * step_x]] += grey[i];
    }
  }

  std::uint32_t width_, height_, factor_;
  GrayImage out_;
  std::vector<std::uint16_t> narrow_;
  std::vector<std::uint32_t> wide_;
  std::vector<std::uint32_t> block_of_x_;
};

PixelSize drawn_size(const DrawnSize& drawn, PixelSize own) { return drawn ? drawn(own) : own; }

void flatten_row(const std::uint8_t* rgba, std::uint32_t count, std::uint8_t* grey) {
  for (std::uint32_t i = 0; i < count; ++i, rgba += 4) {
    // Most logo pixels are wholly opaque or wholly clear: the same result without the blend.
    const std::uint32_t a = rgba[3];
    if (a == 255) {
      grey[i] = static_cast<std::uint8_t>((54u * rgba[0] + 183u * rgba[1] + 19u * rgba[2]) / 256u);
    } else if (a == 0) {
      grey[i] = 255;
    } else {
      grey[i] = flatten_pixel(rgba[0], rgba[1], rgba[2], a);
    }
  }
}

// ---- PNG ----

// libpng reports fatal errors through a callback that must not return; it jumps back to the
// decoding routine instead. Everything the decoder touches after the jump lives in this
// object, reached through a pointer, so no local of the jumping frame is left indeterminate.
struct PngJob {
  std::jmp_buf jump;
  char message[256] = {};
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const std::uint8_t> data;
  std::size_t offset = 0;
  const DrawnSize* drawn = nullptr;
  DecodedGray* out = nullptr;
  bool oversized = false;
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> grey;
  std::optional<BlockAverage> blocks;

  ~PngJob() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", message);
  std::longjmp(job->jump, 1);
}

// Warnings (an odd ancillary chunk, a wrong checksum on one) would go to stderr; the image
// still decodes.
void png_quiet(png_structp, png_const_charp) {}

// libpng allocates a chunk's claimed length before reading it, and this build of it sets no
// limit: a 200-byte file whose text chunk claimed 1.6 GB got 1.6 GB. Nothing a logo needs from
// libpng comes near this (image rows are a few tens of KiB); a refused allocation costs only
// the ancillary chunk asking for it, or ends the decoding with libpng's error.
constexpr png_alloc_size_t kMaxPngAllocationBytes = 16u << 20;

png_voidp png_bounded_malloc(png_structp, png_alloc_size_t size) {
  return size <= kMaxPngAllocationBytes ? std::malloc(size) : nullptr;
}

void png_plain_free(png_structp, png_voidp memory) { std::free(memory); }

// Every ancillary chunk that the grey picture does not depend on (all but tRNS, gAMA and sRGB).
// libpng would otherwise read each one whole, inflate the compressed ones (text, the ICC
// profile) up to 8 MB apiece and keep them all until the end: a 470 KB logo of 61 zTXt chunks
// cost seconds and nearly 500 MB on every print. Passed over unread, they cost nothing.
constexpr png_byte kUnusedChunks[] =
    "bKGD\0cHRM\0eXIf\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0tEXt\0tIME\0zTXt";
constexpr int kUnusedChunkCount = static_cast<int>(sizeof kUnusedChunks / 5);

void png_read_memory(png_structp png, png_bytep to, png_size_t size) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (size > job->data.size() - job->offset) png_error(png, "read beyond end of data");
  std::memcpy(to, job->data.data() + job->offset, size);
  job->offset += size;
}

// The colour handling is that of libpng's own whole-image reader asked for 8-bit RGBA, so an
// image decodes to the same bytes as it always did: 16-bit samples without a stated gamma
// count as linear light, everything else as sRGB, and the output is sRGB.
void png_set_rgba_transforms(png_structp png, png_infop info) {
  const int colour_type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool alpha =
      (colour_type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);
  if ((colour_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, depth == 16 ? PNG_GAMMA_LINEAR : PNG_DEFAULT_sRGB);
  if (depth == 16) png_set_scale_16(png);
  if (!alpha) png_set_add_alpha(png, 255, PNG_FILLER_AFTER);
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
}

// Returns false with job->message filled (or job->oversized set) on failure.
bool run_png(PngJob* job) {
  job->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, job, png_fail, png_quiet, nullptr,
                                      png_bounded_malloc, png_plain_free);
  if (job->png == nullptr) {
    std::snprintf(job->message, sizeof job->message, "the PNG decoder could not start");
    return false;
  }
  job->info = png_create_info_struct(job->png);
  if (job->info == nullptr) {
    std::snprintf(job->message, sizeof job->message, "the PNG decoder could not start");
    return false;
  }
  if (setjmp(job->jump) != 0) return false;
  png_set_read_fn(job->png, job, png_read_memory);
  png_set_benign_errors(job->png, 1);
  png_set_keep_unknown_chunks(job->png, PNG_HANDLE_CHUNK_NEVER, kUnusedChunks, kUnusedChunkCount);
  png_read_info(job->png, job->info);
  const std::uint32_t width = png_get_image_width(job->png, job->info);
  const std::uint32_t height = png_get_image_height(job->png, job->info);
  job->out->width = width;
  job->out->height = height;
  if (width > kMaxImageSide || height > kMaxImageSide) {
    job->oversized = true;
    return false;
  }
  png_set_rgba_transforms(job->png, job->info);
  // No interlace handling: the rows of each pass come as they are stored, and their pixels go
  // straight to their places, so an interlaced image needs no whole-image buffer either.
  png_read_update_info(job->png, job->info);
  const bool interlaced = png_get_interlace_type(job->png, job->info) == PNG_INTERLACE_ADAM7;

  const std::uint32_t factor =
      reduction_factor({width, height}, drawn_size(*job->drawn, {width, height}));
  job->row.resize(png_get_rowbytes(job->png, job->info));
  job->grey.resize(width);
  job->blocks.emplace(width, height, factor);
  job->out->scale = 1.0 / factor;

  const int passes = interlaced ? PNG_INTERLACE_ADAM7_PASSES : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const std::uint32_t columns = interlaced ? PNG_PASS_COLS(width, pass) : width;
    const std::uint32_t rows = interlaced ? PNG_PASS_ROWS(height, pass) : height;
    if (columns == 0 || rows == 0) continue;  // libpng skips a pass with no pixels
    const std::uint32_t first_x = interlaced ? PNG_PASS_START_COL(pass) : 0;
    const std::uint32_t step_x = interlaced ? PNG_PASS_COL_OFFSET(pass) : 1;
    for (std::uint32_t j = 0; j < rows; ++j) {
      png_read_row(job->png, job->row.data(), nullptr);
      flatten_row(job->row.data(), columns, job->grey.data());
      const std::uint32_t y = interlaced ? PNG_ROW_FROM_PASS_ROW(j, pass) : j;
      job->blocks->add_row(y, first_x, step_x, job->grey.data(), columns);
    }
  }
  job->out->image = std::move(*job->blocks).finish();
  return true;
}

std::expected<DecodedGray, std::string> run_png_job(std::span<const std::uint8_t> bytes,
                                                    const DrawnSize& drawn) {
  DecodedGray out;
  auto job = std::make_unique<PngJob>();
  job->data = bytes;
  job->drawn = &drawn;
  job->out = &out;
  if (!run_png(job.get())) {
    if (job->oversized) return std::unexpected(oversized_image_text(out.width, out.height));
    return std::unexpected(std::string(job->message));
  }
  return out;
}

// ---- JPEG ----

enum class JpegRefusal { None, Oversized, TooManyScans, ScanBufferTooLarge };

// As for PNG: everything the decoder touches after a jump lives here.
struct JpegJob {
  jpeg_error_mgr manager;  // first member: libjpeg hands back a pointer to it
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  jpeg_decompress_struct info;
  bool created = false;
  std::span<const std::uint8_t> data;
  const DrawnSize* drawn = nullptr;
  DecodedGray* out = nullptr;
  JpegRefusal refusal = JpegRefusal::None;
  std::uint64_t scan_buffer_bytes = 0;
  std::vector<std::uint8_t> row;

  ~JpegJob() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* job = reinterpret_cast<JpegJob*>(info->err);
  (*info->err->format_message)(info, job->message);
  std::longjmp(job->jump, 1);
}

// Corrupt-data warnings would go to stderr; the decoder carries on and the result shows.
void jpeg_quiet(j_common_ptr) {}

// Called as the decoder works through the file, at least once per row of blocks of each scan.
void jpeg_watch_scans(j_common_ptr common) {
  auto* job = static_cast<JpegJob*>(common->client_data);
  if (job->info.input_scan_number > static_cast<int>(kMaxJpegScans)) {
    job->refusal = JpegRefusal::TooManyScans;
    std::longjmp(job->jump, 1);
  }
}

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

// The whole-image coefficient buffer a file in several scans needs, as the decoder sizes it.
std::uint64_t scan_buffer_bytes(const jpeg_decompress_struct& info) {
  std::uint64_t total = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& comp = info.comp_info[c];
    const auto round_up = [](std::uint64_t n, std::uint64_t m) { return (n + m - 1) / m * m; };
    total += round_up(comp.width_in_blocks, static_cast<std::uint64_t>(comp.h_samp_factor)) *
             round_up(comp.height_in_blocks, static_cast<std::uint64_t>(comp.v_samp_factor)) *
             sizeof(JBLOCK);
  }
  return total;
}

// The eighths of full size the decoder produces (it can scale by n/8 while still in the
// frequency domain, skipping most of the work): the fewest that keep enough detail.
int jpeg_eighths(PixelSize own, PixelSize drawn) {
  if (drawn.width == 0 || drawn.height == 0) return 8;
  const double needed =
      kSamplesPerDrawnPixel * std::max(static_cast<double>(drawn.width) / own.width,
                                       static_cast<double>(drawn.height) / own.height);
  return static_cast<int>(std::clamp(std::ceil(needed * 8.0), 1.0, 8.0));
}

// Returns false with job->message filled (or job->refusal set) on failure. Holds no locals
// across the jump.
bool run_jpeg(JpegJob* job) {
  job->info.err = jpeg_std_error(&job->manager);
  job->manager.error_exit = jpeg_fail;
  job->manager.output_message = jpeg_quiet;
  if (setjmp(job->jump) != 0) return false;
  jpeg_create_decompress(&job->info);
  job->created = true;
  job->info.client_data = job;
  job->progress.progress_monitor = jpeg_watch_scans;
  job->info.progress = &job->progress;
  // A backstop under the check below: the decoder fails rather than buffer more than this.
  job->info.mem->max_memory_to_use = static_cast<long>(kMaxJpegScanBufferBytes + (8 << 20));
  jpeg_mem_src(&job->info, job->data.data(), static_cast<unsigned long>(job->data.size()));
  jpeg_read_header(&job->info, TRUE);
  job->out->width = job->info.image_width;
  job->out->height = job->info.image_height;
  if (job->info.image_width > kMaxImageSide || job->info.image_height > kMaxImageSide) {
    job->refusal = JpegRefusal::Oversized;
    return false;
  }
  if (job->info.progressive_mode || job->info.comps_in_scan < job->info.num_components) {
    job->scan_buffer_bytes = scan_buffer_bytes(job->info);
    if (job->scan_buffer_bytes > kMaxJpegScanBufferBytes) {
      job->refusal = JpegRefusal::ScanBufferTooLarge;
      return false;
    }
  }
  const bool cmyk =
      job->info.jpeg_color_space == JCS_CMYK || job->info.jpeg_color_space == JCS_YCCK;
  job->info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  const PixelSize own{job->info.image_width, job->info.image_height};
  const int eighths = jpeg_eighths(own, drawn_size(*job->drawn, own));
  job->info.scale_num = static_cast<unsigned>(eighths);
  job->info.scale_denom = 8;
  jpeg_start_decompress(&job->info);
  job->out->scale = eighths / 8.0;
  GrayImage& grey = job->out->image;
  grey.width = job->info.output_width;
  grey.height = job->info.output_height;
  grey.pixels.resize(std::size_t{grey.width} * grey.height);
  job->row.resize(std::size_t{grey.width} * 4);
  while (job->info.output_scanline < job->info.output_height) {
    std::uint8_t* out = grey.pixels.data() + std::size_t{job->info.output_scanline} * grey.width;
    JSAMPROW row = job->row.data();
    jpeg_read_scanlines(&job->info, &row, 1);
    if (cmyk) cmyk_to_rgba(row, grey.width, job->info.saw_Adobe_marker != 0);
    flatten_row(row, grey.width, out);
  }
  jpeg_finish_decompress(&job->info);
  return true;
}

std::expected<DecodedGray, std::string> run_jpeg_job(std::span<const std::uint8_t> bytes,
                                                     const DrawnSize& drawn) {
  DecodedGray out;
  auto job = std::make_unique<JpegJob>();
  job->data = bytes;
  job->drawn = &drawn;
  job->out = &out;
  if (run_jpeg(job.get())) return out;
  switch (job->refusal) {
    case JpegRefusal::Oversized:
      return std::unexpected(oversized_image_text(out.width, out.height));
    case JpegRefusal::TooManyScans:
      return std::unexpected(fmt::format("image has more than {} scans", kMaxJpegScans));
    case JpegRefusal::ScanBufferTooLarge:
      return std::unexpected(fmt::format(
          "image of {} x {} pixels coded in several scans needs {} MiB to decode (at most {} MiB)",
          out.width, out.height, (job->scan_buffer_bytes + (1 << 20) - 1) >> 20,
          kMaxJpegScanBufferBytes >> 20));
    case JpegRefusal::None:
      break;
  }
  return std::unexpected(std::string(job->message));
}

}  // namespace

std::string oversized_image_text(std::uint64_t width, std::uint64_t height) {
  return fmt::format("image of {} x {} pixels is too large (at most {} pixels per side)", width,
                     height, kMaxImageSide);
}

std::uint32_t reduction_factor(PixelSize own, PixelSize drawn) {
  if (drawn.width == 0 || drawn.height == 0) return 1;
  const double by_width = own.width / (kSamplesPerDrawnPixel * drawn.width);
  const double by_height = own.height / (kSamplesPerDrawnPixel * drawn.height);
  return static_cast<std::uint32_t>(std::max(1.0, std::floor(std::min(by_width, by_height))));
}

std::expected<DecodedGray, std::string> decode_png_gray(std::span<const std::uint8_t> bytes,
                                                        const DrawnSize& drawn) {
  try {
    return run_png_job(bytes, drawn);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kOutOfMemory));
  }
}

std::expected<DecodedGray, std::string> decode_jpeg_gray(std::span<const std::uint8_t> bytes,
                                                         const DrawnSize& drawn) {
  try {
    return run_jpeg_job(bytes, drawn);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kOutOfMemory));
  }
}

std::expected<DecodedGray, std::string> decode_gray(std::span<const std::uint8_t> bytes,
                                                    const DrawnSize& drawn) {
  static constexpr std::uint8_t kJpegStart[] = {0xff, 0xd8, 0xff};
  if (starts_with(bytes, kPngSignature)) return decode_png_gray(bytes, drawn);
  if (starts_with(bytes, kJpegStart)) return decode_jpeg_gray(bytes, drawn);
  return std::unexpected(std::string("the data is not a PNG or JPEG image"));
}

GrayImage flatten_logo_on_white(const RgbaImage& image) {
  GrayImage out;
  out.width = image.width;
  out.height = image.height;
  const std::size_t count = std::size_t{image.width} * image.height;
  out.pixels.resize(count);
  const std::uint8_t* p = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i, p += 4)
    out.pixels[i] = flatten_pixel(p[0], p[1], p[2], p[3]);
  return out;
}

}  // namespace pellora::label
