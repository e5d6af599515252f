/*
 * Tests how the extension id setting is parsed, how the manifest's JSON text is built, and how
 * manifests are written to and removed from browser folders. The disk tests share a fixture that
 * puts every browser folder under one temporary root, then pass its inputs to register_host or
 * unregister_host and check both the files and the returned Outcome. Outcome holds Chrome's own
 * result and, apart from it, a list of the other browsers' failures. Expected file contents come
 * from manifest_text, whose exact bytes are pinned by a test of their own.
 */
#include "registration/registration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/paths.hpp"
#include "platform/whole_file.hpp"

namespace pellora::registration {
namespace {

namespace fs = std::filesystem;

// 32 letters from a to p, the one shape the parser accepts; most refused cases below are this id
// with one thing changed.
constexpr const char* kId = "mdkhjaplcoebnfigokcalhpmdjbenfia";
constexpr const char* kOtherId = "abcdefghijklmnopabcdefghijklmnop";
// Each refused setting gives this same text, whatever is wrong with it.
constexpr const char* kBadIdentity = "Invalid extension identity in this build";

struct IdCase {
  const char* name;
  std::string setting;
  std::vector<std::string> ids;  // empty: the setting is refused
};

class ExtensionIds : public testing::TestWithParam<IdCase> {};

TEST_P(ExtensionIds, FollowChromesAlphabetAndLength) {
  auto ids = parse_extension_ids(GetParam().setting);
  if (GetParam().ids.empty()) {
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error().display(), kBadIdentity);
  } else {
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(ids.has_value()) << ids.error().display();
    EXPECT_EQ(*ids, GetParam().ids);
  }
}

// White space around an id is dropped, but an empty piece between commas refuses the whole
// setting, and so does one bad id after a good one. The inner_space case has 33 characters and
// would be a valid 32-letter id if the space were simply removed, so it shows that trimming
// happens at the ends only. Each name becomes part of a test name and must be unique, made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionIds,
    testing::Values(IdCase{"one", kId, {kId}},
                    IdCase{"two_with_space", std::string(kId) + ", " + kOtherId, {kId, kOtherId}},
                    IdCase{"surrounding_white_space", std::string(" \t") + kId + "\n ", {kId}},
                    IdCase{"trailing_comma", std::string(kId) + ",", {}},
                    IdCase{"leading_comma", std::string(",") + kId, {}},
                    IdCase{"double_comma", std::string(kId) + ",," + kOtherId, {}},
                    IdCase{"empty", "", {}}, IdCase{"only_space", "  ", {}},
                    IdCase{"upper_case", "Mdkhjaplcoebnfigokcalhpmdjbenfia", {}},
                    IdCase{"letter_after_p", "qdkhjaplcoebnfigokcalhpmdjbenfia", {}},
                    IdCase{"digit", "0dkhjaplcoebnfigokcalhpmdjbenfia", {}},
                    IdCase{"thirty_one", "mdkhjaplcoebnfigokcalhpmdjbenfi", {}},
                    IdCase{"thirty_three", "mdkhjaplcoebnfigokcalhpmdjbenfiaa", {}},
                    IdCase{"inner_space", "mdkhjaplcoebnfig okcalhpmdjbenfia", {}},
                    IdCase{"second_bad", std::string(kId) + ",abc", {}}),
    [](const testing::TestParamInfo<IdCase>& p) { return std::string(p.param.name); });

// Reads the setting compiled into the program instead of a literal, so changing the built-in id
// means changing kId as well.
TEST(ExtensionIds, BuiltInSettingHoldsTheCompanionExtension) {
  auto ids = extension_ids();
  ASSERT_TRUE(ids.has_value()) << ids.error().display();
  EXPECT_EQ(*ids, std::vector<std::string>{kId});
}

