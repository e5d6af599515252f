#pragma once
// Points fontconfig at a configuration of the test's choosing for the life of the object.

#include <fontconfig/fontconfig.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"

namespace pellora::label {

class ScopedFontConfig {
 public:
  // Only `dirs` are installed; the system's rules (aliases, substitutions) still apply.
  explicit ScopedFontConfig(const std::vector<std::string>& dirs, bool system_rules = true) {
    const std::filesystem::path& dir_ = folder_.path();
    std::ofstream conf(dir_ / "fonts.conf");
    conf << "<?xml version=\"1.0\"?>\n<fontconfig>\n";
    for (const auto& d : dirs) conf << "  <dir>" << d << "</dir>\n";
    if (system_rules) conf << "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n";
    conf << "  <cachedir>" << (dir_ / "cache").string() << "</cachedir>\n</fontconfig>\n";
    conf.close();
    if (const char* old = ::getenv("FONTCONFIG_FILE")) previous_ = old;
    ::setenv("FONTCONFIG_FILE", (dir_ / "fonts.conf").c_str(), 1);
    FcInitReinitialize();
  }
  ~ScopedFontConfig() {
    if (previous_) {
      ::setenv("FONTCONFIG_FILE", previous_->c_str(), 1);
    } else {
      ::unsetenv("FONTCONFIG_FILE");
    }
    FcInitReinitialize();
  }
  ScopedFontConfig(const ScopedFontConfig&) = delete;
  ScopedFontConfig& operator=(const ScopedFontConfig&) = delete;

 private:
  platform::TempDir folder_{"pellora-fc"};
  std::optional<std::string> previous_;
};

}  // namespace pellora::label
