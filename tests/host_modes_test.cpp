// The executable's three roles chosen from its argument list, and the browser registration it
// writes into the home folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host_process.hpp"
#include "test_files.hpp"

namespace pellora::test {
namespace {

namespace fs = std::filesystem;

// Starts the real program as a child process through run_host and judges it only from outside:
// exit status, standard output, standard error and the manifest left in a temporary home. A test
// takes HostOptions from options(), adjusts the environment, input or wrapper, runs, and compares.
// The copied executable is shared by a whole suite, while the home is new for each test.
// ModeSelection reuses the HostModes fixture to run a table of argument lists. Whole manifest
// texts are compared, so a change to the program's output format has to be matched in
// expected_manifest.
constexpr const char* kOrigin = "chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/";
const std::string kStatus = R"({"type":"get_status","version":1})";

// Takes the config folder, not the home, so that the XDG_CONFIG_HOME cases can use it as well.
fs::path manifest_under(const fs::path& config) {
  return config / "google-chrome" / "NativeMessagingHosts" / "com.pellora.host.json";
}

// The exact bytes expected: two-space indent, keys in alphabetical order, no newline at the end.
// The path goes in without JSON escaping, so this holds only for paths that have no quote or
// backslash.
std::string expected_manifest(const fs::path& executable) {
  return "{\n"
         "  \"allowed_origins\": [\n"
         "    \"chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/\"\n"
         "  ],\n"
         "  \"description\": \"Pellora local print helper\",\n"
         "  \"name\": \"com.pellora.host\",\n"
         "  \"path\": \"" +
         executable.string() +
         "\",\n"
         "  \"type\": \"stdio\"\n"
         "}";
}

// A copy of the executable in a folder of its own, with no desktop module beside it: desktop
// mode then ends at once with its start-up failure, whatever the build folder holds.
class LoneExecutable {
 public:
  LoneExecutable() : dir_("pellora-lone") {
    // Mode 0755 whatever the folder was created with: NoHomeFolderAnywhere runs this copy as an
    // unrelated user, who must be able to pass through the folder to reach it.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::copy_file(host_executable(), path());
  }
  fs::path path() const { return dir_.path() / "pellora"; }

 private:
  TempDir dir_;
};

class HostModes : public testing::Test {
 protected:
  // One copy serves all tests of a suite. ModeSelection inherits this pair and is a suite of its
  // own, so the copy is made again for it after the earlier one was released.
  static void SetUpTestSuite() { lone_ = std::make_unique<LoneExecutable>(); }
  static void TearDownTestSuite() { lone_.reset(); }

