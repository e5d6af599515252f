// The executable as installed, in a private mount namespace where the test changes what the
// program meets: "/usr/bin/lp" or "/usr/bin/lpstat" replaced by a stand-in that never returns or
// writes without end (a stuck or broken spooler), or the data folder read-only or full. The
// program runs with its own limits (30 s for lp, 10 s for a listing).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "db/store.hpp"
#include "host_process.hpp"
#include "protocol/json_io.hpp"
#include "service_support.hpp"

namespace pellora::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kAdvice =
    ". Check paper output before manually reprinting; automatic retry is disabled.";

std::string request_frame(const nlohmann::json& request) { return test::frame(request.dump()); }

std::string print_frame(const std::string& code) {
  return test::print_label_frame("S1", code.front(), code.substr(1));
}

// A signalled process that nobody has reaped yet counts as gone.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto state = line.find(") ");
  return state != std::string::npos && line.compare(state + 2, 1, "Z") != 0;
}

class PrivateMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) {
      GTEST_SKIP() << "needs root and unshare to mount over a system command or folder";
    }
    protocol::AppSettings settings;
    settings.printerName = "Office";
    auto db = db::Database::open_in(home_.data_dir());
    ASSERT_TRUE(db && db->save_settings(settings));
  }

  // A host started after `mounts` (shell commands, with "$1" and so on taken from `arguments`)
  // have run in its own mount namespace; nothing of them is seen outside it.
  test::HostOptions host_after(const std::string& mounts, std::vector<std::string> arguments) {
    test::HostOptions o;
    o.args = {"chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/"};
    o.env = test::host_environment(home_.home());
    o.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
    o.wrapper = {"/usr/bin/unshare",
                 "-m",
                 "/bin/sh",
                 "-c",
                 mounts + " && shift " + std::to_string(arguments.size()) + " && exec \"$@\"",
                 "sh"};
    o.wrapper.insert(o.wrapper.end(), arguments.begin(), arguments.end());
    return o;
  }

  // A host whose commands (lp, lpstat) are the given shell script bodies.
  test::HostOptions host_with(const std::vector<std::pair<std::string, std::string>>& commands) {
    std::string mounts;
    std::vector<std::string> arguments;
    for (const auto& [command, body] : commands) {
      const auto stand_in = scratch_.path() / command;
      std::ofstream(stand_in) << "#!/bin/sh\n" << body << "\n";
      std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
      const std::size_t n = arguments.size();
      mounts += (mounts.empty() ? "" : " && ") + std::string("mount --bind \"$") +
                std::to_string(n + 1) + "\" \"$" + std::to_string(n + 2) + "\"";
      arguments.push_back(stand_in.string());
      arguments.push_back("/usr/bin/" + command);
    }
    return host_after(mounts, arguments);
  }
  test::HostOptions host_with(const std::string& command, const std::string& body) {
    return host_with({{command, body}});
  }

  std::vector<std::string> rows(const std::string& sql) {
    return testing::RawConnection(home_.data_dir() / "pellora.sqlite3").rows(sql);
  }

  // The stand-in writes its pid here before it hangs.
  std::filesystem::path pid_file() const { return scratch_.path() / "stand-in.pid"; }
  pid_t stand_in_pid() {
    pid_t pid = 0;
    std::ifstream(pid_file()) >> pid;
    return pid;
  }
  std::string hang() const {
    return "echo $$ > '" + pid_file().string() + "'; while :; do sleep 1; done";
  }

  testing::ScopedHome home_;
  testing::TempDir scratch_;
};

// Before: no answer ever, the row stuck in "submitting", every other connection waiting behind
// the operations lock. Now: lp is stopped at 30 s, the print is uncertain and never retried,
// and the waiting connection is answered.
TEST_F(PrivateMountTest, LpThatNeverReturnsIsStoppedAndThePrintIsUncertain) {
  test::HostProcess printing(host_with("lp", hang()));
  ASSERT_TRUE(printing.send(print_frame("F24")));
  for (int i = 0; i < 2000 && stand_in_pid() == 0; ++i) std::this_thread::sleep_for(10ms);
  const pid_t lp = stand_in_pid();
  ASSERT_GT(lp, 0) << "lp was never started";

  test::HostProcess waiting(host_with("lpstat", "exit 0"));
  ASSERT_TRUE(waiting.send(request_frame({{"type", "get_status"}, {"version", 1}})));

  const auto reply = printing.read_frame(90s);
  ASSERT_TRUE(reply.has_value()) << "no answer while lp hangs";
  const std::string message =
      "print submission failed: /usr/bin/lp did not finish within 30 s and was stopped" + kAdvice;
  EXPECT_EQ(*reply, R"({"ok":false,"status":"failed","code":"PRINT_UNCONFIRMED","message":")" +
                        message + R"("})");
  EXPECT_EQ(waiting.read_frame(60s),
            R"({"ok":true,"status":"ready","configured":true,"printerName":"Office"})");
  EXPECT_FALSE(running(lp)) << "the stuck lp was left running";
  EXPECT_EQ(rows("SELECT status, error FROM print_jobs"),
            std::vector<std::string>{"uncertain|" + message});

  // Never retried on its own.
  ASSERT_TRUE(printing.send(print_frame("F24")));
  EXPECT_EQ(nlohmann::json::parse(printing.read_frame(60s).value_or("{}")).value("message", ""),
            "Previous print result is uncertain. Check paper output and manually reprint if "
            "needed.");
  EXPECT_EQ(printing.finish().exit_status, 0);
  EXPECT_EQ(waiting.finish().exit_status, 0);
}

