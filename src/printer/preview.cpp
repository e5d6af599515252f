#include "printer/preview.hpp"

#include <filesystem>
#include <utility>

#include "label/gray_image.hpp"
#include "label/label.hpp"
#include "label/raster.hpp"
#include "p21/encoding.hpp"
#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"
#include "platform/whole_file.hpp"
#include "printer/routing.hpp"

namespace pellora::printer {
namespace {

// Failures here are the renderer's kind of failure and are worded as it words them.
std::string label_error_text(label::LabelError::Kind kind, std::string detail) {
  return label::LabelError{kind, std::move(detail)}.display();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> preview_label(
    std::string_view code, const protocol::AppSettings& settings) {
  const platform::TempDir scratch("pellora-preview");
  // Without a folder of its own the renderer would write into the working directory.
  if (scratch.path().empty()) {
    return std::unexpected(
        label_error_text(label::LabelError::Kind::FileSystem, platform::last_os_error_text()));
  }

  auto label = label::render_label(code, settings, scratch.path());
  if (!label) return std::unexpected(label.error().display());
  std::filesystem::path picture = *label;

  if (settings.printerName && is_p21_printer_name(*settings.printerName)) {
    // Through the very stream a print would send, so the picture cannot drift from the bytes.
    auto stream = p21::encode_label_file(*label, settings);
    if (!stream) return std::unexpected(stream.error());
    auto printed = p21::decode_job_stream(*stream);
    if (!printed) return std::unexpected(printed.error());
    picture = scratch.path() / "p21.png";
    if (auto written = label::write_gray_png(picture, *printed); !written) {
      return std::unexpected(label_error_text(label::LabelError::Kind::Image, written.error()));
    }
  }

  auto bytes = platform::read_whole_file(picture);
  if (!bytes) {
    return std::unexpected(label_error_text(label::LabelError::Kind::FileSystem,
                                            platform::os_error_text(bytes.error())));
  }
  return std::move(*bytes);
}

}  // namespace pellora::printer
