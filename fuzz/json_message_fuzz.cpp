// The message model's reader and writer. Whatever the reader accepts, the writer writes as
// text the reader takes back to an equal value, and writing that again gives the same text.

#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_check.hpp"
#include "protocol/json_io.hpp"

namespace {

using namespace pellora::protocol;

// Only a profile that passes validation is ever written (a save refuses the rest, and the
// answers carry the stored one); a refused one may hold a number no float can keep, which the
// writer writes as null.
void settings_round_trip(const AppSettings& settings) {
  if (!validate(settings)) return;
  const std::string text = to_json(settings);
  auto again = read_settings(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == settings);
  FUZZ_CHECK(to_json(*again) == text);
}

void job_round_trip(const RandomLabelJob& job) {
  const std::string text = to_json(job);
  auto again = read_job(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == job);
  FUZZ_CHECK(to_json(*again) == text);
}

// The answers built from what was read are JSON the reader of any value takes.
void answers_read_back(const AppSettings& settings) {
  if (!validate(settings)) return;
  AppStatePayload state;
  state.settings = settings;
  state.printers = {{"Office", "Office", true}};
  auto setup = parse_value(to_json(NativeResponse::setup_answer(setup_value(state))));
  FUZZ_CHECK(setup.has_value() && setup->is_object());
  auto written = parse_value(to_json(state));
  FUZZ_CHECK(written.has_value() && written->is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pellora::fuzz::as_text({data, size});

  if (auto request = read_request(text)) {
    if (const auto* save = std::get_if<SaveSetup>(&request->body)) {
      settings_round_trip(save->settings);
      answers_read_back(save->settings);
    } else if (const auto* print = std::get_if<PrintRandomLabel>(&request->body)) {
      job_round_trip(print->job);
    } else if (const auto* manual = std::get_if<PrintManualLabel>(&request->body)) {
      // What the reader kept must be writable as JSON text.
      FUZZ_CHECK(is_utf8(manual->code) && is_utf8(manual->requestId));
    }
  } else {
    FUZZ_CHECK(!request.error().empty());
    // The refusal itself is written back to the browser.
    auto reply = parse_value(to_json(NativeResponse::error("INVALID_MESSAGE", request.error())));
    FUZZ_CHECK(reply.has_value());
  }
  if (auto settings = read_settings(text)) {
    settings_round_trip(*settings);
    answers_read_back(*settings);
  }
  if (auto job = read_job(text)) job_round_trip(*job);
  if (auto value = parse_value(text)) {
    const std::string compact = to_compact_json(*value);
    auto again = parse_value(compact);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(to_compact_json(*again) == compact);
  }
  return 0;
}
