// p21-decode: the label a P21 would print from a received byte stream, as a greyscale PNG in
// reading orientation (dots black, the rest white).

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "label/gray_image.hpp"
#include "p21/encoding.hpp"
#include "platform/os_error.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: p21-decode STREAM OUTPUT.png\n"
    "  Turns the bytes a NELKO P21 received (a file p21-emulator --save wrote) into the label\n"
    "  it would print, as a greyscale PNG in reading orientation: dots black, the rest white.\n";

}  // namespace

// Reads the whole stream, decodes it, then writes the picture, stopping at the first step that
// fails; the output is not touched until decoding has succeeded. Exit status is 0 for success or
// help, 1 for a failed step and 2 for wrong arguments.
int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "p21-decode: %s: %s\n", argv[1],
                 pellora::platform::last_os_error_text().c_str());
    return 1;
  }
  // Stream-buffer iterators take each byte as it is, where formatted extraction would skip
  // whitespace such as 0x0A or 0x20. An empty file gives an empty vector, which goes to the
  // decoder like other input.
  const std::vector<std::uint8_t> stream{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
  auto label = pellora::p21::decode_job_stream(stream);
  if (!label) {
    std::fprintf(stderr, "p21-decode: %s: %s\n", argv[1], label.error().c_str());
    return 1;
  }
  if (auto written = pellora::label::write_gray_png(argv[2], *label); !written) {
    std::fprintf(stderr, "p21-decode: %s: %s\n", argv[2], written.error().c_str());
    return 1;
  }
  return 0;
}
