// render-label CODE SETTINGS OUTPUT_DIR
//
// Renders one label as the program would print it and prints the file's path. SETTINGS is a
// settings profile as JSON, given as the text itself or as the path of a file holding it.
// Failures print the renderer's own message on stderr and end with status 1.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "label/label.hpp"
#include "protocol/json_io.hpp"
#include "protocol/messages.hpp"

namespace {

bool looks_like_json(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

constexpr std::string_view kUsage =
    "usage: render-label CODE SETTINGS_JSON OUTPUT_DIR\n"
    "  Renders the label for CODE (a capital letter and digits, such as F24) as the program\n"
    "  prints it, writes it as label-<uuid>.png into OUTPUT_DIR and prints the file's path.\n"
    "  SETTINGS_JSON is a whole settings profile as JSON text, or a file holding it; every key\n"
    "  but printerName and logoData is required, e.g.\n"
    "    {\"printerName\":null,\"paperWidthIn\":2.0,\"paperHeightIn\":1.0,\"dpi\":203,\n"
    "     \"offsetXMm\":0.0,\"offsetYMm\":0.0,\"scalePercent\":100.0,\"logoData\":null,\n"
    "     \"paused\":false,\"prefixes\":[\"A\",\"B\",\"C\",\"D\",\"E\",\"F\",\"G\"]}\n";

int fail(const std::string& message) {
  std::cerr << message << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc != 4) {
    std::cerr << kUsage;
    return 1;
  }
  std::string settings_text = argv[2];
  if (!looks_like_json(settings_text)) {
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) return fail(std::string("cannot read settings file ") + argv[2]);
    std::ostringstream content;
    content << file.rdbuf();
    settings_text = content.str();
  }
  auto settings = pellora::protocol::read_settings(settings_text);
  if (!settings) return fail("settings could not be read: " + settings.error());
  // The renderer trusts the profile's bounds (it never sizes a canvas from a wild value),
  // so a profile is held to the same rules as one the program would save.
  if (auto valid = pellora::protocol::validate(*settings); !valid) {
    return fail("settings data is invalid: " + valid.error());
  }

  auto path = pellora::label::render_label(argv[1], *settings, argv[3]);
  if (!path) return fail(path.error().display());
  std::cout << path->string() << '\n';
  return 0;
}
