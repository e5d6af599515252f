// The request service through the built executable, as Chrome drives it: frames in, frames
// out, one host process per connection, a private scheduler behind "/usr/bin/lp".

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "cups_fixture.hpp"
#include "db/store.hpp"
#include "host_process.hpp"
#include "label/label.hpp"
#include "printer/printer.hpp"
#include "protocol/json_io.hpp"
#include "service_support.hpp"

namespace pellora::service {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// The job id the host derives is show, colon, prefix and sequence, so "S1", 'F', "24" becomes
// S1:F24. The listing is not part of it, which is why most tests leave it at the default.
std::string print_frame(const std::string& show, char prefix, const std::string& sequence,
                        const std::string& listing = "L1") {
  return test::print_label_frame(show, prefix, sequence, listing);
}

std::string request_frame(const nlohmann::json& request) { return test::frame(request.dump()); }

// Gives an empty string for a file that does not exist yet; the kill test relies on this while it
// polls for a pid file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Each test gets a home folder of its own, where test code and host processes meet through the
// same SQLite file. The usual order is start_cups(), then save_printer(), then one or more hosts
// built from options(), then a look at the replies, the stored rows and the captured queue jobs.
class ServiceProgramTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE expands to a plain return. Call it before options(), which
  // points a host at the private scheduler only if that is already running.
  void start_cups() {
    auto started = test_support::CupsServer::start();
    ASSERT_TRUE(started) << started.error();
    cups_ = std::move(*started);
  }

  // Input given here is for run_host, which feeds it all at once; tests that drive a HostProcess
  // leave it empty and send frames themselves.
  test::HostOptions options(std::string input = {}) {
    test::HostOptions o;
    o.args = {"chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/"};
    o.env = test::host_environment(home_.home());
    if (cups_) o.env["CUPS_SERVER"] = cups_->socket_path().string();
    o.input = std::move(input);
    return o;
  }

  // Runs one host process over the frames and gives its replies.
  std::vector<std::string> exchange(const std::string& input) {
    const test::HostResult result = test::run_host(options(input));
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    std::string rest;
    auto replies = test::split_frames(result.output, &rest);
    // Nothing may remain once the output is split into frames, since a stray byte on standard
    // output would break the message channel.
    EXPECT_EQ(rest, "");
    return replies;
  }
  std::string exchange_one(const std::string& input) {
    auto replies = exchange(input);
    EXPECT_EQ(replies.size(), 1u);
    // The wrong count is already recorded above; the empty string only avoids indexing an empty
    // vector.
    return replies.empty() ? "" : replies[0];
  }

  // Writes to the store directly, without a host. Opening the store also creates its tables, so
  // tests that use raw SQL call this first. Everything but the printer name keeps its default.
  void save_printer(const std::string& name) {
    protocol::AppSettings settings;
    settings.printerName = name;
    auto db = db::Database::open_in(home_.data_dir());
    ASSERT_TRUE(db && db->save_settings(settings));
  }
  // Opens a new connection for each query and so reads what the hosts have committed. Columns come
  // back joined by '|', with a null shown as NULL, as in "submitted|NULL|request id is ...".
  std::vector<std::string> rows(const std::string& sql) {
    return testing::RawConnection(home_.data_dir() / "pellora.sqlite3").rows(sql);
  }
  // A label file exists while its print is under way and is gone once the print is answered. Tests
  // use the count both to see that a print has begun and to check that nothing is left behind. A
  // folder that was never made counts as zero.
  std::size_t label_files() {
    const auto dir = home_.data_dir() / "labels";
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
  }

  testing::ScopedHome home_;
  // Null until start_cups(). Declared after home_, so it is destroyed first.
  std::unique_ptr<test_support::CupsServer> cups_;
};

