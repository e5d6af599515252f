// A host that the browser keeps running while the program is upgraded under it: the channel
// goes to the program installed now between two messages, but only once that program is seen
// to start; a module that could not be loaded is tried again at the next request, and a module
// of another build is never loaded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cups_fixture.hpp"
#include "host_process.hpp"
#include "platform/build_version.hpp"
#include "platform/whole_file.hpp"
#include "test_files.hpp"

namespace pellora::test {
namespace {

namespace fs = std::filesystem;

const std::string kStatus = R"({"type":"get_status","version":1})";
const std::string kSetup = R"({"type":"get_setup","version":1})";

// A copy of the program in a folder of its own, with no module beside it.
class ProgramCopy {
 public:
  ProgramCopy() : dir_("pellora-upgrade") { fs::copy_file(host_executable(), path()); }
  fs::path path() const { return dir_.path() / "pellora"; }
  fs::path folder() const { return dir_.path(); }

  // What an upgrade does: the new file is written beside and renamed over the program.
  void replace_with(const std::string& text) const { install("pellora", text); }

  // The same for any file of the program's folder (a module).
  void install(const std::string& name, const std::string& bytes) const {
    const fs::path staged = folder() / (name + ".new");
    ASSERT_TRUE(platform::write_whole_file(staged, bytes).has_value()) << staged;
    fs::permissions(staged, fs::perms::owner_all);
    fs::rename(staged, folder() / name);
  }

 private:
  TempDir dir_;
};

// The browser's host, started from the program's copy, with a home of its own.
HostOptions native_host(const ProgramCopy& program, const TempDir& home) {
  HostOptions o;
  o.executable = program.path();
  o.args = {"--native-host"};
  o.env = host_environment(home.path());
  return o;
}

TEST(HostUpgrade, TheInstalledProgramTakesTheChannelBetweenTwoMessages) {
  const ProgramCopy program;
  const TempDir home("pellora-home");
  HostProcess host(native_host(program, home));
  const pid_t pid = host.pid();
  ASSERT_TRUE(host.send(frame(kStatus)));
  ASSERT_TRUE(host.read_frame().has_value());

  // The program installed now records how it was started and everything it is given.
  const fs::path record = program.folder() / "record";
  program.replace_with(
      "#!/bin/sh\n"
      "if [ \"$1\" = --version ]; then echo 'pellora 9.9.9'; exit 0; fi\n"
      "echo \"$$ $*\" > '" +
      record.string() + ".args'\n" + "exec cat > '" + record.string() + "'\n");
  const std::string next = frame(kSetup) + frame(kStatus);
  ASSERT_TRUE(host.send(next));
  HostResult result = host.finish();

  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(result.output, "") << "no answer from the replaced program after the hand-over";
  EXPECT_EQ(file_text(record), next) << "every byte of the next messages, none read before";
  // The same process, now the installed program, with the browser's arguments.
  EXPECT_EQ(file_text(record.string() + ".args"), std::to_string(pid) + " --native-host\n");
}

TEST(HostUpgrade, AModuleThatCouldNotBeLoadedIsTriedAgain) {
  const ProgramCopy program;
  const TempDir home("pellora-home");
  HostProcess host(native_host(program, home));
  const auto setup_message = [&host] {
    EXPECT_TRUE(host.send(frame(kSetup)));
    const auto reply = host.read_frame();
    EXPECT_TRUE(reply.has_value());
    return nlohmann::json::parse(reply.value_or("{}")).value("message", "");
  };

  EXPECT_TRUE(setup_message().starts_with("the print module could not be loaded: "));
  // The module arrives (an upgrade finishing, a rollback): the same host now loads it.
  for (const char* module : {"libpellora-print.so", "libpellora-p21.so"}) {
    fs::copy_file(host_executable().parent_path() / module, program.folder() / module);
  }
  const std::string after = setup_message();
  EXPECT_FALSE(after.starts_with("the print module could not be loaded")) << after;
  EXPECT_EQ(host.finish().exit_status, 0);
}

std::string file_bytes(const fs::path& path) {
  auto bytes = platform::read_whole_text_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or("");
}

// `bytes` with every `from` replaced by `to`, of the same length; fails the test when none is.
std::string patched(std::string bytes, std::string_view from, std::string_view to) {
  EXPECT_EQ(from.size(), to.size());
  std::size_t count = 0;
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) {
    bytes.replace(at, from.size(), to);
    ++count;
  }
  EXPECT_GT(count, 0u) << from;
  return bytes;
}

TEST(HostUpgrade, AProgramThatDoesNotStartNeverTakesTheChannel) {
  struct Case {
    const char* what;
    std::string program;  // "RUNS" stands for the file that records each start's arguments
    const char* runs;     // what that file holds in the end
  } cases[] = {
      {"ends at once, as with a library missing",
       "#!/bin/sh\necho \"$*\" >> 'RUNS'\n"
       "echo 'pellora: error while loading shared libraries: libx.so.1: cannot open shared "
       "object file: No such file or directory' >&2\nexit 127\n",
       "--version\n"},
      {"answers something else than its version",
       "#!/bin/sh\necho \"$*\" >> 'RUNS'\necho 'Usage: pellora'\n", "--version\n"},
      {"is no program at all", "not a program\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramCopy program;
    const TempDir home("pellora-home");
    const fs::path runs = program.folder() / "runs";
    HostProcess host(native_host(program, home));
    ASSERT_TRUE(host.send(frame(kStatus)));
    ASSERT_TRUE(host.read_frame().has_value());

    std::string text = c.program;
    if (const auto at = text.find("RUNS"); at != std::string::npos) {
      text.replace(at, 4, runs.string());
    }
    program.replace_with(text);
    // Every message is answered by this host, and the program that failed is tried once.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(host.send(frame(kStatus)));
      const auto reply = host.read_frame();
      ASSERT_TRUE(reply.has_value()) << "round " << round;
      EXPECT_EQ(nlohmann::json::parse(*reply).value("ok", false), true) << *reply;
    }
    const HostResult result = host.finish();
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(file_text(runs), c.runs);
    EXPECT_NE(result.errors.find("native messaging host: could not hand the channel to " +
                                 program.path().string() + ": "),
              std::string::npos)
        << result.errors;
  }
}

// A package whose program cannot start (a library it needs is missing) installed while the
// browser keeps two hosts open: one that has printed (its print module loaded) and one that has
// not. Neither hands its channel over, neither dies, every label is answered; none is lost, and
// after the repair each prints exactly once.
TEST(HostUpgrade, ABrokenUpgradeLosesNoLabel) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private print scheduler runs as root";
  auto cups = test_support::CupsServer::start(test_support::CupsOptions{.queues = {"Office"}});
  ASSERT_TRUE(cups) << cups.error();
  const ProgramCopy program;
  const fs::path built = host_executable().parent_path();
  const std::vector<std::string> modules{"libpellora-print.so", "libpellora-p21.so"};
  for (const auto& module : modules) fs::copy_file(built / module, program.folder() / module);
  const TempDir home("pellora-home");
  auto options = native_host(program, home);
  options.env["CUPS_SERVER"] = (*cups)->socket_path().string();