// Before: get_setup and save_setup never answered (the save was written) and blocked every other
// connection. Now: the listing fails with its error text at 10 s.
TEST_F(PrivateMountTest, LpstatThatNeverReturnsFailsTheListingWithItsText) {
  test::HostProcess host(host_with("lpstat", hang()));
  const std::string failed =
      R"({"ok":false,"status":"failed","code":"SETUP_FAILED","message":"unable to enumerate )"
      R"(printers: /usr/bin/lpstat did not finish within 10 s and was stopped"})";
  ASSERT_TRUE(host.send(request_frame({{"type", "get_setup"}, {"version", 1}})));
  EXPECT_EQ(host.read_frame(60s), failed);
  EXPECT_FALSE(running(stand_in_pid())) << "the stuck lpstat was left running";

  ASSERT_TRUE(host.send(request_frame({{"type", "set_paused"}, {"version", 1}, {"paused", true}})));
  EXPECT_EQ(host.read_frame(60s), R"({"ok":true,"status":"paused"})");
  EXPECT_EQ(host.finish().exit_status, 0);
}

// Before: resident memory grew past 11 GB and, under a memory limit, std::bad_alloc ended the
// host. Now: past 4 MiB the output is the command's failure.
TEST_F(PrivateMountTest, LpstatThatWritesWithoutEndFailsTheListing) {
  for (const std::string& body :
       {std::string("yes 'printer Office is idle.  enabled since Sat 01 Mar 2025'"),
        std::string("yes 'lpstat: No destinations added.' >&2; exit 1")}) {
    test::HostProcess host(host_with("lpstat", body));
    ASSERT_TRUE(host.send(request_frame({{"type", "get_setup"}, {"version", 1}}) +
                          request_frame({{"type", "get_status"}, {"version", 1}})));
    EXPECT_EQ(host.read_frame(60s),
              R"({"ok":false,"status":"failed","code":"SETUP_FAILED","message":"unable to )"
              R"(enumerate printers: /usr/bin/lpstat wrote more than 4 MiB of output and was )"
              R"(stopped"})")
        << body;
    EXPECT_EQ(host.read_frame(60s),
              R"({"ok":true,"status":"ready","configured":true,"printerName":"Office"})");
    const test::HostResult result = host.finish();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.errors, "");
  }
}

// Before: the 2 MB that lp wrote was stored whole as the print's reference, and every get_setup
// answered RESPONSE_TOO_LARGE until ten newer jobs pushed the row out; a long error text did the
// same. Now the row and the print's answer keep the first KiB, cut between two characters.
TEST_F(PrivateMountTest, PrintingCommandThatAnswersMegabytesIsKeptToItsFirstKibibyte) {
  const std::string e_acute = "\xC3\xA9";
  const std::string lpstat = R"(case "$1" in
    -p) echo 'printer Office is idle.  enabled since Sat 01 Mar 2025' ;;
    -d) echo 'system default destination: Office' ;;
  esac)";
  // 36 bytes, then two-byte characters: the last one that would fit is cut in half at 1021.
  const std::string head = "request id is Office-1 (1 file(s)): ";
  const std::string flood = "yes " + e_acute + " | tr -d '\\n' | head -c 2000000";
  // Whole characters up to 1021 bytes, then the ellipsis.
  const auto kept = [&](std::string text) {
    while (text.size() + e_acute.size() <= 1021) text += e_acute;
    return text + "\xE2\x80\xA6";
  };
  const std::string reference = kept(head);
  const std::string error = kept("print submission failed: ");
  ASSERT_EQ(reference.size(), 1023u);
  struct Case {
    std::string code;
    std::string lp;
    std::string row;  // status|error|spool reference
    std::string message;
  };
  const Case cases[] = {
      {"F1", "printf '" + head + "'; " + flood, "submitted|NULL|" + reference, reference},
      {"F2", flood + " >&2; exit 1", "uncertain|" + error + "|NULL", error},
  };
  for (const auto& c : cases) {
    const std::string& code = c.code;
    test::HostProcess host(host_with({{"lp", c.lp}, {"lpstat", lpstat}}));
    ASSERT_TRUE(
        host.send(print_frame(code) + request_frame({{"type", "get_setup"}, {"version", 1}})));
    const auto printed = nlohmann::json::parse(host.read_frame(60s).value_or("{}"));
    EXPECT_EQ(printed.value("message", ""), c.message) << code;
    EXPECT_EQ(
        rows("SELECT status, error, spool_reference FROM print_jobs WHERE code='" + code + "'"),
        std::vector<std::string>{c.row})
        << code;
    const auto setup = nlohmann::json::parse(host.read_frame(60s).value_or("{}"));
    EXPECT_EQ(setup.value("ok", false), true) << code << ": " << setup.dump().substr(0, 300);
    EXPECT_EQ(host.finish().exit_status, 0);
  }
}

