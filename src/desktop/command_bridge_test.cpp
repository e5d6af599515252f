/*
 * Tests how CommandBridge turns a command name and JSON arguments into a service operation and a
 * single answer through a Reply. The bridge is built from fakes: FakeService supplies the
 * operations and logs what reached them, HeldTasks keeps spawned tasks in place of a thread pool,
 * and Recorder keeps the answers. A test hands a command to the bridge, checks what has already
 * happened, runs the held task itself if the command was deferred, and then compares answer and
 * log. The fakes are captured by pointer, so they must outlive whatever can still call them: a
 * queued task has to run or be dropped before its Recorder goes out of scope. The last test leaves
 * the bridge out and races threads on one Reply.
 */
#include "desktop/command_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/json_io.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;

// One delivered answer. The json member holds serialized JSON in both outcomes, so a rejection is
// a quoted JSON string and is compared through json_text rather than with the bare message.
struct Answer {
  bool ok = false;
  std::string json;
};

// Collects what a call answered, and how often.
struct Recorder {
  // Guards answers, because a reply may be delivered on a worker thread while the test thread asks
  // for it.
  std::mutex mutex;
  std::vector<Answer> answers;

  // The callback captures this, so the Recorder must stay alive as long as an unanswered Reply
  // exists. Even dropping such a Reply delivers an answer, as the dropped task test below shows.
  Reply reply() {
    return Reply([this](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      answers.push_back({ok, std::move(text)});
    });
  }
  // Gives nullopt for no answer and also for two or more, so a value proves that exactly one
  // arrived. The answer is returned as a copy and stays valid after the lock is released.
  std::optional<Answer> only() {
    std::lock_guard lock(mutex);
    if (answers.size() != 1) return std::nullopt;
    return answers.front();
  }
};

// The state has a chosen printer and one listed printer, so an answer built from a default state
// would not match the expected JSON.
protocol::AppStatePayload sample_state() {
  protocol::AppStatePayload state;
  state.settings.printerName = "Office";
  state.printers.push_back({"Office", "Office Laser", true});
  return state;
}

// Stand-ins for the service that remember what reached them.
struct FakeService {
  // Operation names in call order. print_manual_label and preview_label do not write here; they
  // leave their traces in manual and previews, so an empty list says nothing about those two.
  std::vector<std::string> calls;
  // Stays empty until save_app_settings runs, which keeps "never called" apart from "called with
  // default settings".
  std::optional<protocol::AppSettings> saved;
  std::vector<std::pair<std::string, std::string>> manual;
  // A test makes an operation fail by assigning std::unexpected to its result before the operation
  // runs.
  std::expected<std::string, std::string> test_result = "lp-7";
  std::expected<std::string, std::string> export_result = "/data/diagnostics-x.json";
  // Shared by app_state and save_app_settings, so one failure set here reaches both commands.
  std::expected<protocol::AppStatePayload, std::string> state = sample_state();
  // A refused print is an ordinary NativeResponse, not an unexpected value. The one way to make
  // this operation itself fail is manual_throws.
  protocol::NativeResponse manual_response =
      protocol::NativeResponse::success("job-1", "submitted", "lp-9");
  bool manual_throws = false;
  std::vector<std::pair<protocol::AppSettings, std::string>> previews;
  std::expected<std::vector<std::uint8_t>, std::string> preview_result =
      std::vector<std::uint8_t>{'f', 'o', 'o'};
  std::vector<std::string> jobs_seen;
  std::expected<service::RecentJobsUpdate, std::string> jobs_result =
      service::RecentJobsUpdate{"1.7", std::nullopt};
  // The printer stays optional so that nullopt, where no name was given, can be told from an empty
  // string, where the name was given but blank.
  std::vector<std::pair<std::optional<std::string>, std::optional<protocol::PaperQuery>>>
      status_asked;
  std::expected<protocol::PrinterStatus, std::string> status_result =
      protocol::PrinterStatus{"Office", "stopped", true, {"paused"}, "", 12, std::nullopt};
  std::expected<protocol::CancelledLabels, std::string> cancel_result =
      protocol::CancelledLabels{3};
  std::vector<std::string> printed_again;
  protocol::NativeResponse again_response =
      protocol::NativeResponse::success("S1:F24:reprint:1", "submitted", "lp-10");