// Eight frames go to one process and eight replies must come back in the same order. The
// comparison is on text, not on parsed JSON, so key order and number formatting count too.
TEST_F(ServiceProgramTest, SettingsRequestsAnswerByteForByte) {
  start_cups();
  // The expected printers come from the same library call, made in the test process, so the test
  // does not fix which printers there are.
  const auto printers = printer::list_printers();
  ASSERT_TRUE(printers) << printers.error().display();
  // An explicit array, so that having no printers gives [] and not null.
  nlohmann::json printer_list = nlohmann::json::array();
  for (const auto& p : *printers) {
    printer_list.push_back(
        {{"displayName", p.displayName}, {"isDefault", p.isDefault}, {"name", p.name}});
  }
  const std::string setup_printers = protocol::to_compact_json(printer_list);

  // The order matters: each get_status shows the effect of what was sent before it. The request
  // with version 2 is followed by a valid one to show that a refusal does not end the channel.
  const std::string input =
      request_frame({{"type", "get_status"}, {"version", 1}}) +
      request_frame({{"type", "set_paused"}, {"version", 1}, {"paused", true}}) +
      request_frame({{"type", "get_status"}, {"version", 1}}) +
      request_frame({{"type", "set_prefixes"}, {"version", 1}, {"prefixes", {" f ", "b", "zz"}}}) +
      request_frame({{"type", "save_setup"},
                     {"version", 1},
                     {"settings",
                      {{"printerName", "Office"},
                       {"paperWidthIn", 1.5748031},
                       {"paperHeightIn", 0.5511811},
                       {"dpi", 203},
                       {"offsetXMm", -0.5},
                       {"offsetYMm", 0},
                       {"scalePercent", 100},
                       {"logoData", nullptr},
                       {"paused", false},
                       {"prefixes", {"c", "A"}}}}}) +
      request_frame({{"type", "get_setup"}, {"version", 1}}) +
      request_frame({{"type", "get_status"}, {"version", 2}}) +
      request_frame({{"type", "get_status"}, {"version", 1}});
  // The measures are held as floats, so 1.5748031 comes back as the nearest float written out as a
  // double, 1.574803113937378. A whole number in such a field gains a decimal (0 becomes 0.0),
  // while dpi stays an integer. The prefixes sent as "c" and "A" return in upper case and sorted.
  const std::string setup =
      R"({"ok":true,"setup":{"printers":)" + setup_printers +
      R"(,"recentJobs":[],"settings":{"dpi":203,"logoData":null,"offsetXMm":-0.5,)"
      R"("offsetYMm":0.0,"paperHeightIn":0.5511810779571533,)"
      R"("paperWidthIn":1.574803113937378,"paused":false,"prefixes":["A","C"],)"
      R"("printerName":"Office","scalePercent":100.0}},"status":"ready"})";
  // The setup text is expected twice because save_setup answers with the same body that a
  // following get_setup gives.
  EXPECT_EQ(exchange(input),
            (std::vector<std::string>{
                R"({"ok":true,"status":"ready","configured":false})",
                R"({"ok":true,"status":"paused"})",
                R"({"ok":true,"status":"paused","configured":false})",
                R"({"ok":true,"status":"ready"})",
                setup,
                setup,
                R"({"ok":false,"status":"failed","code":"UNSUPPORTED_VERSION",)"
                R"("message":"Only protocol version 1 is supported"})",
                R"({"ok":true,"status":"ready","configured":true,"printerName":"Office"})",
            }));
}

TEST_F(ServiceProgramTest, ProfileThatNoLongerValidatesStillAnswersStatus) {
  save_printer("Office");
  protocol::AppSettings stale;
  stale.printerName = "Office";
  // Outside the accepted 95 to 105.
  stale.scalePercent = 120.0f;
  // Raw SQL puts the value in the table without passing through the store's own save. The row to
  // update exists because save_printer() has run.
  testing::RawConnection(home_.data_dir() / "pellora.sqlite3")
      .exec("UPDATE settings SET value='" + protocol::to_json(stale) + "'");
  // Both changing requests fail with this one text and differ only in their code. The status
  // request still finds the printer name, and it reports "ready" because the pause was not saved.
  const std::string invalid = "settings data is invalid: Scale must be between 95% and 105%";
  EXPECT_EQ(
      exchange(request_frame({{"type", "set_paused"}, {"version", 1}, {"paused", true}}) +
               request_frame({{"type", "set_prefixes"}, {"version", 1}, {"prefixes", {"A"}}}) +
               request_frame({{"type", "get_status"}, {"version", 1}})),
      (std::vector<std::string>{
          R"({"ok":false,"status":"failed","code":"DATABASE_ERROR","message":")" + invalid + "\"}",
          R"({"ok":false,"status":"failed","code":"INVALID_SETTINGS","message":")" + invalid +
              "\"}",
          R"({"ok":true,"status":"ready","configured":true,"printerName":"Office"})"}));
}

