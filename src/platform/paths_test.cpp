#include "platform/paths.hpp"

#include <gtest/gtest.h>

namespace pellora::platform {
namespace {

struct PathCase {
  const char* name;
  Os os;
  Environment env;
  std::optional<std::string> data_dir;
  std::optional<std::string> hosts_dir;
};

TEST(PathsTest, DataAndManifestFoldersFollowThePlatformRules) {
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
      {"no home at all",
       Os::MacOS,
       {"", std::nullopt, std::nullopt, ""},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = app_data_dir(c.os, c.env);
    auto hosts = native_messaging_hosts_dir(c.os, c.env);
    EXPECT_EQ(data ? std::optional(data->string()) : std::nullopt, c.data_dir);
    EXPECT_EQ(hosts ? std::optional(hosts->string()) : std::nullopt, c.hosts_dir);
  }
}

TEST(PathsTest, PlatformWordsDifferOnlyInTheMachineName) {
  EXPECT_EQ(this_machine(Os::MacOS), "this Mac");
  EXPECT_EQ(this_machine(Os::Linux), "this computer");
  EXPECT_EQ(platform_error_word(Os::MacOS), "macOS error");
  EXPECT_EQ(platform_error_word(Os::Linux), "system error");
}

}  // namespace
}  // namespace pellora::platform
