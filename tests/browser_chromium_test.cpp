// Chromium as Debian ships it, on its default profile folder under a fresh HOME, reaching the
// print helper through native messaging after `--register-host` and no longer after
// `--unregister-host`. The browser runs under Xvfb (headless mode would put its profile in a
// temporary folder and never look in ~/.config/chromium), as an ordinary user when the test
// runs as root, and is driven over the DevTools protocol on a pipe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_process.hpp"
#include "platform/unique_fd.hpp"
#include "test_files.hpp"

#ifndef PELLORA_BROWSER_HOST
#error "PELLORA_BROWSER_HOST must name the program built to allow the test extension"
#endif

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using platform::UniqueFd;
using namespace std::chrono_literals;

// The browser itself rather than Debian's /usr/bin/chromium launcher, which adds switches of
// its own (an extension allow-list among them) to whatever it is given.
constexpr const char* kChromium = "/usr/lib/chromium/chromium";
constexpr const char* kExtensionId = PELLORA_TEST_EXTENSION_ID;
// An ordinary user for the seller when the test runs as root; it owns nothing but the test's
// HOME, and the user database does not know it.
constexpr const char* kSellerId = "48152";
constexpr const char* kNotFound = "Specified native messaging host not found.";

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A program started for the test in a process group of its own: standard input and output on
// /dev/null, standard error into a file, and the given descriptors at the given numbers. The
// whole group is killed and the program reaped when the object goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Environment& env, const fs::path& errors,
        const std::vector<std::pair<int, int>>& fds) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Each descriptor is first copied above every target number, so that placing one can never
    // overwrite another still to be placed.
    std::vector<UniqueFd> sources;
    for (auto [from, to] : fds) {
      sources.emplace_back(::fcntl(from, F_DUPFD_CLOEXEC, 10));
      posix_spawn_file_actions_adddup2(&actions, sources.back().get(), to);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (std::string& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    std::vector<std::string> vars;
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> var_pointers;
    for (std::string& v : vars) var_pointers.push_back(v.data());
    var_pointers.push_back(nullptr);

    if (::posix_spawnp(&pid_, args.front().c_str(), &actions, &attributes, arg_pointers.data(),
                       var_pointers.data()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!exit_status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // The exit status once the program has ended within `wait`; none while it runs.
  std::optional<int> wait_for_exit(Clock::duration wait) {
    const auto deadline = Clock::now() + wait;
    while (!exit_status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (Clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Xvfb on the first free display, which it names on a pipe once it accepts clients.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& errors) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    UniqueFd read_end(ready[0]);
    UniqueFd write_end(ready[1]);
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp",
                                             "-screen", "0", "1280x800x24"},
                    host_environment("/"), errors, std::vector<std::pair<int, int>>{{ready[1], 3}});
    write_end.reset();
    std::string number;
    const auto deadline = Clock::now() + 30s;
    while (!number.ends_with('\n') && Clock::now() < deadline) {
      pollfd p{read_end.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c = 0;
      if (::read(read_end.get(), &c, 1) != 1) break;
      number.push_back(c);
    }
    if (number.ends_with('\n')) name_ = ":" + number.substr(0, number.size() - 1);
  }

  // ":N", or empty when the server did not come up.
  const std::string& name() const { return name_; }

 private:
  std::optional<Child> server_;
  std::string name_;
};

// The DevTools protocol over --remote-debugging-pipe: JSON messages ended by a NUL byte, the
// browser reading commands on its descriptor 3 and writing answers and events on 4.
class DevTools {
 public:
  DevTools(UniqueFd to_browser, UniqueFd from_browser)
      : to_(std::move(to_browser)), from_(std::move(from_browser)) {}

  // The result of one command, or none when the browser failed it, went away or did not answer
  // within `wait`. Events that arrive meanwhile are passed over.
  std::optional<json> call(const std::string& method, json params = json::object(),
                           const std::string& session = "", Clock::duration wait = 30s) {
    json message = {{"id", next_id_++}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    const auto deadline = Clock::now() + wait;
    while (auto answer = next(deadline)) {
      if (answer->value("id", -1) != message["id"]) continue;
      if (!answer->contains("result")) {
        last_error_ = answer->dump();
        return std::nullopt;
      }
      return (*answer)["result"];
    }
    return std::nullopt;
  }

  const std::string& last_error() const { return last_error_; }

 private:
  std::optional<json> next(Clock::time_point deadline) {
    for (;;) {
      if (const auto end = buffer_.find('\0'); end != std::string::npos) {
        json message = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        return message;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        last_error_ = "no answer in time";
        return std::nullopt;
      }
      pollfd p{from_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(from_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        last_error_ = "the browser closed its DevTools pipe";
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  UniqueFd to_;
  UniqueFd from_;
  std::string buffer_;
  int next_id_ = 1;
  std::string last_error_;
};

class ChromiumFindsTheHost : public testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << "Chromium is not installed (" << kChromium
                   << "): install the Debian package chromium, as scripts/setup does";
    }
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    // Writing to a browser that already ended must come back as EPIPE, not end the test.
    std::signal(SIGPIPE, SIG_IGN);

    // Everything the seller's browser and helper use sits in one folder both can reach: the
    // home folder is the seller's own, the program and the extension are only read.
    fs::permissions(base_.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::create_directories(home());
    fs::create_directories(base_.path() / "bin");
    fs::copy_file(PELLORA_BROWSER_HOST, program());
    fs::copy(PELLORA_TEST_EXTENSION_DIR, extension(), fs::copy_options::recursive);
    for (const fs::path& p : {base_.path() / "bin", extension()}) {
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    }
    for (const auto& entry : fs::directory_iterator(extension())) {
      fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
    }
    if (::geteuid() == 0) {
      wrapper_ = {"setpriv", std::string("--reuid=") + kSellerId,
                  std::string("--regid=") + kSellerId, "--clear-groups", "--"};
      ASSERT_EQ(::chown(home().c_str(), std::stoi(kSellerId), std::stoi(kSellerId)), 0)
          << std::strerror(errno);
    }
  }

  fs::path home() const { return base_.path() / "home"; }
  fs::path program() const { return base_.path() / "bin" / "pellora"; }
  fs::path extension() const { return base_.path() / "extension"; }
  fs::path browser_errors() const { return base_.path() / "chromium.log"; }
  fs::path chromium_manifest() const {
    return home() / ".config" / "chromium" / "NativeMessagingHosts" / "com.pellora.host.json";
  }

  Environment seller_environment(const std::string& display) const {
    Environment env = host_environment(home());
    env["DISPLAY"] = display;
    return env;
  }

  // Runs the program as the seller would from a terminal.
  HostResult run_program(const std::string& mode) const {
    HostOptions o;
    o.executable = program();
    o.args = {mode};
    o.env = host_environment(home());
    o.wrapper = wrapper_;
    return run_host(o);
  }

  // Starts Chromium on its default profile, with the test extension loaded. Its sandbox stays
  // on unless it cannot run here at all.
  void start_browser(const std::string& display, bool sandbox) {
    devtools_.reset();
    browser_.reset();
    int commands[2], answers[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    UniqueFd browser_reads(commands[0]), test_writes(commands[1]);
    UniqueFd test_reads(answers[0]), browser_writes(answers[1]);
    std::vector<std::string> argv = wrapper_;
    for (const char* a :
         {kChromium, "--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check",
          "--password-store=basic", "--disable-gpu", "--disable-background-networking"}) {
      argv.emplace_back(a);
    }
    argv.push_back("--load-extension=" + extension().string());
    if (!sandbox) argv.emplace_back("--no-sandbox");
    argv.emplace_back("about:blank");
    browser_.emplace(
        argv, seller_environment(display), browser_errors(),
        std::vector<std::pair<int, int>>{{browser_reads.get(), 3}, {browser_writes.get(), 4}});
    ASSERT_TRUE(browser_->started()) << "cannot start " << kChromium;
    devtools_.emplace(std::move(test_writes), std::move(test_reads));
  }

  // Opens the extension's page and waits until its script can talk to native hosts. Chromium
  // may still be loading the extension when the page is first asked for.
  std::string open_probe_page() {
    const std::string url = "chrome-extension://" + std::string(kExtensionId) + "/probe.html";
    auto target = devtools_->call("Target.createTarget", {{"url", url}}, "", 60s);
    if (!target) return {};
    auto attached = devtools_->call("Target.attachToTarget",
                                    {{"targetId", (*target)["targetId"]}, {"flatten", true}});
    if (!attached) return {};
    const std::string session = (*attached)["sessionId"];
    const auto deadline = Clock::now() + 60s;
    for (int attempt = 1; Clock::now() < deadline; ++attempt) {
      auto kind = devtools_->call(
          "Runtime.evaluate",
          {{"expression",
            "typeof askHost === 'function' && typeof chrome.runtime?.sendNativeMessage"},
           {"returnByValue", true}},
          session);
      if (kind && (*kind)["result"].value("value", json()) == "function") return session;
      if (attempt % 10 == 0) devtools_->call("Page.navigate", {{"url", url}}, session);
      std::this_thread::sleep_for(300ms);
    }
    return {};
  }

  // One get_status through the extension: {"reply": ...} or {"error": the browser's reason}.
  json ask_status(const std::string& session) {
    auto answer = devtools_->call("Runtime.evaluate",
                                  {{"expression", R"(askHost({type: "get_status", version: 1}))"},
                                   {"awaitPromise", true},
                                   {"returnByValue", true}},
                                  session, 60s);
    if (!answer) return {{"devtools", devtools_->last_error()}};
    const json& value = (*answer)["result"]["value"];
    if (!value.is_string()) return {{"devtools", answer->dump()}};
    return json::parse(value.get<std::string>(), nullptr, false);
  }

  TempDir base_{"pellora-browser"};
  std::vector<std::string> wrapper_;
  std::optional<Child> browser_;
  std::optional<DevTools> devtools_;
};

TEST_F(ChromiumFindsTheHost, AfterRegisteringAndNotAfterUnregistering) {
  VirtualDisplay display(base_.path() / "xvfb.log");
  ASSERT_FALSE(display.name().empty())
      << "Xvfb did not start: " << file_text(base_.path() / "xvfb.log");

  start_browser(display.name(), true);
  std::string session = open_probe_page();
  if (session.empty() && browser_->wait_for_exit(0s) &&
      file_text(browser_errors()).find("sandbox") != std::string::npos) {
    // Without user namespaces (some containers) Chromium's sandbox cannot start at all.
    std::cerr << "Chromium's sandbox cannot run here; starting it with --no-sandbox\n";
    start_browser(display.name(), false);
    session = open_probe_page();
  }
  ASSERT_FALSE(session.empty()) << "the test extension's page never became ready ("
                                << devtools_->last_error() << "); Chromium said:\n"
                                << file_text(browser_errors());
  // The seller has used the browser, so its own folder is there; the host is not yet.
  ASSERT_TRUE(fs::is_directory(home() / ".config" / "chromium"));
  if (!wrapper_.empty()) {
    struct stat profile {};
    ASSERT_EQ(::stat((home() / ".config" / "chromium").c_str(), &profile), 0);
    EXPECT_EQ(profile.st_uid, static_cast<uid_t>(std::stoi(kSellerId))) << "not the seller's";
  }
  EXPECT_EQ(ask_status(session), json({{"error", kNotFound}}));

  HostResult registered = run_program("--register-host");
  EXPECT_EQ(registered.exit_status, 0);
  EXPECT_EQ(registered.errors, "");
  EXPECT_TRUE(fs::exists(chromium_manifest()));
  EXPECT_EQ(ask_status(session),
            json({{"reply", {{"ok", true}, {"status", "ready"}, {"configured", false}}}}))
      << "Chromium said:\n"
      << file_text(browser_errors());

  HostResult unregistered = run_program("--unregister-host");
  EXPECT_EQ(unregistered.exit_status, 0);
  EXPECT_EQ(unregistered.errors, "");
  EXPECT_FALSE(fs::exists(chromium_manifest()));
  EXPECT_EQ(ask_status(session), json({{"error", kNotFound}}));

  devtools_->call("Browser.close");
  EXPECT_TRUE(browser_->wait_for_exit(30s).has_value()) << "Chromium did not close";
  // The host's standard error reaches the browser's: a sanitizer report there is a fault.
  const std::string said = file_text(browser_errors());
  EXPECT_EQ(said.find("AddressSanitizer"), std::string::npos) << said;
  EXPECT_EQ(said.find("runtime error:"), std::string::npos) << said;
}

}  // namespace
}  // namespace pellora::test