// Follows a single store through first print, repeat, refusal, reprint and manual label. Most
// steps run in a new process, so what is remembered between them can only come from the database.
TEST_F(ServiceProgramTest, PrintsReachTheQueueOnceWhateverIsSentAgain) {
  start_cups();
  save_printer("Office");
  const std::string reply = exchange_one(print_frame("S1", 'F', "24"));
  auto jobs = cups_->wait_for_jobs(1);
  ASSERT_TRUE(jobs) << jobs.error();
  // The scheduler numbers the jobs, so the expected reference is built from the captured job's id.
  // The same text must appear in the reply and in the stored row.
  const std::string reference =
      "request id is Office-" + std::to_string((*jobs)[0].id) + " (1 file(s))";
  EXPECT_EQ(reply,
            R"({"ok":true,"jobId":"S1:F24","status":"submitted","message":")" + reference + "\"}");
  EXPECT_EQ(rows("SELECT status, error, spool_reference FROM print_jobs"),
            std::vector<std::string>{"submitted|NULL|" + reference});
  const std::string& png = (*jobs)[0].data;
  // The checks below read up to byte 26 of the PNG: 8 bytes of signature, 8 of chunk length and
  // type, 4 each for width and height, then bit depth and colour type.
  ASSERT_GE(png.size(), 26u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Big-endian: 0x0196 is 406 and 0xcb is 203. The length is passed explicitly because the literal
  // starts with zero bytes and would otherwise be taken as empty.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x01\x96\0\0\0\xcb", 8));  // 406 x 203
  EXPECT_EQ(png.substr(24, 2), std::string("\x08\x00", 2));                // 8-bit grey
  EXPECT_EQ(label_files(), 0u);

  // Sent again, in another process: recognised, not printed.
  EXPECT_EQ(exchange_one(print_frame("S1", 'F', "24")),
            R"({"ok":true,"jobId":"S1:F24","status":"duplicate",)"
            R"("message":"Duplicate automatic print suppressed"})");

  // A queue that refuses: the outcome is uncertain and the job is never sent again.
  ASSERT_TRUE(cups_->reject_jobs("Office"));
  const auto refused = nlohmann::json::parse(exchange_one(print_frame("S1", 'F', "25")));
  EXPECT_EQ(refused["code"], "PRINT_UNCONFIRMED");
  EXPECT_THAT(refused["message"].get<std::string>(),
              EndsWith(". Check paper output before manually reprinting; automatic retry is "
                       "disabled."));
  ASSERT_TRUE(cups_->accept_jobs("Office"));
  // The queue accepts jobs again, yet the stored uncertain state still decides. lp may have handed
  // the label over before failing, so a repeat could print it twice.
  EXPECT_EQ(exchange_one(print_frame("S1", 'F', "25")),
            R"({"ok":false,"status":"failed","code":"PRINT_UNCONFIRMED","message":"Previous )"
            R"(print result is uncertain. Check paper output and manually reprint if needed."})");

  // The last submitted label again, and a manual label sent twice with one request id.
  const std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  // The job id is made from the upper-cased code and the request id, so sending this same frame
  // twice gives the same id and the second is suppressed. A new request id would print again.
  const auto manual = request_frame(
      {{"type", "print_manual_label"}, {"version", 1}, {"code", "g7"}, {"requestId", id}});
  auto replies =
      exchange(request_frame({{"type", "reprint_last"}, {"version", 1}}) + manual + manual);
  ASSERT_EQ(replies.size(), 3u);
  const auto reprint = nlohmann::json::parse(replies[0]);
  EXPECT_EQ(reprint["status"], "submitted");
  // The source is F24 although F25 was asked for later, because F25 was never recorded as
  // submitted.
  EXPECT_THAT(reprint["jobId"].get<std::string>(), StartsWith("S1:F24:reprint:"));
  EXPECT_EQ(nlohmann::json::parse(replies[1])["jobId"], "manual:G7:reprint:" + id);
  EXPECT_EQ(nlohmann::json::parse(replies[1])["status"], "submitted");
  EXPECT_EQ(replies[2], R"({"ok":true,"jobId":"manual:G7:reprint:)" + id +
                            R"(","status":"duplicate","message":"Duplicate automatic print )"
                            R"(suppressed"})");

  // Exactly three labels in all: the first print, the reprint, the manual label.
  EXPECT_EQ(nlohmann::json::parse(exchange_one(print_frame("S1", 'A', "1")))["status"],
            "submitted");
  // Those three plus the A1 just sent make four. A1 goes last, so a label from the refused F25 or
  // from one of the duplicates would show up as an extra job.
  auto all = cups_->wait_for_jobs(4);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(label_files(), 0u);
}

