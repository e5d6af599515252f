/*
 * Checks the path rules of both platforms on whichever one runs the tests, by passing the Os and a
 * hand-made Environment instead of reading the process. Two tables drive it: one for the data and
 * Chrome manifest folders, one for the other browsers. Nothing is created on disk, so the folders
 * named in the tables need not exist.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

namespace pellora::platform {
namespace {

// One row of the first table. `env` is filled by position, in the order home, xdg_data_home,
// xdg_config_home, passwd_home, so reordering Environment's fields would silently change what the
// rows mean. An expected folder of std::nullopt means that none may be found.
struct PathCase {
  const char* name;
  Os os;
  Environment env;
  std::optional<std::string> data_dir;
  std::optional<std::string> hosts_dir;
};

TEST(PathsTest, DataAndManifestFoldersFollowThePlatformRules) {
  // The two results are independent of each other. With only XDG_DATA_HOME=/x/data set, the data
  // folder is found while the manifest folder is none; with only XDG_CONFIG_HOME it is the
  // reverse. In the relative row both "rel" and "" fail the absolute-path test, so both folders
  // come from /home/sam.
  const PathCase cases[] = {
      {"mac home",
       Os::MacOS,
       {"/Users/sam", std::nullopt, std::nullopt, std::nullopt},
       "/Users/sam/Library/Application Support/com.Pellora.Pellora",
       "/Users/sam/Library/Application Support/Google/Chrome/NativeMessagingHosts"},
      {"mac ignores xdg",
       Os::MacOS,
       {"/Users/sam", "/x/data", "/x/config", std::nullopt},
       "/Users/sam/Library/Application Support/com.Pellora.Pellora",
       "/Users/sam/Library/Application Support/Google/Chrome/NativeMessagingHosts"},
      {"linux home",
       Os::Linux,
       {"/home/sam", std::nullopt, std::nullopt, std::nullopt},
       "/home/sam/.local/share/pellora",
       "/home/sam/.config/google-chrome/NativeMessagingHosts"},
      {"linux xdg",
       Os::Linux,
       {"/home/sam", "/x/data", "/x/config", std::nullopt},
       "/x/data/pellora",
       "/x/config/google-chrome/NativeMessagingHosts"},
      {"linux relative xdg ignored",
       Os::Linux,
       {"/home/sam", "rel", "", std::nullopt},
       "/home/sam/.local/share/pellora",
       "/home/sam/.config/google-chrome/NativeMessagingHosts"},
      {"empty HOME falls back to passwd",
       Os::Linux,
       {"", std::nullopt, std::nullopt, "/pw"},
       "/pw/.local/share/pellora",
       "/pw/.config/google-chrome/NativeMessagingHosts"},
      {"xdg without any home",
       Os::Linux,
       {std::nullopt, "/x/data", std::nullopt, std::nullopt},
       "/x/data/pellora",
       std::nullopt},
      {"xdg config without any home",
       Os::Linux,
       {std::nullopt, std::nullopt, "/x/config", std::nullopt},
       std::nullopt,
       "/x/config/google-chrome/NativeMessagingHosts"},
      {"no home at all",
       Os::MacOS,
       {"", std::nullopt, std::nullopt, ""},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, since the expectations are shared by all rows.
    SCOPED_TRACE(c.name);
    auto data = app_data_dir(c.os, c.env);
    auto hosts = native_messaging_hosts_dir(c.os, c.env);
    // Turned into optional strings so that a missing folder and a wrong one go through the same
    // comparison.
    EXPECT_EQ(data ? std::optional(data->string()) : std::nullopt, c.data_dir);
    EXPECT_EQ(hosts ? std::optional(hosts->string()) : std::nullopt, c.hosts_dir);
  }
}

// Each browser's folder, as name=folder, in the order registration visits them.
std::vector<std::string> browser_folders(Os os, const Environment& env) {
  // Flattening each entry to one string lets a whole list be compared at once, and a mismatch
  // prints readably.
  std::vector<std::string> out;
  for (const BrowserFolder& b : other_browser_folders(os, env)) {
    // Checked here so that it covers every browser of every row.
    EXPECT_EQ(b.hosts_dir(), b.dir / "NativeMessagingHosts");
    out.push_back(b.name + "=" + b.dir.string());
  }
  return out;
}

TEST(PathsTest, OtherBrowsersSitBesideChrome) {
  // Like PathCase, but the expectation is a list; an empty one means that no root folder could be
  // found.
  struct Case {
    const char* name;
    Os os;
    Environment env;
    std::vector<std::string> folders;
  };
  const std::string mac = "/Users/sam/Library/Application Support/";
  // Vivaldi is expected on Linux only. The passwd row needs both fallbacks: the empty
  // XDG_CONFIG_HOME is passed over, then the empty HOME, which leaves /pw/.config. On macOS an XDG
  // folder does not make up for a missing home, so the last row expects nothing.
  const Case cases[] = {
      {"mac",
       Os::MacOS,
       {"/Users/sam", std::nullopt, std::nullopt, std::nullopt},
       {"Chromium=" + mac + "Chromium", "Microsoft Edge=" + mac + "Microsoft Edge",
        "Brave=" + mac + "BraveSoftware/Brave-Browser"}},
      {"mac ignores xdg",
       Os::MacOS,
       {"/Users/sam", std::nullopt, "/x/config", std::nullopt},
       {"Chromium=" + mac + "Chromium", "Microsoft Edge=" + mac + "Microsoft Edge",
        "Brave=" + mac + "BraveSoftware/Brave-Browser"}},
      {"linux home",
       Os::Linux,
       {"/home/sam", std::nullopt, std::nullopt, std::nullopt},
       {"Chromium=/home/sam/.config/chromium", "Microsoft Edge=/home/sam/.config/microsoft-edge",
        "Brave=/home/sam/.config/BraveSoftware/Brave-Browser",
        "Vivaldi=/home/sam/.config/vivaldi"}},
      {"linux xdg absolute",
       Os::Linux,
       {"/home/sam", std::nullopt, "/x/config", std::nullopt},
       {"Chromium=/x/config/chromium", "Microsoft Edge=/x/config/microsoft-edge",
        "Brave=/x/config/BraveSoftware/Brave-Browser", "Vivaldi=/x/config/vivaldi"}},
      {"linux xdg relative ignored",
       Os::Linux,
       {"/home/sam", std::nullopt, "x/config", std::nullopt},
       {"Chromium=/home/sam/.config/chromium", "Microsoft Edge=/home/sam/.config/microsoft-edge",
        "Brave=/home/sam/.config/BraveSoftware/Brave-Browser",
        "Vivaldi=/home/sam/.config/vivaldi"}},
      {"linux xdg without any home",
       Os::Linux,
       {std::nullopt, std::nullopt, "/x/config", std::nullopt},
       {"Chromium=/x/config/chromium", "Microsoft Edge=/x/config/microsoft-edge",
        "Brave=/x/config/BraveSoftware/Brave-Browser", "Vivaldi=/x/config/vivaldi"}},
      {"linux passwd home",
       Os::Linux,
       {"", std::nullopt, "", "/pw"},
       {"Chromium=/pw/.config/chromium", "Microsoft Edge=/pw/.config/microsoft-edge",
        "Brave=/pw/.config/BraveSoftware/Brave-Browser", "Vivaldi=/pw/.config/vivaldi"}},
      {"linux no home", Os::Linux, {"", std::nullopt, "rel", ""}, {}},
      {"mac no home", Os::MacOS, {std::nullopt, std::nullopt, "/x/config", std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors also pins the order and catches a browser too many or too few.
    EXPECT_EQ(browser_folders(c.os, c.env), c.folders);
  }
}

// Both words are fixed here for each platform, as they end up inside messages.
TEST(PathsTest, PlatformWordsDifferOnlyInTheMachineName) {
  EXPECT_EQ(this_machine(Os::MacOS), "this Mac");
  EXPECT_EQ(this_machine(Os::Linux), "this computer");
  EXPECT_EQ(platform_error_word(Os::MacOS), "macOS error");
  EXPECT_EQ(platform_error_word(Os::Linux), "system error");
}

}  // namespace
}  // namespace pellora::platform