// Fine before and kept so: every request is answered with the store's error, which names the
// file and the cause, and nothing stored changes.
TEST_F(PrivateMountTest, ReadOnlyDataFolderIsADatabaseErrorAndChangesNothing) {
  {
    auto db = db::Database::open_in(home_.data_dir());
    ASSERT_TRUE(db && db->register_job({"S1:A1", "S1", "L1", "A", "1", "A1", "t"}));
  }
  const auto before = rows("SELECT * FROM settings UNION ALL SELECT job_id FROM print_jobs");
  const std::string folder = home_.data_dir().string();
  test::HostProcess host(
      host_after(R"(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1")", {folder}));
  ASSERT_TRUE(host.send(request_frame({{"type", "get_status"}, {"version", 1}}) +
                        request_frame({{"type", "set_paused"}, {"version", 1}, {"paused", true}}) +
                        print_frame("A2") +
                        request_frame({{"type", "get_setup"}, {"version", 1}})));
  const std::string failed =
      R"({"ok":false,"status":"failed","code":"DATABASE_ERROR","message":"database error: )"
      R"(unable to open database file ()" +
      folder + "/pellora.sqlite3: Read-only file system (os error 30))\"}";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(host.read_frame(60s), failed) << "reply " << i;
  EXPECT_EQ(host.finish().exit_status, 0);
  EXPECT_EQ(rows("SELECT * FROM settings UNION ALL SELECT job_id FROM print_jobs"), before);
}

// A first start in a read-only home: the data folder itself cannot be made, and the answer
// names it. Before, it said only "file system error: Read-only file system (os error 30)".
TEST_F(PrivateMountTest, ReadOnlyFreshHomeNamesTheDataFolderItCannotMake) {
  const std::string fresh = (scratch_.path() / "fresh-home").string();
  std::filesystem::create_directory(fresh);
  test::HostOptions o =
      host_after(R"(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1")", {fresh});
  o.env = test::host_environment(fresh);
  o.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
  test::HostProcess host(o);
  ASSERT_TRUE(
      host.send(request_frame({{"type", "get_status"}, {"version", 1}}) + print_frame("A2")));
  const std::string failed =
      R"({"ok":false,"status":"failed","code":"DATABASE_ERROR","message":"file system error: )" +
      fresh + "/.local/share/pellora: Read-only file system (os error 30)\"}";
  EXPECT_EQ(host.read_frame(60s), failed);
  EXPECT_EQ(host.read_frame(60s), failed);
  EXPECT_EQ(host.finish().exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(fresh + "/.local"));
}

TEST_F(PrivateMountTest, DataFolderFullAtTheFirstSaveIsAnErrorAndTheStoreStaysUsable) {
  const std::string folder = home_.data_dir().string();
  test::HostProcess host(host_after(R"(mount -t tmpfs -o size=120k tmpfs "$1")", {folder}));
  protocol::AppSettings large;
  large.printerName = "Office";
  large.logoData = "data:image/png;base64," + std::string(600000, 'A');
  ASSERT_TRUE(
      host.send(request_frame({{"type", "save_setup"},
                               {"version", 1},
                               {"settings", nlohmann::json::parse(protocol::to_json(large))}}) +
                request_frame({{"type", "get_status"}, {"version", 1}}) +
                request_frame({{"type", "set_paused"}, {"version", 1}, {"paused", true}}) +
                request_frame({{"type", "get_status"}, {"version", 1}})));
  EXPECT_EQ(host.read_frame(60s),
            R"({"ok":false,"status":"failed","code":"INVALID_SETTINGS","message":"database )"
            R"(error: database or disk is full ()" +
                folder + "/pellora.sqlite3)\"}");
  EXPECT_EQ(host.read_frame(60s), R"({"ok":true,"status":"ready","configured":false})");
  EXPECT_EQ(host.read_frame(60s), R"({"ok":true,"status":"paused"})");
  EXPECT_EQ(host.read_frame(60s), R"({"ok":true,"status":"paused","configured":false})");
  EXPECT_EQ(host.finish().exit_status, 0);
}

}  // namespace
}  // namespace pellora::service
