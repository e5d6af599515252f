// native-frame: talks to `pellora --native-host` by hand. It wraps JSON texts into the frames
// Chrome sends (a 4-byte little-endian length, then the text) and turns the host's reply
// frames back into one JSON text per line, so a conversation can be typed and read in a shell.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "usage: native-frame JSON...\n"
    "       native-frame --read\n"
    "  JSON...   write each argument as one native-messaging frame on standard output (the\n"
    "            text's length as 4 little-endian bytes, then the text, sent as given); with\n"
    "            no argument, each non-empty line of standard input becomes one frame\n"
    "  --read    read frames from standard input and write each body on a line of its own\n"
    "  --help    show this text\n"
    "example:\n"
    "  native-frame '{\"type\":\"get_status\",\"version\":1}' | pellora --native-host |\n"
    "    native-frame --read\n";

int usage_error() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "native-frame: %s\n", message.c_str());
  return 1;
}

bool write_frame(std::string_view body) {
  if (body.size() > UINT32_MAX) return false;
  const auto length = static_cast<std::uint32_t>(body.size());
  const unsigned char header[4] = {
      static_cast<unsigned char>(length & 0xFFu),
      static_cast<unsigned char>((length >> 8) & 0xFFu),
      static_cast<unsigned char>((length >> 16) & 0xFFu),
      static_cast<unsigned char>((length >> 24) & 0xFFu),
  };
  return std::fwrite(header, 1, sizeof header, stdout) == sizeof header &&
         std::fwrite(body.data(), 1, body.size(), stdout) == body.size();
}

int write_frames(int argc, char** argv) {
  bool written = true;
  if (argc > 1) {
    for (int i = 1; i < argc && written; ++i) written = write_frame(argv[i]);
  } else {
    std::string line;
    while (written && std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      written = write_frame(line);
    }
  }
  if (!written || std::fflush(stdout) != 0) {
    return fail(std::string("cannot write the frames: ") + std::strerror(errno));
  }
  return 0;
}

int read_frames() {
  for (std::size_t count = 1;; ++count) {
    unsigned char header[4];
    const std::size_t got = std::fread(header, 1, sizeof header, stdin);
    if (got == 0) break;
    if (got < sizeof header) {
      return fail("the input ended inside the length of frame " + std::to_string(count));
    }
    const std::uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) |
                                 (static_cast<std::uint32_t>(header[3]) << 24);
    // The body is taken in pieces, so a wild length costs memory only for bytes that arrive.
    std::string body;
    char piece[65536];
    while (body.size() < length) {
      const std::size_t want = std::min<std::size_t>(sizeof piece, length - body.size());
      const std::size_t n = std::fread(piece, 1, want, stdin);
      body.append(piece, n);
      if (n < want) {
        return fail("the input ended inside frame " + std::to_string(count) + " (" +
                    std::to_string(body.size()) + " of " + std::to_string(length) + " bytes)");
      }
    }
    body.push_back('\n');
    if (std::fwrite(body.data(), 1, body.size(), stdout) != body.size() ||
        std::fflush(stdout) != 0) {
      return fail(std::string("cannot write the replies: ") + std::strerror(errno));
    }
  }
  if (std::ferror(stdin))
    return fail(std::string("cannot read the input: ") + std::strerror(errno));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--read") return read_frames();
  for (int i = 1; i < argc; ++i) {
    // No JSON text starts with two dashes: this is a mistyped option, not a request.
    if (std::string_view(argv[i]).starts_with("--")) return usage_error();
  }
  return write_frames(argc, argv);
}
