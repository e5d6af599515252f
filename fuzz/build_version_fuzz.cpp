// The version a later start of the desktop sends the running one on the local socket: any
// text, compared with another as the package manager orders builds. The order must be an order
// whatever the texts: never both "newer" for two texts, and a text is never newer than itself.
// The same texts as what a replaced program printed for --version: a version is read only from
// one line that answers it, and that version answers the same way again.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "platform/build_version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellora;
  const auto parts = fuzz::split_parts(fuzz::as_text({data, size}), 2);
  const std::string_view a = parts.at(0);
  const std::string_view b = parts.size() > 1 ? parts[1] : platform::build_version();
  const auto forward = platform::compare_build_versions(a, b);
  const auto backward = platform::compare_build_versions(b, a);
  FUZZ_CHECK((forward < 0) == (backward > 0));
  FUZZ_CHECK((forward == 0) == (backward == 0));
  FUZZ_CHECK(platform::compare_build_versions(a, a) == 0);

  const std::string_view printed = fuzz::as_text({data, size});
  if (const auto version = platform::read_version_answer(printed)) {
    FUZZ_CHECK(!version->empty() && version->find('\n') == std::string_view::npos);
    FUZZ_CHECK(printed.starts_with("pellora ") && printed.substr(8).starts_with(*version));
    FUZZ_CHECK(platform::read_version_answer("pellora " + std::string(*version)) == *version);
  }
  return 0;
}
