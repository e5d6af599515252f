#pragma once
// What a NELKO P21 is sent for one label and how its status replies read: the size check, the
// one-bit raster, the TSPL command stream and the status byte table. Pure computation on
// bytes; the decoder turns a stream back into the picture the printer would make of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "label/gray_image.hpp"
#include "protocol/messages.hpp"

namespace pellora::p21 {

inline constexpr std::array<std::uint8_t, 5> STATUS_QUERY{0x1B, 0x21, 0x6F, 0x0D, 0x0A};

// The printed area of a 40 x 14 mm label, 40 mm side horizontal.
inline constexpr std::uint32_t kLabelWidth = 284;
inline constexpr std::uint32_t kLabelHeight = 96;

// After the quarter turn: one line per label column, one bit per label row.
inline constexpr std::size_t kRasterRowBytes = kLabelHeight / 8;
inline constexpr std::size_t kRasterRows = kLabelWidth;
inline constexpr std::size_t kRasterBytes = kRasterRows * kRasterRowBytes;

inline constexpr std::size_t kStreamHeaderBytes = 96;
inline constexpr std::size_t kStreamTrailerBytes = 11;
inline constexpr std::size_t kStreamBytes = kStreamHeaderBytes + kRasterBytes + kStreamTrailerBytes;

using Raster = std::array<std::uint8_t, kRasterBytes>;
using JobStream = std::array<std::uint8_t, kStreamBytes>;

// Success only for the 40 x 14 mm label at 203 dpi.
std::expected<void, std::string> check_label_size(const protocol::AppSettings& settings);

// `label` must be kLabelWidth x kLabelHeight. Turns it a quarter clockwise and packs it: a
// grey of 128 or more is a 1 bit (no dot), the leftmost dot of a line in the top bit.
Raster pack_raster(const label::GrayImage& label);

// Resamples any grey label to kLabelWidth x kLabelHeight, then pack_raster.
Raster raster_from_label(const label::GrayImage& label);

JobStream build_job_stream(const Raster& raster);

// Steps before any Bluetooth: size check, loading the file, raster, stream.
std::expected<JobStream, std::string> encode_label_file(const std::filesystem::path& path,
                                                        const protocol::AppSettings& settings);

// Reads the first byte of a status reply.
std::expected<void, std::string> validate_status(std::span<const std::uint8_t> reply);

// The label (kLabelWidth x kLabelHeight, 0 for a dot, 255 for none) that a job stream would
// print. Stand-alone status queries in front of the job, as a printer receives them during a
// print, are skipped; anything else that is not exactly one job stream is refused.
std::expected<label::GrayImage, std::string> decode_job_stream(
    std::span<const std::uint8_t> stream);

}  // namespace pellora::p21