  // Starting point for the runs here: the lone copy with the fixture's home. A test that needs
  // another home replaces env afterwards; the executable stays the same.
  HostOptions options(std::vector<std::string> args) {
    HostOptions o;
    o.executable = lone_->path();
    o.args = std::move(args);
    o.env = host_environment(home_.path());
    return o;
  }
  fs::path manifest() const { return manifest_under(home_.path() / ".config"); }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static std::unique_ptr<LoneExecutable> lone_;
  TempDir home_{"pellora-home"};
};

std::unique_ptr<LoneExecutable> HostModes::lone_;

// Unclear stands for a result that fits no mode. No case expects it, so such a run fails.
enum class Seen { Register, Unregister, NativeHost, Desktop, Unclear };

struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  // When set, it takes the place of the program's own name. The two cases that use it pass no
  // arguments, so the mode must come from the name alone.
  std::optional<std::string> program_name;
  Seen mode;
};

class ModeSelection : public HostModes, public testing::WithParamInterface<ModeCase> {};

// Each run starts with a manifest naming the program and a status request waiting on standard
// input; what the program did with them tells the mode it chose.
TEST_P(ModeSelection, ChosenFromEveryArgument) {
  const ModeCase& c = GetParam();
  // Names this executable, so unregistering removes it, yet differs from expected_manifest, so a
  // registration shows as a changed text.
  const std::string stale = R"({"path":")" + lone_->path().string() + R"("})";
  put_file(manifest(), stale);
  HostOptions o = options(c.args);
  o.program_name = c.program_name;
  // Only the native host answers this; the other modes must leave standard output empty.
  o.input = frame(kStatus);
  HostResult result = run_host(o);
  ASSERT_FALSE(result.timed_out);

  Seen seen = Seen::Unclear;
  // The existence check comes first because an unregister run has removed the file.
  const bool rewritten =
      fs::exists(manifest()) && file_text(manifest()) == expected_manifest(lone_->path());
  if (result.exit_status == 0 && !split_frames(result.output).empty() && result.errors.empty()) {
    seen = Seen::NativeHost;
  } else if (result.exit_status == 101 && result.output.empty() &&
             result.errors.starts_with("Pellora failed to start") && rewritten) {
    // A desktop start registers before it fails, hence the rewritten manifest is required along
    // with status 101.
    seen = Seen::Desktop;
  } else if (result.exit_status == 0 && result.output.empty() && result.errors.empty()) {
    // Register and unregister both end silently with 0, so the manifest alone separates them: gone
    // means unregister, rewritten means register. If it is still the stale text, neither line
    // applies and the result stays Unclear.
    if (!fs::exists(manifest())) seen = Seen::Unregister;
    if (rewritten) seen = Seen::Register;
  }
  EXPECT_EQ(seen, c.mode) << "exit " << result.exit_status << ", stderr: " << result.errors;
}

// The cases fix the precedence: unregister wins over register in either order, and register wins
// over an origin. Near misses, such as other capitals, a switch with "=1" or an origin with a
// single slash, fall through to the desktop.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeSelection,
    testing::Values(
        ModeCase{"no_arguments", {}, std::nullopt, Seen::Desktop},
        ModeCase{"register", {"--register-host"}, std::nullopt, Seen::Register},
        ModeCase{"unregister", {"--unregister-host"}, std::nullopt, Seen::Unregister},
        ModeCase{"register_then_unregister",
                 {"--register-host", "--unregister-host"},
                 std::nullopt,
                 Seen::Unregister},
        ModeCase{"unregister_then_register",
                 {"--unregister-host", "--register-host"},
                 std::nullopt,
                 Seen::Unregister},
        ModeCase{
            "register_with_origin", {"--register-host", kOrigin}, std::nullopt, Seen::Register},
        ModeCase{"origin", {kOrigin}, std::nullopt, Seen::NativeHost},
        ModeCase{
            "origin_and_window", {kOrigin, "--parent-window=0"}, std::nullopt, Seen::NativeHost},
        ModeCase{"bare_origin_prefix", {"chrome-extension://"}, std::nullopt, Seen::NativeHost},
        ModeCase{"native_switch", {"--native-host"}, std::nullopt, Seen::NativeHost},
        ModeCase{"program_name_selects", {}, "--register-host", Seen::Register},
        ModeCase{"program_name_is_origin", {}, "chrome-extension://x/", Seen::NativeHost},
        ModeCase{"capitals", {"--NATIVE-HOST"}, std::nullopt, Seen::Desktop},
        ModeCase{"switch_with_value", {"--native-host=1"}, std::nullopt, Seen::Desktop},
        ModeCase{"single_slash_origin", {"chrome-extension:/x"}, std::nullopt, Seen::Desktop},
        ModeCase{"gui", {"--gui"}, std::nullopt, Seen::Desktop}),
    [](const testing::TestParamInfo<ModeCase>& p) { return std::string(p.param.name); });

