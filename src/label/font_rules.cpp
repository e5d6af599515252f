/*
 * Stores the outcome of reading the font configuration as a line-based text file and decides
 * whether a saved copy still holds. Saving formats the rules and moves a finished temporary file
 * into place. Loading parses that text, then compares the recorded environment and each recorded
 * stamp with fresh ones. Whatever cannot be read, parsed or matched gives no rules, so the caller
 * gets either a complete current set or nothing.
 */
#include "label/font_rules.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/paths.hpp"

namespace pellora::label {
namespace {

// parse_rules accepts only this exact first line, so changing it makes files saved under the
// earlier header unreadable.
constexpr std::string_view kHeader = "pellora-font-rules 1";

// FONTCONFIG_* choose the configuration; HOME and the XDG folders resolve "~" and the
// prefix="xdg" folders inside it.
constexpr const char* kVariables[] = {
    "FONTCONFIG_FILE", "FONTCONFIG_PATH", "FONTCONFIG_SYSROOT", "HOME",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME",   "XDG_CACHE_HOME"};

bool fits_a_line(std::string_view text) { return text.find('\n') == std::string_view::npos; }

}  // namespace

// One stat per file: the check runs for every label over some fifty files.
FileStamp FileStamp::of(const std::string& path) {
  FileStamp stamp;
  stamp.path = path;
  struct stat status {};
  // A path that cannot be examined keeps zero time and size, so two stamps of a missing file are
  // equal, and the file appearing later makes them differ.
  if (::stat(path.c_str(), &status) != 0) return stamp;
  stamp.exists = true;
#ifdef __APPLE__
  const struct timespec& modified = status.st_mtimespec;
#else
  const struct timespec& modified = status.st_mtim;
#endif
  // Seconds are widened before multiplying: 5 s and 7 ns become 5000000007.
  stamp.modified = std::int64_t{modified.tv_sec} * 1'000'000'000 + modified.tv_nsec;
  // Folders keep size 0; their modification time alone shows a change.
  if (S_ISREG(status.st_mode)) stamp.size = static_cast<std::uint64_t>(status.st_size);
  return stamp;
}

// The order is that of kVariables, and load_current_rules compares the lists in order, so
// reordering the names also invalidates saved rules.
std::vector<std::pair<std::string, std::optional<std::string>>> font_environment() {
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    environment.emplace_back(name,
                             value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  return environment;
}

std::optional<std::string> format_rules(const FontRules& rules) {
  std::ostringstream out;
  out << kHeader << '\n';
  for (const auto& [name, value] : rules.environment) {
    if (value && !fits_a_line(*value)) return std::nullopt;
    // An unset variable is written without "=" and an empty one with it, "env HOME" against "env
    // HOME=", so both survive the round trip.
    out << "env " << name << (value ? "=" + *value : std::string()) << '\n';
  }
  for (const FileStamp& stamp : rules.sources) {
    if (!fits_a_line(stamp.path)) return std::nullopt;
    // The path comes last because it may contain spaces, as in "stamp 1 5000000007 120 /a b".
    out << "stamp " << stamp.exists << ' ' << stamp.modified << ' ' << stamp.size << ' '
        << stamp.path << '\n';
  }
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"family", &rules.families}, {"fontdir", &rules.font_dirs}, {"cachedir", &rules.cache_dirs}};
  for (const auto& [key, list] : lists) {
    for (const std::string& entry : *list) {
      if (!fits_a_line(entry)) return std::nullopt;
      out << key << ' ' << entry << '\n';
    }
  }
  return out.str();
}

std::optional<FontRules> parse_rules(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  FontRules rules;
  while (std::getline(in, line)) {
    // Only the first space separates, so later ones stay in the entry. A line without a space, an
    // empty one included, rejects the whole text.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, space);
    std::string rest = line.substr(space + 1);
    if (key == "env") {
      // Splits at the first "=", so a value may itself contain that character.
      const std::size_t equals = rest.find('=');
      if (equals == std::string::npos) {
        rules.environment.emplace_back(rest, std::nullopt);
      } else {
        rules.environment.emplace_back(rest.substr(0, equals), rest.substr(equals + 1));
      }
    } else if (key == "stamp") {
      std::istringstream fields(rest);
      FileStamp stamp;
      int exists = 0;
      // Exactly one space is consumed after the size, so a path that begins with spaces is kept
      // whole.
      if (!(fields >> exists >> stamp.modified >> stamp.size) || fields.get() != ' ') {
        return std::nullopt;
      }
      stamp.exists = exists != 0;
      std::getline(fields, stamp.path);
      rules.sources.push_back(std::move(stamp));
    } else if (key == "family") {
      rules.families.push_back(std::move(rest));
    } else if (key == "fontdir") {
      rules.font_dirs.push_back(std::move(rest));
    } else if (key == "cachedir") {
      rules.cache_dirs.push_back(std::move(rest));
    } else {
      return std::nullopt;
    }
  }
  return rules;
}

std::optional<std::filesystem::path> rules_file() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative or empty value is passed over in favour of the home folder.
  if (cache != nullptr && cache[0] == '/') {
    return std::filesystem::path(cache) / "pellora" / "font-rules";
  }
  const auto home = platform::home_dir(platform::Environment::from_process());
  if (!home) return std::nullopt;
  return *home / ".cache" / "pellora" / "font-rules";
}

std::optional<FontRules> load_current_rules(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto rules = parse_rules(text.str());
  // The environment is compared first, before any file is examined.
  if (!rules || rules->environment != font_environment()) return std::nullopt;
  for (const FileStamp& stamp : rules->sources) {
    if (FileStamp::of(stamp.path) != stamp) return std::nullopt;
  }
  return rules;
}

void save_rules(const std::filesystem::path& file, const FontRules& rules) {
  const auto text = format_rules(rules);
  if (!text) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return;
  // A name of this process's own, so that two processes saving at once never mix their lines.
  auto temporary = file;
  temporary += "." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << *text;
    // Flushing here brings write errors to light before the rename, so a partly written file does
    // not replace the saved rules.
    if (!out.flush()) {
      std::filesystem::remove(temporary, ec);
      return;
    }
  }
  // The temporary file sits in the same folder as its target, which lets the rename replace it in
  // one step.
  std::filesystem::rename(temporary, file, ec);
  if (ec) std::filesystem::remove(temporary, ec);
}

}  // namespace pellora::label