  // The lambdas capture this and read the result members when called. A test may therefore change
  // a result after the bridge is built, but the FakeService must not move or die before the bridge
  // is done with it.
  Operations operations() {
    return Operations{
        .app_state =
            [this] {
              calls.push_back("app_state");
              return state;
            },
        .save_app_settings =
            [this](protocol::AppSettings settings) {
              calls.push_back("save_app_settings");
              saved = settings;
              return state;
            },
        .print_test_label =
            [this] {
              calls.push_back("print_test_label");
              return test_result;
            },
        .export_diagnostics =
            [this] {
              calls.push_back("export_diagnostics");
              return export_result;
            },
        .print_manual_label =
            [this](std::string code, std::string request_id) {
              // Thrown before anything is recorded, so manual stays empty. The line break in the
              // message lets a test see that the bridge turns it into a space.
              if (manual_throws) throw std::runtime_error("printer thread\nfell over");
              manual.emplace_back(code, request_id);
              return manual_response;
            },
        .preview_label =
            [this](protocol::AppSettings settings, std::string code) {
              previews.emplace_back(std::move(settings), std::move(code));
              return preview_result;
            },
        .recent_jobs =
            [this](std::string seen) {
              calls.push_back("recent_jobs");
              jobs_seen.push_back(std::move(seen));
              return jobs_result;
            },
        .printer_status =
            [this](std::optional<std::string> printer, std::optional<protocol::PaperQuery> paper) {
              calls.push_back("printer_status");
              status_asked.emplace_back(std::move(printer), paper);
              return status_result;
            },
        .cancel_waiting =
            [this] {
              calls.push_back("cancel_waiting");
              return cancel_result;
            },
        .print_again =
            [this](std::string job_id) {
              calls.push_back("print_again");
              printed_again.push_back(std::move(job_id));
              return again_response;
            },
        .printer_watch = [this]() -> std::expected<service::PrinterWatch, std::string> {
          calls.push_back("printer_watch");
          // Dereferences status_result without a check, so it must hold a value whenever
          // printer_watch is called.
          return service::PrinterWatch{*status_result, 3, std::chrono::seconds(41), "Office"};
        },
    };
  }
};

// Holds spawned tasks until the test runs them, so "later, on another thread" is visible.
struct HeldTasks {
  // Running front() or back() does not remove the task. It stays here, together with the Reply it
  // holds, until the list is cleared or destroyed.
  std::vector<std::function<void()>> tasks;
  Spawn spawn() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
};

// Serializes plain text as a JSON string with quotes and escapes, the form in which the bridge
// answers: lp-7 becomes "lp-7" including the quotation marks.
std::string json_text(std::string_view text) { return json(std::string(text)).dump(); }