TEST_F(HostModes, ManifestFollowsTheConfigFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_config_home;  // relative to the test's home when set
    // Read only when xdg_config_home is set: true puts the value under the case's home, false
    // passes it on as it stands.
    bool absolute;
    fs::path folder;  // where the manifest's config folder is, under home
  };
  const Case cases[] = {
      {"home_only", std::nullopt, false, ".config"},
      {"xdg_absolute", "elsewhere/config", true, "elsewhere/config"},
      {"xdg_relative_is_ignored", "elsewhere/config", false, ".config"},
      {"xdg_empty_is_ignored", "", false, ".config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A home for each case: three of the four expect .config, so a shared one would let an earlier
    // case's manifest pass for a later one.
    TempDir home("pellora-home");
    HostOptions o = options({"--register-host"});
    o.env = host_environment(home.path());
    // Tests whether a value is present, not whether it has text: the empty string still sets the
    // variable, which is a different case from leaving it alone.
    if (c.xdg_config_home) {
      o.env["XDG_CONFIG_HOME"] =
          c.absolute ? (home.path() / *c.xdg_config_home).string() : *c.xdg_config_home;
    }
    HostResult result = run_host(o);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.errors, "");
    const fs::path written = manifest_under(home.path() / c.folder);
    EXPECT_EQ(file_text(written), expected_manifest(lone_->path()));
    // Written again, byte for byte the same.
    EXPECT_EQ(run_host(o).exit_status, 0);
    EXPECT_EQ(file_text(written), expected_manifest(lone_->path()));
  }
}