  const std::string save =
      R"({"type":"save_setup","version":1,"settings":{"printerName":"Office","paperWidthIn":2.0,)"
      R"("paperHeightIn":1.0,"dpi":203,"offsetXMm":0.0,"offsetYMm":0.0,"scalePercent":100.0,)"
      R"("logoData":null,"paused":false,"prefixes":["F"]}})";
  HostOptions saving = options;
  saving.input = frame(save);
  ASSERT_EQ(split_frames(run_host(saving).output).size(), 1u);
  // Has printed (and listed nothing): the print module is in it, the P21's is not.
  HostProcess printed(options);
  const auto print = [](HostProcess& host, const std::string& sequence) {
    EXPECT_TRUE(host.send(print_label_frame("S1", 'F', sequence)));
    const auto reply = host.read_frame();
    EXPECT_TRUE(reply.has_value()) << "F" << sequence << " was not answered";
    return nlohmann::json::parse(reply.value_or("{}"));
  };
  EXPECT_EQ(print(printed, "1").value("status", ""), "submitted");
  HostProcess fresh(options);  // has only answered a status request
  ASSERT_TRUE(fresh.send(frame(kStatus)));
  ASSERT_TRUE(fresh.read_frame().has_value());

  // The broken package: its program needs a library that is not there, and its modules are
  // another build's (the same code naming another version).
  HostOptions ask_version = options;
  ask_version.args = {"--version"};
  ask_version.executable = host_executable();
  const HostResult installed = run_host(ask_version);
  const auto answered = platform::read_version_answer(installed.output);
  ASSERT_TRUE(answered.has_value());
  const std::string version(*answered);
  std::string other = version;
  other.back() = other.back() == '0' ? '1' : '0';
  for (const auto& module : modules) {
    program.install(module, patched(file_bytes(built / module), version, other));
  }
  program.replace_with(
      patched(file_bytes(host_executable()), "libsqlite3.so.0", "libsqlite3.so.9"));
  ask_version.executable = program.path();
  const HostResult broken = run_host(ask_version);
  ASSERT_EQ(broken.exit_status, 127) << "the broken program must not start: " << broken.errors;

  // The host with its print module prints on with it; the other says what to do, and records
  // nothing as printed. Both still answer.
  EXPECT_EQ(print(printed, "2").value("status", ""), "submitted");
  const auto refused = print(fresh, "3");
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_EQ(refused.value("message", ""), "Pellora was updated: restart the browser") << refused;
  // A listing asks for the P21's module too: the host with the print module loads no module of
  // the installed build either.
  for (HostProcess* host : {&printed, &fresh}) {
    ASSERT_TRUE(host->send(frame(kSetup)));
    EXPECT_TRUE(host->read_frame().has_value());
    const std::string maps = mapped_files(host->pid());
    for (const auto& module : modules) {
      EXPECT_EQ(maps.find((program.folder() / module).string() + "\n"), std::string::npos)
          << module << " of the installed build was loaded:\n"
          << maps;
    }
  }

  // Repaired: the package that starts. Each host hands over to it; sent again, each label is
  // printed once (F2 had been printed, F3 never was).
  for (const auto& module : modules) program.install(module, file_bytes(built / module));
  program.replace_with(file_bytes(host_executable()));
  EXPECT_EQ(print(printed, "2").value("status", ""), "duplicate");
  EXPECT_EQ(print(fresh, "3").value("status", ""), "submitted");
  EXPECT_EQ(print(printed, "3").value("status", ""), "duplicate");

  auto jobs = (*cups)->wait_for_jobs(3);
  ASSERT_TRUE(jobs) << jobs.error();
  EXPECT_EQ(printed.finish().exit_status, 0);
  EXPECT_EQ(fresh.finish().exit_status, 0);
  EXPECT_EQ((*cups)->captured_jobs().size(), 3u) << "every label printed exactly once";
}

}  // namespace
}  // namespace pellora::test
