// The render-label tool as a separate process: its output streams, exit status and the
// font lookup of a fresh process with the environment it was given.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "label/test_images.hpp"
#include "platform/temp_dir.hpp"

// Runs the render-label executable as a child process and checks its exit status, both output
// streams and the image it leaves behind. The fixture owns a temporary folder that holds the
// captured streams, settings files and rendered labels. Each test passes arguments, and where
// needed extra environment entries, to the fixture's run helper, which waits for the child and
// returns an Outcome to compare.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class ToolTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a folder to write into.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Outcome run(const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env = {}) {
    // The pointer arrays built below point into these strings, so each vector of strings must be
    // complete before its pointers are taken; growing it afterwards could leave them dangling.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = {RENDER_LABEL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The streams go to files rather than pipes, so the child cannot block on a full pipe while
    // the parent waits for it. Truncating on open lets one test call this repeatedly without
    // seeing earlier output.
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A child ended by a signal gives -1, the same value an Outcome keeps when the spawn itself
      // fails, so neither can pass for a real exit status.
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read(out);
    result.err = read(err);
    return result;
  }

  pellora::platform::TempDir folder_{"pellora-tool"};
  // Refers into folder_, so it must stay declared after it: members are initialised in declaration
  // order.
  const fs::path& dir_ = folder_.path();
};

constexpr const char* kSettings =
    R"({"printerName":null,"paperWidthIn":2.0,"paperHeightIn":1.0,"dpi":203,"offsetXMm":0.0,)"
    R"("offsetYMm":0.0,"scalePercent":100.0,"logoData":null,"paused":false,"prefixes":["A"]})";

TEST_F(ToolTest, PrintsThePathOfTheWrittenLabel) {
  const fs::path settings_file = dir_ / "settings.json";
  std::ofstream(settings_file) << kSettings;
  // The same profile goes in once as text and once as a path; the tool tells them apart by a
  // leading brace.
  for (const std::string& settings : {std::string(kSettings), settings_file.string()}) {
    const Outcome r = run({"F24", settings, (dir_ / "labels").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.ends_with(".png\n")) << r.out;
    const fs::path written = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(written.parent_path(), dir_ / "labels");
    const auto png = pellora::label::testing::read_png_file(written.string());
    // 2.0 in x 203 dpi = 406 pixels wide, and 1.0 in x 203 dpi = 203 high.
    EXPECT_EQ(png.width, 406u);
    EXPECT_EQ(png.height, 203u);
  }
}

TEST_F(ToolTest, FailuresGoToStandardErrorWithStatusOne) {
  // This configuration names no font directories, so the child that gets it finds no font.
  const std::string empty_config = (dir_ / "fonts.conf").string();
  std::ofstream(empty_config) << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
  std::string bad_scale = kSettings;
  bad_scale.replace(bad_scale.find("100.0"), 5, "50.0");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const std::string out = (dir_ / "labels").string();
  const std::vector<Case> cases = {
      {"bad code",
       {"f24", kSettings, out},
       {},
       "label code must be one uppercase letter followed by digits\n"},
      {"no usable font",
       {"F24", kSettings, out},
       {"FONTCONFIG_FILE=" + empty_config},
       "unable to load a system sans-serif font\n"},
      {"settings out of bounds",
       {"F24", bad_scale, out},
       {},
       "settings data is invalid: Scale must be between 95% and 105%\n"},
      {"wrong arguments", {"F24"}, {}, "usage: render-label"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << ": " << r.err;
  }
  const Outcome unreadable = run({"F24", "{\"dpi\":203}", out});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(unreadable.err.starts_with("settings could not be read: ")) << unreadable.err;
  // Holds whether the folder was never created or is merely empty: no failed run may leave a
  // label.
  EXPECT_FALSE(fs::exists(out) && !fs::is_empty(out));
}

}  // namespace