TEST(ManifestText, ExactBytes) {
  EXPECT_EQ(manifest_text("/opt/Pellora/bin/pellora", {kId, kOtherId}),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/\",\n"
            "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"\n"
            "  ],\n"
            "  \"description\": \"Pellora local print helper\",\n"
            "  \"name\": \"com.pellora.host\",\n"
            "  \"path\": \"/opt/Pellora/bin/pellora\",\n"
            "  \"type\": \"stdio\"\n"
            "}");
  // Quotation marks and backslashes in a folder name are escaped; non-ASCII stays UTF-8.
  EXPECT_NE(manifest_text("/home/a\"b\\c/\xC3\xA9/pellora", {kId})
                .find("\"path\": \"/home/a\\\"b\\\\c/\xC3\xA9/pellora\""),
            std::string::npos);
}

// A file that cannot be read gives the same empty string as an empty file, so compare the result
// with non-empty text or check that the file exists.
std::string slurp(const fs::path& path) {
  return platform::read_whole_text_file(path).value_or("");
}

class Registration : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running at the same time out of each
    // other's folders.
    root_ =
        fs::temp_directory_path() / ("pellora-registration-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so remains of an earlier run that never reached TearDown
    // are cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Nothing creates this program on disk; the tests use the path only as text that goes into the
    // manifest.
    inputs_.executable = fs::path("/opt/pellora/pellora");
    inputs_.hosts_dir = root_ / "config" / "google-chrome" / "NativeMessagingHosts";
    inputs_.extension_ids = kId;
    // Both base folders point below root_, so the other browsers are looked up there and not in
    // the real user's configuration.
    platform::Environment env;
    env.home = (root_ / "home").string();
    env.xdg_config_home = (root_ / "config").string();
    inputs_.other_browsers = platform::other_browser_folders(platform::Os::Linux, env);
    // The mask belongs to the whole process. Fixing it at 022 makes the 0755 and 0644 checks
    // independent of the shell that started the tests, and the old value is kept for TearDown.
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    fs::remove_all(root_);
  }
  // Needs hosts_dir to be set in inputs_, so tests that want it missing reset it in a copy.
  fs::path manifest() const { return *inputs_.hosts_dir / "com.pellora.host.json"; }
  // Another browser's manifest, by its folder under the config folder.
  fs::path manifest_of(const fs::path& browser) const {
    // The argument may have more than one level, as in "BraveSoftware/Brave-Browser".
    return root_ / "config" / browser / "NativeMessagingHosts" / "com.pellora.host.json";
  }

  fs::path root_;
  Inputs inputs_;
  mode_t old_mask_ = 0;
};

TEST_F(Registration, WritesTheManifestAndItsFolders) {
  ASSERT_TRUE(register_host(inputs_).chrome.has_value());
  EXPECT_EQ(slurp(manifest()), manifest_text("/opt/pellora/pellora", {kId}));
  struct stat info {};
  ASSERT_EQ(::stat(inputs_.hosts_dir->c_str(), &info), 0);
  // The mask 07777 strips the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(manifest().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(Registration, SecondRunTruncatesAndRewrites) {
  fs::create_directories(*inputs_.hosts_dir);
  // Far longer than a manifest, so a write that did not truncate would leave a tail of x behind
  // the JSON. The temporary stream closes at the end of the statement, which puts the text on disk
  // before registration starts.
  std::ofstream(manifest()) << std::string(5000, 'x');
  ASSERT_TRUE(register_host(inputs_).chrome.has_value());
  ASSERT_TRUE(register_host(inputs_).chrome.has_value());
  EXPECT_EQ(slurp(manifest()), manifest_text("/opt/pellora/pellora", {kId}));
}