// A bad argument is answered inside handle itself, even for commands that would otherwise go to a
// pool, so neither an operation nor a task may be seen afterwards.
TEST(CommandBridgeTest, ArgumentErrorsRejectBeforeAnyOperationRuns) {
  const json bad_settings = json::object({{"settings", "not an object"}});
  // Taken from the decoder instead of being written out, so this test fixes the prefix the bridge
  // adds and leaves the decoder free to change its wording.
  const std::string settings_problem = protocol::settings_from_value(json("not an object")).error();
  struct Case {
    const char* command;
    json args;
    std::string rejection;
  };
  // Only the first problem in reading order is reported: with requestId alone, the missing code is
  // named. Null or array arguments count as an object without keys. A key that is present but null
  // is a type error for requestId, not a missing key. For a paper, one of its keys is enough to
  // require the rest, so width and dpi without height name paperHeightIn.
  const Case cases[] = {
      {"save_settings", json::object(),
       "invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings"},
      {"save_settings", nullptr,
       "invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings"},
      {"save_settings", bad_settings,
       "invalid args `settings` for command `save_settings`: " + settings_problem},
      {"print_manual_label", json::object(),
       "invalid args `code` for command `print_manual_label`: command print_manual_label "
       "missing required key code"},
      {"print_manual_label", json::object({{"requestId", "x"}}),
       "invalid args `code` for command `print_manual_label`: command print_manual_label "
       "missing required key code"},
      {"print_manual_label", json::object({{"code", "F24"}}),
       "invalid args `requestId` for command `print_manual_label`: command print_manual_label "
       "missing required key requestId"},
      {"print_manual_label", json::object({{"code", 24}, {"requestId", "x"}}),
       "invalid args `code` for command `print_manual_label`: key \"code\" must be a string"},
      {"print_manual_label", json::object({{"code", "F24"}, {"requestId", nullptr}}),
       "invalid args `requestId` for command `print_manual_label`: key \"requestId\" must be a "
       "string"},
      {"print_manual_label", json::array({"F24", "x"}),
       "invalid args `code` for command `print_manual_label`: command print_manual_label "
       "missing required key code"},
      // The settings are read first, as for a save.
      {"preview_label", json::object({{"code", "F24"}}),
       "invalid args `settings` for command `preview_label`: command preview_label missing "
       "required key settings"},
      {"preview_label", json::object({{"settings", "not an object"}, {"code", "F24"}}),
       "invalid args `settings` for command `preview_label`: " + settings_problem},
      {"preview_label",
       json::object({{"settings", json::parse(protocol::to_json(protocol::AppSettings{}))}}),
       "invalid args `code` for command `preview_label`: command preview_label missing "
       "required key code"},
      {"preview_label",
       json::object(
           {{"settings", json::parse(protocol::to_json(protocol::AppSettings{}))}, {"code", 24}}),
       "invalid args `code` for command `preview_label`: key \"code\" must be a string"},
      {"recent_jobs", json::object({{"since", 7}}),
       "invalid args `since` for command `recent_jobs`: key \"since\" must be a string"},
      {"printer_status", json::object({{"printerName", 7}}),
       "invalid args `printerName` for command `printer_status`: key \"printerName\" must be a "
       "string"},
      // A paper is all three of its keys or none.
      {"printer_status", json::object({{"paperWidthIn", 2.0}, {"dpi", 203}}),
       "invalid args `paperHeightIn` for command `printer_status`: command printer_status "
       "missing required key paperHeightIn"},
      {"printer_status", json::object({{"paperWidthIn", "2"}, {"paperHeightIn", 1}, {"dpi", 203}}),
       "invalid args `paperWidthIn` for command `printer_status`: key \"paperWidthIn\" must be a "
       "number"},
      {"printer_status", json::object({{"paperWidthIn", 2}, {"paperHeightIn", 1}, {"dpi", 203.5}}),
       "invalid args `dpi` for command `printer_status`: key \"dpi\" must be a whole number"},
      {"printer_status", json::object({{"paperWidthIn", 2}, {"paperHeightIn", 1}, {"dpi", -203}}),
       "invalid args `dpi` for command `printer_status`: key \"dpi\" must be a whole number"},
      {"print_again", json::object(),
       "invalid args `jobId` for command `print_again`: command print_again missing required key "
       "jobId"},
      {"print_again", json::object({{"jobId", 12}}),
       "invalid args `jobId` for command `print_again`: key \"jobId\" must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    FakeService service;
    HeldTasks pool;
    CommandBridge bridge(service.operations(), pool.spawn());
    Recorder recorder;
    // True means that the command name is known; it says nothing about success. The refusal
    // arrives through the reply.
    EXPECT_TRUE(bridge.handle(c.command, c.args, recorder.reply()));
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, json_text(c.rejection));
    EXPECT_TRUE(service.calls.empty());
    // print_manual_label does not log to calls, so for that command the empty pool is the sign
    // that no print was queued.
    EXPECT_TRUE(pool.tasks.empty());
    EXPECT_FALSE(service.saved);
    EXPECT_TRUE(service.previews.empty());
  }
}