// A job sent again is the commonest request of a live show, and a refused one costs as little:
// both are answered from the store and the message rules without the printing libraries.
TEST_F(ServiceProgramTest, DuplicateAndRefusedJobsLoadNoPrintingLibrary) {
  start_cups();
  save_printer("Office");
  // Printed by a separate process, so the libraries it loads do not appear in the map of the
  // process examined below.
  ASSERT_THAT(exchange_one(print_frame("S1", 'F', "24")), ::testing::HasSubstr("submitted"));

  // Kept open and fed one frame at a time, because its memory map can be read only while it is
  // alive.
  test::HostProcess process(options());
  // The blank listing comes with the id of a job already submitted and must still give
  // INVALID_JOB, not "duplicate": the message rules are applied before the store is asked.
  const struct {
    std::string frame;
    std::string status;
  } cases[] = {
      {print_frame("S1", 'F', "24"), R"("status":"duplicate")"},
      {print_frame("S1", 'Q', "24"), R"("code":"INVALID_JOB")"},       // prefix not enabled
      {print_frame("S1", 'F', "2x"), R"("code":"INVALID_JOB")"},       // not a code
      {print_frame("S1", 'F', "24", " "), R"("code":"INVALID_JOB")"},  // blank listing
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(process.send(c.frame));
    const auto reply = process.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, ::testing::HasSubstr(c.status));
  }
  const std::string loaded = test::mapped_files(process.pid());
  // Guards the checks that follow. With an empty map every library would seem to be absent and the
  // test would pass without proving anything.
  ASSERT_NE(loaded.find("libsqlite3"), std::string::npos) << "the map was not readable";
  for (const char* library : {"libpellora-print", "libfontconfig", "libfreetype", "libharfbuzz",
                              "libpng16", "libjpeg", "libsdbus-c++"}) {
    EXPECT_EQ(loaded.find(library), std::string::npos) << library << " loaded without a print";
  }
  EXPECT_EQ(process.finish().exit_status, 0);
}

// The P21's Bluetooth link (D-Bus and BlueZ) is a module of its own: a print on a CUPS queue
// goes through the print module without loading it; listing the printers loads it.
TEST_F(ServiceProgramTest, BluetoothModuleIsLoadedForTheP21ListingNotForACupsPrint) {
  start_cups();
  save_printer("Office");
  test::HostProcess process(options());
  ASSERT_TRUE(process.send(print_frame("S1", 'F', "24")));
  const auto reply = process.read_frame();
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, ::testing::HasSubstr(R"("status":"submitted")"));
  // Read after the reply, when the whole print path has run.
  const std::string loaded = test::mapped_files(process.pid());
  ASSERT_NE(loaded.find("libpellora-print"), std::string::npos) << "the map was not readable";
  for (const char* library : {"libpellora-p21", "libsdbus-c++"}) {
    EXPECT_EQ(loaded.find(library), std::string::npos) << library << " loaded for a CUPS print";
  }

  // The printer list offers the paired P21s, which only the Bluetooth module can ask for.
  ASSERT_TRUE(process.send(request_frame({{"type", "get_setup"}, {"version", 1}})));
  const auto setup = process.read_frame();
  ASSERT_TRUE(setup);
  EXPECT_THAT(*setup, ::testing::HasSubstr(R"("ok":true)"));
  // Also proves that this module name can be found in the map at all, which gives the absence
  // check above its meaning.
  EXPECT_NE(test::mapped_files(process.pid()).find("libpellora-p21"), std::string::npos);
  EXPECT_EQ(process.finish().exit_status, 0);
}

