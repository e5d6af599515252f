#pragma once
// What the font configuration decides for the label font - the families bound to Arial, the
// font and cache folders - kept between processes. Reading the configuration means parsing
// dozens of XML files, which costs more than drawing a whole label; its outcome changes only
// when one of those files does. So the outcome is saved with a stamp of every file and folder
// it came from and of the environment that located them, and used while all are unchanged.
// The installed faces are not part of it: they are read anew for every label.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::label {

// A file or folder as it stood: whether it existed, its modification time and size.
struct FileStamp {
  std::string path;
  bool exists = false;
  std::int64_t modified = 0;  // nanoseconds since the epoch
  std::uint64_t size = 0;     // files only

  static FileStamp of(const std::string& path);
  bool operator==(const FileStamp&) const = default;
};

struct FontRules {
  // The variables that locate the configuration and the folders it names; none when unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  std::vector<FileStamp> sources;
  std::vector<std::string> families;  // bound strongly to Arial, Arial first
  std::vector<std::string> font_dirs;
  std::vector<std::string> cache_dirs;
};

// The process's values of the variables the configuration depends on.
std::vector<std::pair<std::string, std::optional<std::string>>> font_environment();

// Text form, one entry per line. Gives none for rules that a line cannot hold (a line break in
// a path or name).
std::optional<std::string> format_rules(const FontRules& rules);
std::optional<FontRules> parse_rules(std::string_view text);

// Where the rules are kept: "pellora/font-rules" in the user's cache folder ($XDG_CACHE_HOME
// when absolute, else ~/.cache); none without a home folder.
std::optional<std::filesystem::path> rules_file();

// The saved rules, when they were saved for this environment and every file and folder they
// came from is as it was then.
std::optional<FontRules> load_current_rules(const std::filesystem::path& file);

// Replaces the saved rules in one step (a reader sees the old file or the new one). A failure
// only costs the next process the full reading.
void save_rules(const std::filesystem::path& file, const FontRules& rules);

}  // namespace pellora::label