// These commands run on the calling thread: the answer is there as soon as handle returns, and the
// pool is never used.
TEST(CommandBridgeTest, QuickCommandsAnswerBeforeReturning) {
  struct Case {
    const char* command;
    json args;
    const char* operation;
    bool ok;
    std::string json_text;
  };
  // Used only to compute the expected state text. Each case builds its own FakeService, which
  // starts from the same sample_state.
  FakeService reference;
  const std::string state_json = protocol::to_json(*reference.state);
  protocol::AppSettings settings;
  // The fake answers a save with its fixed state and not with what was saved, so the expected
  // answer is state_json although these settings differ from it.
  settings.dpi = 300;
  const json settings_args = json::object({{"settings", json::parse(protocol::to_json(settings))}});
  const Case cases[] = {
      {"get_app_state", json::object(), "app_state", true, state_json},
      {"get_app_state", nullptr, "app_state", true, state_json},
      {"save_settings", settings_args, "save_app_settings", true, state_json},
      {"print_test_label", json::object(), "print_test_label", true, json_text("lp-7")},
      {"export_diagnostics", json::object(), "export_diagnostics", true,
       json_text("/data/diagnostics-x.json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakeService service;
    HeldTasks pool;
    CommandBridge bridge(service.operations(), pool.spawn());
    Recorder recorder;
    ASSERT_TRUE(bridge.handle(c.command, c.args, recorder.reply()));
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->json, c.json_text);
    // Comparing the whole list shows that the operation ran exactly once and that no other logged
    // operation ran beside it.
    EXPECT_EQ(service.calls, std::vector<std::string>{c.operation});
    EXPECT_TRUE(pool.tasks.empty());
  }
}

// Sends settings through to_json and the bridge's decoding and expects an equal value at the
// service, so a field lost or altered on the way shows up here.
TEST(CommandBridgeTest, SaveHandsTheDecodedSettingsToTheService) {
  FakeService service;
  HeldTasks pool;
  CommandBridge bridge(service.operations(), pool.spawn());
  protocol::AppSettings settings;
  settings.printerName = "p21:AA:BB:CC:DD:EE:FF";
  settings.dpi = 250;  // invalid on purpose: validation is the service's business
  settings.prefixes = {"F"};
  Recorder recorder;
  bridge.handle("save_settings",
                json::object({{"settings", json::parse(protocol::to_json(settings))}}),
                recorder.reply());
  ASSERT_TRUE(service.saved);
  EXPECT_EQ(*service.saved, settings);
}

// The text of a failed operation is passed on as it is, without the "invalid args" prefix that
// argument errors get.
TEST(CommandBridgeTest, OperationFailuresRejectWithTheirText) {
  struct Case {
    const char* command;
    json args;
    std::string failure;
  };
  protocol::AppSettings settings;
  const json settings_args = json::object({{"settings", json::parse(protocol::to_json(settings))}});
  const Case cases[] = {
      {"get_app_state", json::object(), "database error: disk I/O error"},
      {"save_settings", settings_args, "DPI must be 203 or 300"},
      {"print_test_label", json::object(), "Select a printer first"},
      {"export_diagnostics", json::object(), "Home directory unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakeService service;
    // All three results get the same failure, so the loop need not know which one a command reads.
    // get_app_state and save_settings both read state.
    service.state = std::unexpected(c.failure);
    service.test_result = std::unexpected(c.failure);
    service.export_result = std::unexpected(c.failure);
    HeldTasks pool;
    CommandBridge bridge(service.operations(), pool.spawn());
    Recorder recorder;
    bridge.handle(c.command, c.args, recorder.reply());
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, json_text(c.failure));
  }
}

TEST(CommandBridgeTest, TextThatIsNotUtf8StillAnswersWithValidJson) {
  FakeService service;
  // The byte E9 opens a three-byte sequence in UTF-8, but an m follows instead of a continuation
  // byte, so the path is not valid UTF-8. The escape ends before the m because m is not a hex
  // digit.
  service.export_result = std::string("/home/r\xe9mi/diagnostics.json");
  HeldTasks pool;
  CommandBridge bridge(service.operations(), pool.spawn());
  Recorder recorder;
  bridge.handle("export_diagnostics", json::object(), recorder.reply());
  auto answer = recorder.only();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  // json::parse throws on malformed text, so parsing is itself part of the check. The bad byte
  // comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD, and the rest of
  // the path is unchanged.
  EXPECT_EQ(json::parse(answer->json), "/home/r\xef\xbf\xbdmi/diagnostics.json");
}

// handle only queues the print. The service sees nothing and no answer exists until the task runs,
// here on a real second thread.
TEST(CommandBridgeTest, ManualPrintAnswersFromThePoolTask) {
  struct Case {
    const char* name;
    json args;
    protocol::NativeResponse response;
  };
  // Both cases resolve with ok set to true. The refusal is found inside the answer's JSON, so a
  // caller has to read that as well as the outcome of the call.
  const Case cases[] = {
      {"printed",
       json::object({{"code", "F24"}, {"requestId", "0b7f5a0e-4a47-4c39-9d0c-2d6c7d1c9a11"}}),
       protocol::NativeResponse::success("job-1", "submitted", "lp-9")},
      // Refusals are answers of the service, not failures of the call.
      {"refused", json::object({{"code", ""}, {"requestId", "abc"}}),
       protocol::NativeResponse::error("INVALID_CODE", "Invalid print request ID")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.manual_response = c.response;
    HeldTasks pool;
    CommandBridge bridge(service.operations(), pool.spawn());
    Recorder recorder;
    ASSERT_TRUE(bridge.handle("print_manual_label", c.args, recorder.reply()));
    EXPECT_FALSE(recorder.only()) << "answered before the pool ran the print";
    ASSERT_EQ(pool.tasks.size(), 1u);
    EXPECT_TRUE(service.manual.empty());

    // The thread gets its own copy of the task. Joining it before the checks makes its writes
    // visible, so service.manual can be read without a lock.
    std::thread worker(pool.tasks.front());
    worker.join();
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, protocol::to_json(c.response));
    ASSERT_EQ(service.manual.size(), 1u);
    // Code and request ID arrive unchanged, even when the code is empty. c.args is const here, and
    // the const operator[] of the JSON library needs the key to exist, so each case must supply
    // both.
    EXPECT_EQ(service.manual[0].first, c.args["code"].get<std::string>());
    EXPECT_EQ(service.manual[0].second, c.args["requestId"].get<std::string>());
  }
}

// Covers the two ways a queued print can end without a result of its own: the operation throws, or
// the task is destroyed before it runs. The caller must still get exactly one answer, or it would
// wait forever.
TEST(CommandBridgeTest, ManualPrintWorkerFaultsStillGiveOneAnswer) {
  const json args = json::object({{"code", "F24"}, {"requestId", "x"}});
  {
    SCOPED_TRACE("worker throws");
    FakeService service;
    service.manual_throws = true;
    HeldTasks pool;
    CommandBridge bridge(service.operations(), pool.spawn());
    Recorder recorder;
    bridge.handle("print_manual_label", args, recorder.reply());
    // Called directly on the test's thread, so an exception that escaped the task would fail the
    // test here. The bridge has to catch it and turn it into a rejection.
    pool.tasks.front()();
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(
        answer->json,
        json_text("command print_manual_label failed unexpectedly: printer thread fell over"));
  }
  {
    SCOPED_TRACE("task dropped without running");
    FakeService service;
    HeldTasks pool;
    CommandBridge bridge(service.operations(), pool.spawn());
    Recorder recorder;
    bridge.handle("print_manual_label", args, recorder.reply());
    EXPECT_FALSE(recorder.only());
    // Destroys the held task and with it the last copy of the Reply. A Reply that goes away
    // unanswered rejects by itself, which is where the text below comes from.
    pool.tasks.clear();
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, json_text("the command ended without an answer"));
  }
}