TEST_F(ServiceProgramTest, RenderFailureIsPrintedOnceTheProfileIsFixed) {
  start_cups();
  protocol::AppSettings settings;
  settings.printerName = "Office";
  settings.logoData = "data:image/jpeg;base64,/9j/";  // a JPEG that ends before it begins
  {
    auto db = db::Database::open_in(home_.data_dir());
    ASSERT_TRUE(db && db->save_settings(settings));
  }
  const auto failed = nlohmann::json::parse(exchange_one(print_frame("S1", 'B', "3")));
  EXPECT_EQ(failed["code"], "RENDER_FAILED");
  // The stored error is the message the extension received, word for word.
  EXPECT_EQ(rows("SELECT status, error FROM print_jobs"),
            std::vector<std::string>{"failed|" + failed["message"].get<std::string>()});
  // Kept so the last check can tell an updated row from a replaced one: the creation time must
  // survive the second attempt.
  const std::string created = rows("SELECT created_at FROM print_jobs")[0];

  auto fixed = settings;
  fixed.logoData.reset();
  nlohmann::json save = {{"type", "save_setup"},
                         {"version", 1},
                         {"settings", nlohmann::json::parse(protocol::to_json(fixed))}};
  // The save goes first in the same input, so the print that follows already sees the profile
  // without the logo. The job runs again under the same id because a failed render never reached
  // the queue, unlike an uncertain print, which is not repeated.
  auto replies = exchange(request_frame(save) + print_frame("S1", 'B', "3"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(replies[1])["status"], "submitted");
  EXPECT_EQ(rows("SELECT created_at, status FROM print_jobs"),
            std::vector<std::string>{created + "|submitted"});
}

// A logo that makes the SVG library abort costs that print alone: the host answers
// RENDER_FAILED and goes on answering on the same channel, every time.
TEST_F(ServiceProgramTest, LogoThatAbortsTheSvgLibraryFailsOnlyItsPrint) {
  start_cups();
  protocol::AppSettings settings;
  settings.printerName = "Office";
  std::string ones;
  // An order of 21 needs a matrix of 21 x 21 = 441 values, here all ones separated by single
  // spaces.
  for (int i = 0; i < 441; ++i) ones += i ? " 1" : "1";
  settings.logoData =
      "data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'>"
      "<filter id='f'><feConvolveMatrix order='21' kernelMatrix='" +
      ones + "'/></filter><rect width='10' height='10' filter='url(#f)'/></svg>";
  {
    auto db = db::Database::open_in(home_.data_dir());
    ASSERT_TRUE(db && db->save_settings(settings));
  }
  // Two prints, to show that the second abort is handled like the first, and then a status request
  // that needs the host itself to be alive.
  const auto replies = exchange(print_frame("S1", 'B', "3") + print_frame("S1", 'B', "4") +
                                request_frame({{"type", "get_status"}, {"version", 1}}));
  ASSERT_EQ(replies.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const auto failed = nlohmann::json::parse(replies[i]);
    EXPECT_EQ(failed["code"], "RENDER_FAILED");
    // Signal 6 is SIGABRT on Linux. It ends the renderer and not the host, which reports it in the
    // message.
    EXPECT_THAT(failed["message"].get<std::string>(),
                StartsWith("SVG error: the SVG renderer was ended by signal 6"));
  }
  EXPECT_EQ(nlohmann::json::parse(replies[2])["ok"], true);
  EXPECT_EQ(label_files(), 0u);
}

// Setup answers carry the profile and the latest jobs; a store grown past what one reply may
// hold must not end the channel.
TEST_F(ServiceProgramTest, OversizedSetupAnswerIsReplacedAndTheChannelGoesOn) {
  start_cups();
  save_printer("Office");
  {
    testing::RawConnection conn(home_.data_dir() / "pellora.sqlite3");
    // Ten rows of 110,000 characters hold 1,100,000 bytes, more than the 1 MiB (1,048,576 bytes)
    // that Chrome accepts in one message from a host. Each row needs its own job_id, hence A0 to
    // A9, though all name the same source job.
    for (int i = 0; i < 10; ++i) {
      const std::string listing(110'000, 'x');
      ASSERT_EQ(conn.exec("INSERT INTO print_jobs (job_id, source_job_id, code, payload_json, "
                          "status, created_at, updated_at, error, spool_reference) "
                          "VALUES('S1:A" +
                          std::to_string(i) + "', 'S1:A1', 'A1', '{\"listingId\":\"" + listing +
                          "\"}', 'submitted', 't', 't', NULL, NULL)"),
                "");
    }
  }
  EXPECT_EQ(exchange(request_frame({{"type", "get_setup"}, {"version", 1}}) +
                     request_frame({{"type", "get_status"}, {"version", 1}})),
            (std::vector<std::string>{
                R"({"ok":false,"status":"failed","code":"RESPONSE_TOO_LARGE","message":"Saved )"
                R"(settings are too large. Remove the old logo in the print helper and upload )"
                R"(it again in the extension."})",
                R"({"ok":true,"status":"ready","configured":true,"printerName":"Office"})"}));
}

