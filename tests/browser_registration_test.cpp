// The program registering with the browsers a seller may have: Google Chrome always, the other
// Chromium-family browsers where their folder is, and what it says when one of them fails.

#include <gtest/gtest.h>

#include <string>

#include "host_process.hpp"
#include "test_files.hpp"

namespace pellora::test {
namespace {

namespace fs = std::filesystem;

fs::path manifest_in(const fs::path& browser) {
  return browser / "NativeMessagingHosts" / "com.pellora.host.json";
}

class BrowserRegistration : public testing::Test {
 protected:
  HostOptions options(std::vector<std::string> args) {
    HostOptions o;
    o.args = std::move(args);
    o.env = host_environment(home_.path());
    return o;
  }
  fs::path config() const { return home_.path() / ".config"; }

  TempDir home_{"pellora-home"};
};

TEST_F(BrowserRegistration, EveryBrowserThatIsThereGetsTheSameManifest) {
  fs::create_directories(config() / "chromium");
  fs::create_directories(config() / "BraveSoftware" / "Brave-Browser");
  put_file(config() / "microsoft-edge" / "NativeMessagingHosts", "in the way");

  HostResult result = run_host(options({"--register-host"}));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.output, "");
  // Edge's trouble is one line of its own; Chrome's write decided the status.
  EXPECT_EQ(result.errors, "Browser registration for Microsoft Edge (" +
                               (config() / "microsoft-edge" / "NativeMessagingHosts").string() +
                               "): File exists (os error 17)\n");
  const std::string chrome = file_text(manifest_in(config() / "google-chrome"));
  EXPECT_NE(chrome.find("\"path\": \"" + host_executable().string() + "\""), std::string::npos)
      << chrome;
  EXPECT_EQ(file_text(manifest_in(config() / "chromium")), chrome);
  EXPECT_EQ(file_text(manifest_in(config() / "BraveSoftware" / "Brave-Browser")), chrome);
  EXPECT_FALSE(fs::exists(config() / "vivaldi"));

  // Unregistering takes ours away everywhere and leaves another installation's in place.
  const std::string elsewhere = R"({"path":"/opt/elsewhere/pellora"})";
  put_file(manifest_in(config() / "BraveSoftware" / "Brave-Browser"), elsewhere);
  HostResult removed = run_host(options({"--unregister-host"}));
  EXPECT_EQ(removed.exit_status, 0);
  EXPECT_EQ(removed.errors, "");
  EXPECT_FALSE(fs::exists(manifest_in(config() / "google-chrome")));
  EXPECT_FALSE(fs::exists(manifest_in(config() / "chromium")));
  EXPECT_EQ(file_text(manifest_in(config() / "BraveSoftware" / "Brave-Browser")), elsewhere);
  EXPECT_TRUE(fs::is_directory(config() / "chromium" / "NativeMessagingHosts"));
}

TEST_F(BrowserRegistration, ChromesFailureComesFirstAndDecidesTheStatus) {
  put_file(config() / "google-chrome", "a file where Chrome's folder belongs");
  fs::create_directories(config() / "vivaldi");
  put_file(config() / "chromium" / "NativeMessagingHosts", "in the way");
  const std::string chromium_line = "Browser registration for Chromium (" +
                                    (config() / "chromium" / "NativeMessagingHosts").string() +
                                    "): File exists (os error 17)\n";

  const std::string chrome_failure =
      "Google Chrome (" + (config() / "google-chrome" / "NativeMessagingHosts").string() +
      "): Not a directory (os error 20)\n";

  HostResult result = run_host(options({"--register-host"}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.errors, chrome_failure + chromium_line);
  EXPECT_TRUE(fs::exists(manifest_in(config() / "vivaldi")));

  // A desktop start says the same and goes on to build the window, which fails at once for a
  // copy of the program with no desktop module beside it.
  TempDir lone("pellora-lone");
  HostOptions desktop = options({});
  desktop.executable = lone.path() / "pellora";
  fs::copy_file(host_executable(), desktop.executable);
  HostResult started = run_host(desktop);
  EXPECT_EQ(started.exit_status, 101);
  EXPECT_TRUE(started.errors.starts_with("Browser registration: " + chrome_failure + chromium_line))
      << started.errors;
}

}  // namespace
}  // namespace pellora::test
