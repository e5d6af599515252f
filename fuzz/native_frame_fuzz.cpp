// The native-messaging channel with the whole request service behind it: frames in, frames out,
// over a store in a private folder and a printing port that prints nothing.
//
// Holds: every reply is one frame below 1 MiB holding a JSON object with "ok"; there is one
// reply per complete request frame (none after a refused length); a refused request leaves the
// store as it found it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "db/store.hpp"
#include "fuzz_check.hpp"
#include "native/channel.hpp"
#include "platform/temp_dir.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/json_io.hpp"
#include "service/print_port.hpp"
#include "service/service.hpp"

namespace {

using pellora::protocol::NativeRequest;
using pellora::protocol::NativeResponse;

// Prints nothing and draws nothing: the parsers and the service's rules are under test, not
// the renderer (it has its own target through the logo decoder).
class QuietPrintPort final : public pellora::service::PrintPort {
 public:
  std::expected<std::filesystem::path, std::string> render_label(
      std::string_view code, const pellora::protocol::AppSettings&,
      const std::filesystem::path& output_dir) override {
    if (code.empty()) return std::unexpected(std::string("nothing to draw"));
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    const auto path = output_dir / ("label-" + std::to_string(++labels_) + ".png");
    std::ofstream(path, std::ios::binary) << "label";
    return path;
  }
  std::expected<std::vector<pellora::protocol::PrinterInfo>, std::string> list_printers() override {
    return std::vector<pellora::protocol::PrinterInfo>{{"Office", "Office", true},
                                                       {"Label_Writer", "Label_Writer", false}};
  }
  std::expected<std::string, std::string> submit(const std::filesystem::path& label_path,
                                                 const pellora::protocol::AppSettings&) override {
    FUZZ_CHECK(std::filesystem::exists(label_path));
    return "Office-" + std::to_string(labels_);
  }
  std::expected<std::vector<std::uint8_t>, std::string> preview_label(
      std::string_view, const pellora::protocol::AppSettings&) override {
    return std::vector<std::uint8_t>{};
  }
  // The native requests never ask the spooler: these fail loudly if one ever does.
  std::expected<pellora::protocol::PrinterStatus, std::string> printer_status(
      std::string_view, const std::optional<pellora::protocol::PaperQuery>&) override {
    FUZZ_CHECK(false);
    return std::unexpected(std::string("not asked"));
  }
  std::expected<std::vector<std::optional<pellora::protocol::SpoolerJob>>, std::string>
  spooler_jobs(const std::vector<pellora::protocol::SpooledLabel>&) override {
    FUZZ_CHECK(false);
    return std::unexpected(std::string("not asked"));
  }
  std::expected<void, std::string> cancel_spooled(
      const std::vector<pellora::protocol::SpooledLabel>&) override {
    FUZZ_CHECK(false);
    return std::unexpected(std::string("not asked"));
  }
  std::expected<std::vector<std::uint8_t>, std::string> logo_picture(std::string_view,
                                                                     std::uint32_t) override {
    return std::vector<std::uint8_t>{};
  }

 private:
  unsigned labels_ = 0;
};

struct Sandbox {
  pellora::platform::TempDir home{"pellora-fuzz"};
  std::filesystem::path data_dir() const { return home.path() / ".local/share/pellora"; }
};

Sandbox& sandbox() {
  static Sandbox* box = [] {
    auto* made = new Sandbox;
    // The store is found from the environment, as in the program.
    ::setenv("HOME", made->home.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    return made;
  }();
  return *box;
}

// Everything a request could change, as text.
std::string store_state() {
  auto store = pellora::db::Database::open_in(sandbox().data_dir());
  if (!store) return "unopened: " + store.error().display();
  std::string state;
  auto settings = store->load_settings();
  state += settings ? pellora::protocol::to_json(*settings) : settings.error().display();
  auto jobs = store->recent_jobs(1000);
  if (!jobs) return state + jobs.error().display();
  for (const auto& job : *jobs) state += "\n" + pellora::protocol::to_json(job);
  return state;
}

// Answers that refuse a request before anything is recorded.
bool is_refusal(const NativeResponse& reply) {
  static const std::set<std::string> refusals{
      "INVALID_MESSAGE", "UNSUPPORTED_VERSION", "INVALID_SETTINGS", "INVALID_CODE",
      "INVALID_JOB",     "PRINTING_PAUSED",     "SETUP_REQUIRED",   "NO_LAST_JOB"};
  return !reply.ok && reply.code && refusals.contains(*reply.code);
}

pellora::platform::UniqueFd file_with(const std::filesystem::path& path, const std::uint8_t* data,
                                      std::size_t size) {
  pellora::platform::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  FUZZ_CHECK(fd.valid());
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd.get(), data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<std::size_t>(n);
  }
  FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);
  return fd;
}

std::string read_back(int fd) {
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    FUZZ_CHECK(n >= 0);
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// How many replies the channel owes for this input: one per complete frame, and one for a
// refused length, after which it stops.
std::size_t replies_owed(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0, owed = 0;
  while (size - at >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, data + at, 4);
    at += 4;
    if (length == 0 || length > pellora::native::kMaxRequestBytes) return owed + 1;
    if (size - at < length) return owed;
    at += length;
    ++owed;
  }
  return owed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sandbox& box = sandbox();
  std::error_code ec;
  std::filesystem::remove_all(box.data_dir(), ec);

  auto input = file_with(box.home.path() / "input", data, size);
  auto output = file_with(box.home.path() / "output", nullptr, 0);
  QuietPrintPort port;
  const auto handler = [&port](const NativeRequest& request) -> NativeResponse {
    // The settings window would start a copy of this program; only the answer matters here.
    if (std::holds_alternative<pellora::protocol::OpenSettings>(request.body)) {
      return NativeResponse::success(std::nullopt, "ready", "Settings opened");
    }
    const std::string before = store_state();
    NativeResponse reply = pellora::service::handle_native_request(request, port);
    if (is_refusal(reply)) FUZZ_CHECK(store_state() == before);
    return reply;
  };
  (void)pellora::native::serve(input.get(), output.get(), handler);

  const std::string written = read_back(output.get());
  std::size_t at = 0, replies = 0;
  while (at < written.size()) {
    FUZZ_CHECK(written.size() - at >= 4);
    std::uint32_t length = 0;
    std::memcpy(&length, written.data() + at, 4);
    at += 4;
    FUZZ_CHECK(length > 0 && length <= pellora::native::kMaxReplyBytes);
    FUZZ_CHECK(written.size() - at >= length);
    auto value = pellora::protocol::parse_value(std::string_view(written).substr(at, length));
    FUZZ_CHECK(value.has_value());
    FUZZ_CHECK(value->is_object() && value->contains("ok") && (*value)["ok"].is_boolean());
    at += length;
    ++replies;
  }
  FUZZ_CHECK(replies == replies_owed(data, size));
  return 0;
}
