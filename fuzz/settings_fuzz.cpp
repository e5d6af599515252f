// Settings validation: the profile as the extension or the window hands it over, read and then
// checked by the rules a save applies. A profile that passes is stored and read back equal, and
// still passes; one that fails says why.

#include <cstdint>
#include <string>

#include "db/store.hpp"
#include "fuzz_check.hpp"
#include "platform/temp_dir.hpp"
#include "protocol/json_io.hpp"

namespace {

using namespace pellora::protocol;

pellora::db::Database& store() {
  static auto* folder = new pellora::platform::TempDir("pellora-fuzz-settings");
  static auto* opened = [] {
    auto db = pellora::db::Database::open_in(folder->path());
    FUZZ_CHECK(db.has_value());
    return new pellora::db::Database(std::move(*db));
  }();
  return *opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pellora::fuzz::as_text({data, size});
  auto value = parse_value(text);
  if (!value) return 0;
  auto settings = settings_from_value(*value);
  // What the strict reader of text takes (it also refuses repeated keys), the reader of a
  // parsed value (the window's door) takes the same.
  if (auto from_text = read_settings(text)) {
    FUZZ_CHECK(settings.has_value());
    FUZZ_CHECK(*settings == *from_text);
  }
  if (!settings) {
    FUZZ_CHECK(!settings.error().empty());
    return 0;
  }

  auto valid = validate(*settings);
  auto saved = store().save_settings(*settings);
  FUZZ_CHECK(valid.has_value() == saved.has_value());
  if (!valid) {
    FUZZ_CHECK(!valid.error().empty());
    return 0;
  }
  auto loaded = store().load_settings();
  FUZZ_CHECK(loaded.has_value());
  FUZZ_CHECK(*loaded == *settings);
  FUZZ_CHECK(validate(*loaded).has_value());
  return 0;
}