TEST_F(ServiceProgramTest, SecondProcessWaitsForTheFirstsPrintAndNeitherFails) {
  start_cups();
  save_printer("Office");
  cups_->pause();  // the first host's lp now blocks inside its print, holding the lock
  test::HostProcess first(options());
  ASSERT_TRUE(first.send(print_frame("S1", 'C', "1")));
  // Let the first host take the lock before the second asks for it.
  for (int i = 0; i < 500 && label_files() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(label_files(), 1u);
  test::HostProcess second(options());
  ASSERT_TRUE(
      second.send(request_frame({{"type", "set_paused"}, {"version", 1}, {"paused", true}})));
  // Silence is the expected result here. The pause has to stay well under the 30 s limit for lp,
  // or the first print would end as uncertain.
  EXPECT_FALSE(second.read_frame(std::chrono::milliseconds(1500)).has_value())
      << "the second request did not wait for the lock";
  // Must come before the first reply is read, as that host cannot answer while its lp is blocked.
  cups_->resume();
  auto first_reply = first.read_frame();
  ASSERT_TRUE(first_reply.has_value());
  EXPECT_EQ(nlohmann::json::parse(*first_reply)["status"], "submitted");
  EXPECT_EQ(second.read_frame(), R"({"ok":true,"status":"paused"})");
  EXPECT_EQ(first.finish().exit_status, 0);
  EXPECT_EQ(second.finish().exit_status, 0);
}

TEST_F(ServiceProgramTest, OpenSettingsStartsTheWindowAndTheChannelGoesOn) {
  auto o = options();
  o.env["QT_QPA_PLATFORM"] = "pellora-test-no-display";  // the window fails fast, after its
                                                         // start has rewritten the manifest
  test::HostProcess host(o);
  ASSERT_TRUE(host.send(request_frame({{"type", "open_settings"}, {"version", 1}})));
  // The reply does not depend on the window, which fails to open here.
  EXPECT_EQ(host.read_frame(), R"({"ok":true,"status":"ready","message":"Settings opened"})");
  ASSERT_TRUE(host.send(request_frame({{"type", "get_status"}, {"version", 1}})));
  EXPECT_EQ(host.read_frame(), R"({"ok":true,"status":"ready","configured":false})");
  const auto manifest =
      home_.home() / ".config/google-chrome/NativeMessagingHosts/com.pellora.host.json";
  // The window runs beside the host and may get to the manifest after the reply, so the test polls
  // for up to 10 s.
  for (int i = 0; i < 1000 && !std::filesystem::exists(manifest); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(manifest)) << "the desktop mode never started";
  EXPECT_EQ(host.finish().exit_status, 0);
}

// Many connections at once, each sending jobs that others send too: every distinct job id
// reaches the queue exactly once and nobody is told the helper is busy.
TEST_F(ServiceProgramTest, ConcurrentHostsPrintEachDistinctJobOnce) {
  start_cups();
  save_printer("Office");
  constexpr int kHosts = 20;
  constexpr int kRequests = 50;
  constexpr int kDistinct = 40;
  std::vector<std::unique_ptr<test::HostProcess>> hosts;
  std::vector<std::string> inputs(kHosts);
  for (int h = 0; h < kHosts; ++h) {
    for (int r = 0; r < kRequests; ++r) {
      // 3 and 40 share no factor, so 40 consecutive requests of a host cover all 40 jobs, and the
      // last ten of its 50 repeat its first ten. The term h * 7 makes each host start at a
      // different job. For n = 9 the code is C9, since 9 % 7 = 2.
      const int n = (h * 7 + r * 3) % kDistinct;
      inputs[h] += print_frame("SHOW", static_cast<char>('A' + n % 7), std::to_string(n));
    }
  }
  std::vector<std::thread> feeders;
  // Sized in advance so that each thread writes to its own element and no lock is needed.
  std::vector<test::HostResult> results(kHosts);
  for (int h = 0; h < kHosts; ++h) {
    // h is captured by value because the loop goes on changing it while the threads run.
    feeders.emplace_back([&, h] { results[h] = test::run_host(options(inputs[h])); });
  }
  for (auto& f : feeders) f.join();

  std::map<std::string, int> answers;
  int submitted = 0;
  for (const auto& result : results) {
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    const auto replies = test::split_frames(result.output);
    EXPECT_EQ(replies.size(), static_cast<std::size_t>(kRequests));
    for (const auto& reply : replies) {
      const auto value = nlohmann::json::parse(reply);
      // Failures carry a code and successes only a status, so this gives one name for either kind.
      const std::string outcome = value.value("code", value["status"].get<std::string>());
      ++answers[outcome];
      if (outcome == "submitted") ++submitted;
    }
  }
  EXPECT_EQ(submitted, kDistinct);
  // 20 x 50 - 40 = 960.
  EXPECT_EQ(answers["duplicate"], kHosts * kRequests - kDistinct);
  EXPECT_EQ(answers.size(), 2u) << "answers other than submitted or duplicate";

  auto jobs = cups_->wait_for_jobs(kDistinct);
  ASSERT_TRUE(jobs) << jobs.error();
  std::set<std::string> references;
  for (const auto& j : *jobs) {
    references.insert("request id is Office-" + std::to_string(j.id) + " (1 file(s))");
  }
  const auto stored = rows("SELECT spool_reference FROM print_jobs WHERE status='submitted'");
  // Compared as sets, because the order in which hosts won the lock is not fixed. Equality ties
  // each queue job to one stored row.
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), references);
  EXPECT_EQ(jobs->size(), static_cast<std::size_t>(kDistinct));
  EXPECT_EQ(rows("SELECT count(*) FROM print_jobs"),
            std::vector<std::string>{std::to_string(kDistinct)});
}