// Names must match exactly: a different case, a trailing space or just the start of a name is not
// enough. handle reports an unknown name by returning false and leaves the reply alone, while call
// rejects it with "not found".
TEST(CommandBridgeTest, NamesOutsideTheTableAreNotHandled) {
  for (const char* name :
       {"get_status", "GET_APP_STATE", "get_app_state ", "", "print_random_label", "preview"}) {
    SCOPED_TRACE(name);
    FakeService service;
    HeldTasks pool;
    CommandBridge bridge(service.operations(), pool.spawn());
    {
      Recorder recorder;
      // Kept as a named object so that a copy outlives the call to handle. Otherwise the reply
      // would be dropped on return and would reject itself before its state could be checked.
      Reply reply = recorder.reply();
      EXPECT_FALSE(bridge.handle(name, json::object(), reply));
      EXPECT_FALSE(reply.answered());
      reply.reject("left to the caller");
    }
    // A fresh recorder, so that only the answer from call is counted and not the rejection sent
    // just above.
    Recorder recorder;
    bridge.call(name, "{}", recorder.reply());
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, json_text(std::string("Command ") + name + " not found"));
    EXPECT_TRUE(service.calls.empty());
  }
}

// Text that does not parse is no error in itself. get_app_state needs no arguments and succeeds
// with an empty text, while save_settings reports its missing key rather than a syntax error.
TEST(CommandBridgeTest, ArgumentTextThatIsNotJsonCountsAsNoArguments) {
  FakeService service;
  HeldTasks pool;
  CommandBridge bridge(service.operations(), pool.spawn());
  Recorder state;
  bridge.call("get_app_state", "", state.reply());
  ASSERT_TRUE(state.only());
  EXPECT_TRUE(state.only()->ok);
  Recorder save;
  bridge.call("save_settings", "{not json", save.reply());
  ASSERT_TRUE(save.only());
  EXPECT_EQ(save.only()->json,
            json_text("invalid args `settings` for command `save_settings`: command save_settings "
                      "missing required key settings"));
}