// The steps run in this order: executable, home folder, creation of the hosts folder, then the
// checks on path and ids. The folder_created column shows on which side of the creation a case
// fails; in no case is a manifest left behind.
TEST_F(Registration, FailuresInStepOrder) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
    std::string text;
    bool folder_created;
  };
  const Case cases[] = {
      {"no_executable",
       [](Inputs& in) {
         in.executable = std::unexpected(std::string("No such file or directory (os error 2)"));
         // Two things are wrong here on purpose: the executable's error must win over the missing
         // home folder.
         in.hosts_dir.reset();
       },
       "No such file or directory (os error 2)", false},
      {"no_home", [](Inputs& in) { in.hosts_dir.reset(); }, "Home directory unavailable", false},
      {"relative_executable", [](Inputs& in) { in.executable = fs::path("bin/pellora"); },
       "Print helper path must be absolute", true},
      {"bad_identity", [](Inputs& in) { in.extension_ids = std::string(kId) + ","; }, kBadIdentity,
       true},
      {"bad_identity_upper",
       [](Inputs& in) { in.extension_ids = "MDKHJAPLCOEBNFIGOKCALHPMDJBENFIA"; }, kBadIdentity,
       true},
      {"path_not_utf8", [](Inputs& in) { in.executable = fs::path("/opt/p\xE9llora"); },
       "Print helper path is not valid UTF-8 text", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "config");
    // Each case changes a copy, so the next one starts from good inputs and inputs_.hosts_dir can
    // still be dereferenced below after a case has reset its own.
    Inputs inputs = inputs_;
    c.change(inputs);
    auto result = register_host(inputs).chrome;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.text);
    EXPECT_EQ(fs::is_directory(*inputs_.hosts_dir), c.folder_created);
    EXPECT_FALSE(fs::exists(manifest()));
  }
}

TEST_F(Registration, OperatingSystemFailuresNameChromeItsFolderAndTheSystemsText) {
  const std::string chrome = "Google Chrome (" + inputs_.hosts_dir->string() + "): ";
  // The folder's place is taken by a file.
  fs::create_directories(root_ / "config");
  // A file in the parent's place makes creating the folder below it fail with error 20. A file in
  // the place of the last folder itself gives error 17 instead, as the Chromium case further down
  // shows.
  std::ofstream(root_ / "config" / "google-chrome") << "x";
  auto blocked = register_host(inputs_).chrome;
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().display(), chrome + "Not a directory (os error 20)");

  // The manifest's place is taken by a folder.
  fs::remove_all(root_ / "config");
  // The hosts folder can be made this time, so the failure comes from opening the manifest for
  // writing.
  fs::create_directories(manifest());
  auto unwritable = register_host(inputs_).chrome;
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().display(), chrome + "Is a directory (os error 21)");

  // A manifest that cannot be read as JSON is kept, and said to be Chrome's.
  fs::remove_all(root_ / "config");
  fs::create_directories(*inputs_.hosts_dir);
  // Cut-off JSON does not tell whose manifest it is, so unregistering reports an error and leaves
  // the file alone.
  std::ofstream(manifest()) << "{\"path\": ";
  auto unreadable = unregister_host(inputs_).chrome;
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().display().starts_with(chrome)) << unreadable.error().display();
  EXPECT_TRUE(fs::exists(manifest()));
}

// Ownership is decided by the "path" value alone, compared whole with the current executable. A
// manifest with nothing but our path is removed, while one with our name and no path stays.
TEST_F(Registration, UnregisterRemovesOnlyOurOwnManifest) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no manifest at all
    bool removed;
    // Only empty or not empty matters: "*" stands for some message whose wording is not compared.
    std::string failure;  // empty: success
  };
  // Valid JSON that is not ours counts as success with nothing removed, even when "path" is an
  // array or the top level is not an object. Text that does not parse, an empty file included, is
  // a failure and the file stays.
  const Case cases[] = {
      {"missing", std::nullopt, false, ""},
      {"ours", manifest_text("/opt/pellora/pellora", {kId}), true, ""},
      {"ours_minimal", R"({"path":"/opt/pellora/pellora"})", true, ""},
      {"other_copy", manifest_text("/usr/local/bin/pellora", {kId}), false, ""},
      {"path_prefix_only", R"({"path":"/opt/pellora/pellora2"})", false, ""},
      {"path_not_text", R"({"path":["/opt/pellora/pellora"]})", false, ""},
      {"path_missing", R"({"name":"com.pellora.host"})", false, ""},
      {"not_an_object", R"(["/opt/pellora/pellora"])", false, ""},
      {"invalid_json", "{\"path\": ", false, "*"},
      {"empty_file", "", false, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "config");
    if (c.content) {
      fs::create_directories(*inputs_.hosts_dir);
      std::ofstream(manifest(), std::ios::binary) << *c.content;
    }
    auto result = unregister_host(inputs_).chrome;
    if (c.failure.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_FALSE(result.error().display().empty());
      // The message has to fit on one line, even when it comes from a JSON parse error.
      EXPECT_EQ(result.error().display().find('\n'), std::string::npos);
    }
    EXPECT_EQ(fs::exists(manifest()), c.content.has_value() && !c.removed);
    if (!c.content) {
      // Unregistering with nothing registered must not create folders either.
      EXPECT_FALSE(fs::exists(root_ / "config"));
    }
  }
}