// Hosts killed at arbitrary moments of their prints: no job id ever reaches the queue twice,
// the database stays whole, and a killed job sent again is never printed a second time.
TEST_F(ServiceProgramTest, KilledHostsNeverPrintAJobTwice) {
  start_cups();
  save_printer("Office");
  // Slows each job in the queue, so that kills also land while jobs are still being processed.
  cups_->set_backend_behaviour({.delay = std::chrono::milliseconds(20)});
  constexpr int kRounds = 40;
  constexpr int kPerRound = 5;
  constexpr int kDistinct = 60;

  // Every code has its own job id; the renderer is deterministic, so a captured document tells
  // which code (and so which job id) it was printed for.
  protocol::AppSettings settings;
  // Must match what save_printer() stored, or the images rendered here would differ from those the
  // hosts print.
  settings.printerName = "Office";
  std::map<std::string, std::string> code_of_png;
  auto code_of = [](int n) {
    return std::string(1, static_cast<char>('A' + n % 7)) + std::to_string(n);
  };
  testing::TempDir scratch;
  for (int n = 0; n < kDistinct; ++n) {
    auto png = label::render_label(code_of(n), settings, scratch.path());
    ASSERT_TRUE(png) << png.error().display();
    code_of_png[read_file(*png)] = code_of(n);
  }
  // Two codes with the same image would share one map entry, and a captured document could no
  // longer be traced to its job.
  ASSERT_EQ(code_of_png.size(), static_cast<std::size_t>(kDistinct));

  // Each round draws five codes and then one delay from this sequence, so an added draw changes
  // every later round.
  std::mt19937 random(20250301);  // fixed: the same kills every run
  const auto pid_file = scratch.path() / "host.pid";
  for (int round = 0; round < kRounds; ++round) {
    std::string input;
    for (int i = 0; i < kPerRound; ++i) {
      const int n = static_cast<int>(random() % kDistinct);
      input += print_frame("SHOW", code_of(n)[0], code_of(n).substr(1));
    }
    // Without this the loop below could read the pid of the previous round's host.
    std::filesystem::remove(pid_file);
    auto o = options();
    // The shell writes its own pid and then exec replaces it with the host under that same pid, so
    // the signal reaches the host and not a parent shell. The final "sh" becomes $0, leaving the
    // host's command line in "$@".
    o.wrapper = {"/bin/sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec \"$@\"", "sh"};
    test::HostProcess host(o);
    ASSERT_TRUE(host.send(input));
    std::string pid_text;
    // The newline that echo writes last shows that the number is complete. Waits about 4 s at
    // most.
    for (int i = 0; i < 2000 && pid_text.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pid_text = read_file(pid_file);
    }
    ASSERT_NE(pid_text.find('\n'), std::string::npos) << "the host never started";
    const pid_t pid = std::stoi(pid_text);
    // 0 to 399 ms, so that kills fall anywhere from start-up to after the last print.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    ::kill(pid, SIGKILL);
    // The exit status is ignored, since the process was killed on purpose.
    host.finish();
  }

  // Every job sent again, by a host left alone: only jobs that never got as far as "submitting"
  // may print now.
  std::string all;
  for (int n = 0; n < kDistinct; ++n) {
    all += print_frame("SHOW", code_of(n)[0], code_of(n).substr(1));
  }
  std::map<std::string, int> outcomes;
  for (const auto& reply : exchange(all)) {
    const auto value = nlohmann::json::parse(reply);
    ++outcomes[value.value("code", value["status"].get<std::string>())];
  }
  // A job is either printed now, known as submitted, or left uncertain by a kill. Any other
  // answer, such as a database error, means that a kill damaged more than its own job.
  for (const auto& [outcome, count] : outcomes) {
    EXPECT_TRUE(outcome == "submitted" || outcome == "duplicate" || outcome == "PRINT_UNCONFIRMED")
        << outcome << " x" << count;
  }

  EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Whatever a killed host handed to lp finishes printing; count once the queue is idle.
  const auto settled = rows(
      "SELECT count(*) FROM print_jobs WHERE status IN "
      "('submitted')")[0];
  // The submitted rows are only a lower bound: a job whose host died after lp had taken it is
  // stored as uncertain and may still print. The fixed wait below gives those time to arrive.
  auto jobs = cups_->wait_for_jobs(static_cast<std::size_t>(std::stoi(settled)));
  ASSERT_TRUE(jobs) << jobs.error();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::map<std::string, int> printed;
  for (const auto& j : cups_->captured_jobs()) {
    auto found = code_of_png.find(j.data);
    ASSERT_NE(found, code_of_png.end()) << "a document that is no label of ours";
    ++printed[found->second];
  }
  // A code missing from the map is allowed, because a host killed before lp took the label leaves
  // a job that is never printed. Only a count above one breaks the rule.
  for (const auto& [code, count] : printed) EXPECT_EQ(count, 1) << code << " printed twice";
  RecordProperty("labels_printed", static_cast<int>(printed.size()));
}

}  // namespace
}  // namespace pellora::service