TEST(CommandBridgeTest, PreviewAnswersFromThePoolTaskWithAPngDataUrl) {
  // The encoding's edge cases are the lengths around a multiple of three.
  struct Case {
    std::vector<std::uint8_t> png;
    const char* base64;
  };
  // A single f is 01100110. Its first six bits, 011001, are 25 and give Z; the other two, padded
  // to 100000, are 32 and give g, and two equals signs fill the group. The last case yields both /
  // and +, which fixes the standard alphabet rather than the URL variant, and its final zero byte
  // must still be encoded.
  const Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0x89, 'P', 'N', 'G', 0xFF, 0xFE, 0x00}, "iVBOR//+AA=="},
  };
  protocol::AppSettings settings;
  settings.printerName = "p21:AA:BB:CC:DD:EE:FF";
  settings.scalePercent = 110;  // out of range on purpose: validation is the service's business
  const json args =
      json::object({{"settings", json::parse(protocol::to_json(settings))}, {"code", "Z000123"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base64);
    FakeService service;
    service.preview_result = c.png;
    HeldTasks pool;
    CommandBridge bridge(service.operations(), pool.spawn());
    Recorder recorder;
    ASSERT_TRUE(bridge.handle("preview_label", args, recorder.reply()));
    EXPECT_FALSE(recorder.only()) << "rendered on the window's thread";
    ASSERT_EQ(pool.tasks.size(), 1u);

    std::thread worker(pool.tasks.front());
    worker.join();
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, json_text(std::string("data:image/png;base64,") + c.base64));
    ASSERT_EQ(service.previews.size(), 1u);
    // The settings compare equal in full, including the scale of 110, so the bridge neither
    // corrects nor refuses a value that it could decode.
    EXPECT_EQ(service.previews[0].first, settings);
    EXPECT_EQ(service.previews[0].second, "Z000123");
  }
  {
    SCOPED_TRACE("refused");
    FakeService service;
    // The refusal comes from the service result set here, and the bridge hands on its text without
    // adding the data URL prefix.
    service.preview_result = std::unexpected("Scale must be between 95% and 105%");
    HeldTasks pool;
    CommandBridge bridge(service.operations(), pool.spawn());
    Recorder recorder;
    bridge.handle("preview_label", args, recorder.reply());
    pool.tasks.front()();
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, json_text("Scale must be between 95% and 105%"));
  }
}

// The query goes to the second pool given to the bridge and leaves the print pool empty. The
// answer always carries the version when the call succeeds, and the jobs are null when the service
// reports no change.
TEST(CommandBridgeTest, RecentJobsAnswersFromTheStatusPoolWithTheVersionAndTheJobsWhenChanged) {
  protocol::RecentJob job;
  job.jobId = "manual:1";
  job.sourceJobId = "manual:1";
  job.code = "F24";
  job.payloadJson = "{}";
  job.status = "submitted";
  job.createdAt = "2024-05-01T10:00:00+00:00";
  job.updatedAt = "2024-05-01T10:00:01+00:00";
  job.spoolReference = "request id is Office-3 (1 file(s))";
  // The cast to the base type serializes only the record's own fields, without the spooler part
  // that RecentJob adds.
  const std::string record = protocol::to_json(static_cast<const protocol::PrintJobRecord&>(job));
  // Cuts off the closing brace so that each expected text can append the spooler key and close the
  // object itself. This works only while spooler is written after all the record's fields.
  const std::string fields = record.substr(0, record.size() - 1);
  protocol::RecentJob followed = job;
  // The quotation marks in the message must come out escaped in the answer, which a plain text
  // would not show.
  followed.spooler =
      protocol::SpoolerJob{"processing-stopped", {"media-empty-error"}, 4, "Out of \"labels\""};
  struct Case {
    const char* name;
    json args;
    std::string seen;
    std::expected<service::RecentJobsUpdate, std::string> result;
    bool ok;
    std::string answer;
  };
  // Missing arguments, a missing since and a null since all reach the service as an empty string.
  // In the answers an empty list and no list differ: an empty vector becomes [] while nullopt
  // becomes null.
  const Case cases[] = {
      {"nothing seen yet", json::object(), "",
       service::RecentJobsUpdate{"1.3.0", std::vector<protocol::RecentJob>{job}}, true,
       R"({"version":"1.3.0","recentJobs":[)" + fields + R"(,"spooler":null}]})"},
      {"the spooler's word, last", json::object(), "",
       service::RecentJobsUpdate{"1.3.2", std::vector<protocol::RecentJob>{followed}}, true,
       R"({"version":"1.3.2","recentJobs":[)" + fields +
           R"(,"spooler":{"state":"processing-stopped","reasons":["media-empty-error"],)"
           R"("sheets":4,"message":"Out of \"labels\""}}]})"},
      {"no arguments at all", nullptr, "",
       service::RecentJobsUpdate{"1.3.0", std::vector<protocol::RecentJob>{}}, true,
       R"({"version":"1.3.0","recentJobs":[]})"},
      {"null counts as nothing seen", json::object({{"since", nullptr}}), "",
       service::RecentJobsUpdate{"1.3.0", std::nullopt}, true,
       R"({"version":"1.3.0","recentJobs":null})"},
      {"unchanged", json::object({{"since", "1.3.0"}}), "1.3.0",
       service::RecentJobsUpdate{"1.3.0", std::nullopt}, true,
       R"({"version":"1.3.0","recentJobs":null})"},
      {"store failure", json::object({{"since", "1.3.0"}}), "1.3.0",
       std::unexpected("database error: disk I/O error"), false,
       json_text("database error: disk I/O error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.jobs_result = c.result;
    HeldTasks pool;
    HeldTasks status_pool;
    // The third argument is the pool for status questions. Giving it a HeldTasks of its own lets
    // the test tell which of the two pools a command used.
    CommandBridge bridge(service.operations(), pool.spawn(), status_pool.spawn());
    Recorder recorder;
    ASSERT_TRUE(bridge.handle("recent_jobs", c.args, recorder.reply()));
    EXPECT_FALSE(recorder.only()) << "asked on the window's thread";
    EXPECT_TRUE(pool.tasks.empty()) << "queued behind the prints";
    ASSERT_EQ(status_pool.tasks.size(), 1u);
    std::thread(status_pool.tasks.front()).join();
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->json, c.answer);
    EXPECT_EQ(service.jobs_seen, std::vector<std::string>{c.seen});
  }
}

