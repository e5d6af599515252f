#pragma once
// What the P21 whole-path tests share: a temporary folder, child processes that are always
// reaped, label fixtures, and the virtual printer on the far end of a socketpair.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "label/gray_image.hpp"
#include "p21/encoding.hpp"
#include "p21/socket_link.hpp"
#include "p21_virtual_printer.hpp"
#include "platform/temp_dir.hpp"
#include "protocol/messages.hpp"

extern char** environ;

namespace pellora::p21::test {

namespace fs = std::filesystem;

using platform::TempDir;

// A child process; a test that ends early still kills and reaps it.
class Child {
 public:
  // Standard output and standard error go to `log` when given, else they are inherited.
  explicit Child(const std::vector<std::string>& argv, const std::optional<fs::path>& log = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (log) {
      posix_spawn_file_actions_addopen(&actions, 1, log->c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait();
    }
  }

  bool started() const { return pid_ > 0; }

  // The exit status, or -1 when the child died of a signal or could not be started.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// A program's exit status once it has run to its end.
inline int run(const std::vector<std::string>& argv, const std::optional<fs::path>& log = {}) {
  Child child(argv, log);
  return child.wait();
}

inline protocol::AppSettings p21_settings() {
  protocol::AppSettings settings;
  settings.paperWidthIn = 1.5748031f;
  settings.paperHeightIn = 0.55118114f;
  settings.dpi = 203;
  return settings;
}

// A rendered-size label (320 x 112) with a little of everything the printer has to get right:
// a dark frame, a diagonal, a block at the top left and soft grey steps.
inline label::GrayImage label_fixture() {
  label::GrayImage image = label::GrayImage::filled(320, 112, 255);
  auto set = [&](std::uint32_t x, std::uint32_t y, std::uint8_t v) {
    image.pixels[std::size_t{y} * image.width + x] = v;
  };
  for (std::uint32_t x = 0; x < 320; ++x) {
    for (std::uint32_t t = 0; t < 4; ++t) {
      set(x, t, 0);
      set(x, 111 - t, 0);
    }
  }
  for (std::uint32_t y = 0; y < 112; ++y) {
    for (std::uint32_t t = 0; t < 4; ++t) {
      set(t, y, 0);
      set(319 - t, y, 0);
    }
  }
  for (std::uint32_t x = 20; x < 300; ++x) set(x, 8 + (x - 20) * 96 / 280, 0);
  for (std::uint32_t y = 10; y < 40; ++y) {
    for (std::uint32_t x = 10; x < 60; ++x) set(x, y, 30);
  }
  for (std::uint32_t y = 60; y < 100; ++y) {
    for (std::uint32_t x = 150; x < 310; ++x)
      set(x, y, static_cast<std::uint8_t>((x - 150) * 255 / 160));
  }
  return image;
}

// What the printer should print for a label file's image: resampled, then one bit per dot.
inline label::GrayImage thresholded(const label::GrayImage& rendered) {
  label::GrayImage expected = label::resize_lanczos3(rendered, kLabelWidth, kLabelHeight);
  for (auto& p : expected.pixels) p = p >= 128 ? 255 : 0;
  return expected;
}

// The virtual printer serving one end of a socketpair on its own thread; the other end is a
// SocketLink for the code under test.
class PrinterOnSocketpair {
 public:
  explicit PrinterOnSocketpair(std::vector<tools::ScriptStep> script, std::size_t packet_size = 127,
                               std::chrono::steady_clock::duration reply_limit = kReplyLimit)
      : printer_(std::move(script)) {
    int fds[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    link_ = std::make_unique<SocketLink>(platform::UniqueFd(fds[0]), packet_size, reply_limit);
    thread_ =
        std::thread([this, fd = fds[1]] { session_ = printer_.serve(platform::UniqueFd(fd)); });
  }
  PrinterOnSocketpair(const PrinterOnSocketpair&) = delete;
  PrinterOnSocketpair& operator=(const PrinterOnSocketpair&) = delete;
  ~PrinterOnSocketpair() {
    link_.reset();
    if (thread_.joinable()) thread_.join();
  }

  SocketLink& link() { return *link_; }

  // Hands the link over as an opener would; the printer keeps serving its end.
  LinkOpener opener() {
    return [this](std::string_view) -> LinkResult { return std::move(link_); };
  }

  // Waits for the printer to see the connection closed and gives what it received.
  const tools::Session& finish() {
    link_.reset();
    if (thread_.joinable()) thread_.join();
    return session_;
  }

 private:
  tools::VirtualPrinter printer_;
  std::unique_ptr<SocketLink> link_;
  std::thread thread_;
  tools::Session session_;
};

inline std::vector<tools::ScriptStep> script(std::string_view text) {
  auto parsed = tools::parse_reply_script(text);
  return parsed ? *parsed : std::vector<tools::ScriptStep>{};
}

}  // namespace pellora::p21::test