TEST_F(Registration, UnregisterLeavesWhatItCannotReadAndNeverWaits) {
  fs::create_directories(manifest());  // a folder where the file would be
  EXPECT_TRUE(unregister_host(inputs_).chrome.has_value());
  EXPECT_TRUE(fs::is_directory(manifest()));

  fs::remove_all(manifest());
  // Opening a FIFO for reading waits until some writer opens it, and here none ever does, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(manifest().c_str(), 0600), 0);
  EXPECT_TRUE(unregister_host(inputs_).chrome.has_value());  // would block on a plain open
  EXPECT_TRUE(fs::exists(manifest()));

  Inputs homeless = inputs_;
  homeless.hosts_dir.reset();
  auto result = unregister_host(homeless).chrome;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Home directory unavailable");
}

// A browser counts as present when its own folder exists. Chromium has the folder but no
// NativeMessagingHosts, which is then created; Brave has both; Vivaldi's name is taken by a file
// and is skipped without an error; a folder with a merely similar name stays empty.
TEST_F(Registration, OtherBrowsersOnlyWhereTheSellerHasThem) {
  fs::create_directories(root_ / "config" / "chromium");
  fs::create_directories(root_ / "config" / "BraveSoftware" / "Brave-Browser" /
                         "NativeMessagingHosts");
  std::ofstream(root_ / "config" / "vivaldi") << "a file, not the browser's folder";
  fs::create_directories(root_ / "config" / "BraveSoftware-old");

  const Outcome outcome = register_host(inputs_);
  ASSERT_TRUE(outcome.chrome.has_value()) << outcome.chrome.error().display();
  // The list holds failures only, so browsers that were written and browsers that were skipped
  // both leave it empty.
  EXPECT_TRUE(outcome.other_browsers.empty());
  const std::string text = manifest_text("/opt/pellora/pellora", {kId});
  EXPECT_EQ(slurp(manifest()), text);
  EXPECT_EQ(slurp(manifest_of("chromium")), text);
  EXPECT_EQ(slurp(manifest_of("BraveSoftware/Brave-Browser")), text);
  struct stat info {};
  ASSERT_EQ(::stat(manifest_of("chromium").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // Nothing is made for a browser that is not there.
  EXPECT_FALSE(fs::exists(root_ / "config" / "microsoft-edge"));
  EXPECT_EQ(slurp(root_ / "config" / "vivaldi"), "a file, not the browser's folder");
  // A default-constructed iterator is the end iterator, so equality means the folder is empty.
  EXPECT_EQ(fs::directory_iterator(root_ / "config" / "BraveSoftware-old"),
            fs::directory_iterator());
}

// Chromium and Vivaldi fail at different steps, one at the folder and one at the file, while
// Chrome and Edge still get their manifests. The comparison also fixes the order of the lines,
// Chromium before Vivaldi.
TEST_F(Registration, AnotherBrowsersFailureIsALineOfItsOwn) {
  for (const char* browser : {"chromium", "microsoft-edge", "vivaldi"}) {
    fs::create_directories(root_ / "config" / browser);
  }
  std::ofstream(root_ / "config" / "chromium" / "NativeMessagingHosts") << "in the way";
  fs::create_directories(manifest_of("vivaldi"));

  const Outcome outcome = register_host(inputs_);
  ASSERT_TRUE(outcome.chrome.has_value()) << outcome.chrome.error().display();
  EXPECT_EQ(slurp(manifest()), manifest_text("/opt/pellora/pellora", {kId}));
  EXPECT_EQ(slurp(manifest_of("microsoft-edge")), manifest_text("/opt/pellora/pellora", {kId}));
  std::vector<std::string> lines;
  for (const RegistrationError& e : outcome.other_browsers) lines.push_back(e.display());
  const std::string config = (root_ / "config").string();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Browser registration for Chromium (" + config +
                           "/chromium/NativeMessagingHosts): File exists (os error 17)",
                       "Browser registration for Vivaldi (" + config +
                           "/vivaldi/NativeMessagingHosts): Is a directory (os error 21)"}));
}

