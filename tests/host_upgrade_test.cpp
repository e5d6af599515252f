// A host that the browser keeps running while the program is upgraded under it: the channel
// goes to the program installed now between two messages, and a module that could not be
// loaded is tried again at the next request.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "host_process.hpp"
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
  void replace_with(const std::string& text) const {
    const fs::path staged = folder() / "pellora.new";
    std::ofstream(staged, std::ios::binary) << text;
    fs::permissions(staged, fs::perms::owner_all);
    fs::rename(staged, path());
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

}  // namespace
}  // namespace pellora::test