TEST_F(HostModes, UnregisterRemovesOnlyThisExecutablesManifest) {
  struct Case {
    const char* name;
    // With nullopt no file is put in place before the run.
    std::optional<std::string> content;
    bool kept;
    int exit_status;
  };
  const std::string ours = expected_manifest(lone_->path());
  // Same layout as ours with only the path changed, so the path must be what decides.
  const std::string other = expected_manifest("/opt/elsewhere/pellora");
  // A path that is not text is simply not ours: the file stays and the status is 0. With broken
  // JSON the owner cannot be read, so the file stays too, but the status is 1.
  const Case cases[] = {
      {"none", std::nullopt, false, 0},        {"ours", ours, false, 0},
      {"other_copy", other, true, 0},          {"path_not_text", R"({"path":1})", true, 0},
      {"invalid_json", "{\"path\":", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home("pellora-home");
    HostOptions o = options({"--unregister-host"});
    o.env = host_environment(home.path());
    const fs::path file = manifest_under(home.path() / ".config");
    if (c.content) put_file(file, *c.content);
    HostResult result = run_host(o);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(fs::exists(file), c.kept);
    if (c.kept) {
      EXPECT_EQ(file_text(file), *c.content);
    }
    if (!c.content) {
      // Unregistering with nothing there must not create the config folder on its way.
      EXPECT_FALSE(fs::exists(home.path() / ".config"));
    }
    if (c.exit_status == 0) {
      EXPECT_EQ(result.errors, "");
    } else {
      // The reader's description alone, on one line.
      ASSERT_TRUE(result.errors.ends_with("\n")) << result.errors;
      // The first newline is also the last character, so there is exactly one line.
      EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << result.errors;
    }
  }
}

TEST_F(HostModes, RegistrationFailureIsTheSystemsText) {
  // A plain file in the folder's place gives "Not a directory", error 20 on Linux, even when the
  // tests run as root, whom permissions would not stop.
  put_file(home_.path() / ".config" / "google-chrome", "a file where a folder belongs");
  HostResult result = run_host(options({"--register-host"}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(result.errors.ends_with(" (os error 20)\n")) << result.errors;
  EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1);

  // At desktop start the same failure is reported and the start goes on.
  HostResult desktop = run_host(options({}));
  EXPECT_EQ(desktop.exit_status, 101);
  EXPECT_TRUE(desktop.errors.starts_with("Browser registration: ")) << desktop.errors;
  // The leading newline in the search shows that the start-up failure begins a line of its own
  // after the registration message.
  EXPECT_NE(desktop.errors.find("\nPellora failed to start"), std::string::npos) << desktop.errors;
}

TEST_F(HostModes, DesktopWithoutItsModuleFailsToStart) {
  HostOptions o = options({});
  // Even with no display to connect to, the message must name the missing module.
  o.env.erase("DISPLAY");
  HostResult result = run_host(o);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(result.errors.starts_with("Pellora failed to start: ")) << result.errors;
  EXPECT_NE(result.errors.find("libpellora-desktop.so"), std::string::npos) << result.errors;
  // The manifest is written although the window never came up.
  EXPECT_EQ(file_text(manifest()), expected_manifest(lone_->path()));
}

// A copy of the program without its print module still answers everything that does not
// print, and says why printing cannot work: a valid job is a render failure that names the
// module, never a job refused as invalid.
TEST_F(HostModes, MissingPrintModuleIsAnErrorReply) {
  HostOptions o = options({"--native-host"});
  const std::string save =
      R"({"type":"save_setup","version":1,"settings":{"printerName":"Office","paperWidthIn":2,)"
      R"("paperHeightIn":1,"dpi":203,"offsetXMm":0,"offsetYMm":0,"scalePercent":100,)"
      R"("logoData":null,"paused":false,"prefixes":["F"]}})";
  // The fields agree with each other and with the saved setup: prefix F and sequence 24 give code
  // F24, show S1 and that code give job S1:F24, and F is among the saved prefixes.
  const std::string print =
      R"({"type":"print_random_label","version":1,"job":{"jobId":"S1:F24","showId":"S1",)"
      R"("listingId":"L1","groupPrefix":"F","sequence":"24","code":"F24",)"
      R"("detectedAt":"2025-03-01T18:04:05Z"}})";
  o.input = frame(kStatus) + frame(R"({"type":"get_setup","version":1})") + frame(kStatus) +
            frame(save) + frame(print);
  HostResult result = run_host(o);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.errors, "");
  std::vector<std::string> replies = split_frames(result.output);
  // Stops here on a wrong count, since the replies are indexed by request order below.
  ASSERT_EQ(replies.size(), 5u);
  const auto setup = nlohmann::json::parse(replies[1]);
  EXPECT_EQ(setup["code"], "SETUP_FAILED");
  EXPECT_TRUE(
      setup["message"].get<std::string>().starts_with("the print module could not be loaded: "))
      << replies[1];
  // The status is the same before and after the failed module load.
  EXPECT_EQ(replies[0], replies[2]);
  EXPECT_EQ(nlohmann::json::parse(replies[2])["ok"], true);
  // The save is kept although the setup answer cannot list printers.
  EXPECT_EQ(nlohmann::json::parse(replies[3])["code"], "SETUP_FAILED");
  const auto printed = nlohmann::json::parse(replies[4]);
  EXPECT_EQ(printed["code"], "RENDER_FAILED") << replies[4];
  EXPECT_TRUE(
      printed["message"].get<std::string>().starts_with("the print module could not be loaded: "))
      << replies[4];
}

// With HOME empty the user database is asked; a user it does not know has no home at all.
// setpriv runs the program as such a user, which takes root.
TEST_F(HostModes, NoHomeFolderAnywhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to an unknown user needs root";
  // Must be a number the user database does not hold, or a home would be found there.
  constexpr const char* kUnknownUser = "48151";
  for (auto [mode, status, text] :
       {std::tuple{"--register-host", 1, "Home directory unavailable\n"},
        std::tuple{"--unregister-host", 1, "Home directory unavailable\n"}}) {
    HostOptions o = options({mode});
    o.env["HOME"] = "";
    // The same number serves as user and group, and root's supplementary groups are dropped.
    o.wrapper = {"setpriv", std::string("--reuid=") + kUnknownUser,
                 std::string("--regid=") + kUnknownUser, "--clear-groups"};
    HostResult result = run_host(o);
    EXPECT_EQ(result.exit_status, status) << result.errors;
    EXPECT_EQ(result.errors, text);
    EXPECT_EQ(result.output, "");
  }
  // For a desktop start the missing home is only reported: the start goes on and ends with its own
  // failure, 101 instead of 1.
  HostOptions desktop = options({});
  desktop.env["HOME"] = "";
  desktop.wrapper = {"setpriv", std::string("--reuid=") + kUnknownUser,
                     std::string("--regid=") + kUnknownUser, "--clear-groups"};
  HostResult result = run_host(desktop);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_TRUE(
      result.errors.starts_with("Browser registration: Home directory unavailable\n"
                                "Pellora failed to start"))
      << result.errors;
}

}  // namespace
}  // namespace pellora::test