TEST_F(Registration, ChromeDecidesTheOutcomeAndOthersStillFollow) {
  fs::create_directories(root_ / "config" / "chromium");
  std::ofstream(root_ / "config" / "google-chrome") << "a file where Chrome's folder belongs";
  const Outcome blocked = register_host(inputs_);
  ASSERT_FALSE(blocked.chrome.has_value());
  EXPECT_EQ(blocked.chrome.error().display(),
            "Google Chrome (" + inputs_.hosts_dir->string() + "): Not a directory (os error 20)");
  // Chrome's failure appears in chrome alone and is not repeated here, and Chromium's manifest is
  // written all the same.
  EXPECT_TRUE(blocked.other_browsers.empty());
  EXPECT_EQ(slurp(manifest_of("chromium")), manifest_text("/opt/pellora/pellora", {kId}));

  // What stops every manifest is said once, as Chrome's failure; nothing else is written.
  fs::remove(manifest_of("chromium"));
  fs::remove(root_ / "config" / "google-chrome");
  Inputs relative = inputs_;
  relative.executable = fs::path("bin/pellora");
  const Outcome refused = register_host(relative);
  ASSERT_FALSE(refused.chrome.has_value());
  EXPECT_EQ(refused.chrome.error().display(), "Print helper path must be absolute");
  EXPECT_TRUE(refused.other_browsers.empty());
  EXPECT_FALSE(fs::exists(manifest_of("chromium")));
}

// One run meets each situation: our manifest in Chrome and Chromium is removed, another copy's in
// Edge is kept silently, a broken one in Brave is kept and reported, and Vivaldi without a hosts
// folder is left without one.
TEST_F(Registration, UnregisterVisitsEveryBrowser) {
  const std::string ours = manifest_text("/opt/pellora/pellora", {kId});
  const std::string other = manifest_text("/usr/local/bin/pellora", {kId});
  auto put = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  put(manifest(), ours);
  put(manifest_of("chromium"), ours);
  put(manifest_of("microsoft-edge"), other);
  put(manifest_of("BraveSoftware/Brave-Browser"), "{\"path\": ");
  fs::create_directories(root_ / "config" / "vivaldi");

  const Outcome outcome = unregister_host(inputs_);
  ASSERT_TRUE(outcome.chrome.has_value()) << outcome.chrome.error().display();
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_FALSE(fs::exists(manifest_of("chromium")));
  EXPECT_EQ(slurp(manifest_of("microsoft-edge")), other);
  EXPECT_EQ(slurp(manifest_of("BraveSoftware/Brave-Browser")), "{\"path\": ");
  EXPECT_FALSE(fs::exists(root_ / "config" / "vivaldi" / "NativeMessagingHosts"));
  // Only Brave's broken file is a failure; Edge's foreign manifest is not.
  ASSERT_EQ(outcome.other_browsers.size(), 1u);
  const std::string line = outcome.other_browsers[0].display();
  EXPECT_TRUE(line.starts_with("Browser registration for Brave (" + (root_ / "config").string() +
                               "/BraveSoftware/Brave-Browser/NativeMessagingHosts): "))
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // Chrome's own failure is the outcome; the others are still visited.
  put(manifest(), "not json");
  // Chromium's manifest was removed by the first run, so it is put back to show that the second
  // run reaches it after Chrome has failed.
  put(manifest_of("chromium"), ours);
  const Outcome broken = unregister_host(inputs_);
  EXPECT_FALSE(broken.chrome.has_value());
  EXPECT_FALSE(fs::exists(manifest_of("chromium")));
}

// Ties the path the library reports to the fixture's manifest(), on which the other checks rely.
TEST_F(Registration, ManifestPathNamesTheHostFile) {
  auto path = manifest_path(inputs_);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, manifest());
}

}  // namespace
}  // namespace pellora::registration