// A missing or null printerName reaches the service as nullopt, but an empty string is passed on
// as an empty string. The bridge does not merge the two; the choice of printer is left to the
// service.
TEST(CommandBridgeTest, PrinterStatusAsksFromTheStatusPoolForTheChosenOrSavedPrinter) {
  // Matches the case that sends 4.0, the integer 2 and 300, so whole numbers are accepted as
  // sizes. 4 and 2 are exact as floats, which makes the equality check below reliable.
  const protocol::PaperQuery paper{4.0f, 2.0f, 300};
  struct Case {
    const char* name;
    json args;
    std::optional<std::string> printer;
    std::optional<protocol::PaperQuery> paper;
  };
  const Case cases[] = {
      {"the saved printer", json::object(), std::nullopt, std::nullopt},
      {"no arguments at all", nullptr, std::nullopt, std::nullopt},
      {"null is the saved printer", json::object({{"printerName", nullptr}}), std::nullopt,
       std::nullopt},
      {"the form's choice", json::object({{"printerName", "Label_Writer"}}), "Label_Writer",
       std::nullopt},
      {"no choice in the form", json::object({{"printerName", ""}}), "", std::nullopt},
      {"with a paper",
       json::object(
           {{"printerName", "p21:AA"}, {"paperWidthIn", 4.0}, {"paperHeightIn", 2}, {"dpi", 300}}),
       "p21:AA", paper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    HeldTasks pool;
    HeldTasks status_pool;
    CommandBridge bridge(service.operations(), pool.spawn(), status_pool.spawn());
    Recorder recorder;
    ASSERT_TRUE(bridge.handle("printer_status", c.args, recorder.reply()));
    EXPECT_FALSE(recorder.only()) << "asked on the window's thread";
    EXPECT_TRUE(pool.tasks.empty()) << "queued behind the prints";
    ASSERT_EQ(status_pool.tasks.size(), 1u);
    std::thread(status_pool.tasks.front()).join();
    ASSERT_EQ(service.status_asked.size(), 1u);
    EXPECT_EQ(service.status_asked[0].first, c.printer);
    EXPECT_EQ(service.status_asked[0].second, c.paper);
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    // The fake gives the same status whatever it is asked, so this text is the same for each case.
    // Without a verdict, fit is written as null and not left out.
    EXPECT_EQ(answer->json,
              R"({"printer":"Office","state":"stopped","accepting":true,"reasons":["paused"],)"
              R"("message":"","waiting":12,"fit":null})");
  }
  {
    SCOPED_TRACE("with a fit, and a refusal");
    FakeService service;
    // Only the first three members are given, so the four offsets in the expected text are the
    // defaults, written as 0.0.
    service.status_result->fit = protocol::FitVerdict{"cut", 87, "The right edge is lost."};
    HeldTasks pool;
    CommandBridge bridge(service.operations(), pool.spawn());
    Recorder recorder;
    bridge.handle("printer_status", json::object(), recorder.reply());
    ASSERT_EQ(pool.tasks.size(), 1u) << "without a pool of their own, status calls share it";
    pool.tasks.front()();
    ASSERT_TRUE(recorder.only());
    EXPECT_EQ(recorder.only()->json,
              R"({"printer":"Office","state":"stopped","accepting":true,"reasons":["paused"],)"
              R"("message":"","waiting":12,"fit":{"verdict":"cut","percent":87,)"
              R"("detail":"The right edge is lost.","offLeftMm":0.0,"offTopMm":0.0,)"
              R"("offRightMm":0.0,"offBottomMm":0.0}})");
    // Changed after the bridge was built. The operation reads the member when it runs, so the next
    // task sees the failure.
    service.status_result = std::unexpected("Select a printer first");
    Recorder refused;
    bridge.handle("printer_status", json::object(), refused.reply());
    // The first task is still at the front of the list, already answered, so the new one has to be
    // taken from the back.
    pool.tasks.back()();
    ASSERT_TRUE(refused.only());
    EXPECT_FALSE(refused.only()->ok);
    EXPECT_EQ(refused.only()->json, json_text("Select a printer first"));
  }
}

// Unlike the status questions, these two commands change what gets printed and are queued with the
// prints. The status pool must stay empty, and the service must see nothing before the task runs.
TEST(CommandBridgeTest, CancelAndPrintAgainRunOnThePrintPool) {
  struct Case {
    const char* command;
    json args;
    std::string answer;
  };
  const Case cases[] = {
      {"cancel_waiting", json::object(), R"({"cancelled":3})"},
      {"cancel_waiting", nullptr, R"({"cancelled":3})"},
      {"print_again", json::object({{"jobId", "S1:F24"}}),
       R"({"ok":true,"jobId":"S1:F24:reprint:1","status":"submitted","message":"lp-10"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakeService service;
    HeldTasks pool;
    HeldTasks status_pool;
    CommandBridge bridge(service.operations(), pool.spawn(), status_pool.spawn());
    Recorder recorder;
    ASSERT_TRUE(bridge.handle(c.command, c.args, recorder.reply()));
    EXPECT_FALSE(recorder.only()) << "ran on the window's thread";
    EXPECT_TRUE(service.calls.empty());
    EXPECT_TRUE(status_pool.tasks.empty());
    ASSERT_EQ(pool.tasks.size(), 1u);
    std::thread(pool.tasks.front()).join();
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, c.answer);
  }
  FakeService service;
  // A failed cancel rejects with the service's text. Print again has no such path in the fake: it
  // returns a NativeResponse, as a manual print does.
  service.cancel_result = std::unexpected("the print system is not answering: no answer");
  HeldTasks pool;
  CommandBridge bridge(service.operations(), pool.spawn());
  Recorder recorder;
  bridge.handle("cancel_waiting", json::object(), recorder.reply());
  pool.tasks.front()();
  ASSERT_TRUE(recorder.only());
  EXPECT_FALSE(recorder.only()->ok);
  EXPECT_EQ(recorder.only()->json, json_text("the print system is not answering: no answer"));

  // Checks that the job ID reaches the service unchanged and once, colons included. The answer
  // itself was compared in the loop above.
  FakeService again;
  HeldTasks again_pool;
  CommandBridge again_bridge(again.operations(), again_pool.spawn());
  Recorder again_recorder;
  again_bridge.handle("print_again", json::object({{"jobId", "manual:F24:reprint:x"}}),
                      again_recorder.reply());
  again_pool.tasks.front()();
  EXPECT_EQ(again.printed_again, std::vector<std::string>{"manual:F24:reprint:x"});
}

// printer_watch is a plain call that returns its result to the caller, with no Reply and no queued
// task. The result has two layers to check: the watch itself, and the status inside it.
TEST(CommandBridgeTest, TheTrayCheckCallsTheWatch) {
  FakeService service;
  HeldTasks pool;
  CommandBridge bridge(service.operations(), pool.spawn());
  auto watch = bridge.printer_watch();
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->status);
  EXPECT_EQ(watch->status->state, "stopped");
  EXPECT_EQ(watch->longest_wait, std::chrono::seconds(41));
  EXPECT_EQ(service.calls, std::vector<std::string>{"printer_watch"});
}

TEST(ReplyTest, OnlyTheFirstAnswerOfManyThreadsIsDelivered) {
  std::atomic<int> delivered{0};
  {
    // The callback refers to delivered, which is declared outside this block so that it outlives
    // the Reply and all its copies.
    Reply reply([&](bool, std::string) { delivered.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // Each thread works on its own copy of the Reply, and the copies share one answered state.
      // Even values of i resolve and odd ones reject, so four of each compete and either kind may
      // win.
      threads.emplace_back([reply, i] {
        if (i % 2 == 0) {
          reply.resolve_json("1");
        } else {
          reply.reject("no");
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // Read after the block, when every copy is gone. This also shows that a Reply that was answered
  // sends nothing more when it is destroyed.
  EXPECT_EQ(delivered.load(), 1);
}

}  // namespace
}  // namespace pellora::desktop
