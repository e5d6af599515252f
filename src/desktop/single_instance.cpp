#include "desktop/single_instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/instance_rule.hpp"
#include "platform/build_version.hpp"
#include "platform/private_dir.hpp"

namespace pellora::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLockFile = "desktop.lock";
// A desktop that is starting answers once its window is built, and one that gives way ends
// once its page is torn down: both take seconds on a busy computer.
constexpr auto kClaimLimit = std::chrono::seconds(120);
constexpr int kAnswerWaitMs = 30000;
constexpr int kConnectWaitMs = 2000;
constexpr unsigned long kRetryPauseMs = 200;
constexpr int kProgramCheckMs = 2000;
constexpr int kPeerLimitMs = 10000;
// A start that has had no answer this long says that it is waiting, and for what.
constexpr auto kSayWaitingAfter = std::chrono::seconds(5);

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// The running desktop's answer to this start, or none when none came (it is not listening yet,
// or it ended meanwhile).
std::optional<std::string> ask_running_desktop(const std::filesystem::path& socket_path) {
  QLocalSocket socket;
  socket.connectToServer(qpath(socket_path));
  if (!socket.waitForConnected(kConnectWaitMs)) return std::nullopt;
  socket.write(QByteArray::fromStdString(std::string(platform::build_version()) + "\n"));
  if (!socket.waitForBytesWritten(kConnectWaitMs)) return std::nullopt;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  while (!socket.canReadLine()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !socket.waitForReadyRead(static_cast<int>(left))) return std::nullopt;
  }
  return socket.readLine().trimmed().toStdString();
}

// A folder only this user can enter: owned by the user, no access for others, not a link.
bool private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The session's runtime folder (XDG_RUNTIME_DIR) when it is set, absolute and private.
std::optional<std::filesystem::path> runtime_folder() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  std::filesystem::path folder(value);
  if (!private_folder(folder)) return std::nullopt;
  return folder;
}

// The user's own folder under the temporary folder, made private when it is not there yet; none
// when another account holds the name or it is open to others.
std::optional<std::filesystem::path> private_tmp_folder() {
  std::filesystem::path folder =
      std::filesystem::path("/tmp") / ("pellora-" + std::to_string(::geteuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_folder(folder)) return std::nullopt;
  return folder;
}

}  // namespace

SingleInstance::SingleInstance(platform::FileLock lock, std::filesystem::path socket_path)
    : lock_(std::move(lock)), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() { server_.close(); }

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(
    const std::filesystem::path& data_dir) {
  // Its lock and socket live in the seller's private data folder: tightened here too, so an
  // earlier build's folder is private from this start on, before the window opens the store.
  (void)platform::make_private_dir(data_dir, platform::ExistingFolder::Tighten);
  const auto lock_path = data_dir / kLockFile;
  const std::vector<std::filesystem::path> sockets =
      socket_candidates(data_dir, runtime_folder(), private_tmp_folder());
  if (sockets.empty()) {
    return std::unexpected(
        std::string("no folder can hold the socket through which a later start "
                    "reaches this window"));
  }
  const auto started = Clock::now();
  const auto deadline = started + kClaimLimit;
  bool told_to_wait = false;
  bool said_waiting = false;
  for (;;) {
    auto lock = platform::FileLock::try_acquire(lock_path);
    if (!lock) return std::unexpected(lock_path.string() + ": " + lock.error());
    if (lock->has_value()) {
      // The socket of a desktop that crashed is still there: nobody listens on it any more.
      QLocalServer::removeServer(qpath(sockets.front()));
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(std::move(**lock), sockets.front()));
    }
    // The running desktop listens at the first place its own start could use; an earlier build
    // beside the data folder.
    std::optional<std::string> answer;
    for (const auto& socket : sockets) {
      answer = ask_running_desktop(socket);
      if (answer) break;
    }
    if (answer == kShownWord) return nullptr;
    if (answer == kYieldWord && !told_to_wait) {
      std::fputs("Pellora: an earlier build is running; it makes way for this one\n", stderr);
      told_to_wait = true;
    }
    if (!answer && !said_waiting && Clock::now() - started > kSayWaitingAfter) {
      std::fputs(
          "Pellora: another start of Pellora holds the window and has not answered yet; "
          "waiting for it (at most 2 minutes)\n",
          stderr);
      said_waiting = true;
    }
    if (Clock::now() > deadline) {
      return std::unexpected(std::string(
          "another start of Pellora holds the window and does not answer; end it and try again"));
    }
    QThread::msleep(kRetryPauseMs);
  }
}

void SingleInstance::serve(std::function<void()> show, std::function<void()> quit) {
  show_ = std::move(show);
  quit_ = std::move(quit);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, this, [this, peer] { answer(peer); });
      // A peer that never says which build it is does not stay.
      QTimer::singleShot(kPeerLimitMs, peer, [peer] { peer->abort(); });
      if (peer->canReadLine()) answer(peer);
    }
  });
  if (!server_.listen(qpath(socket_path_))) {
    std::fprintf(stderr, "Pellora: a later start cannot reach this window: %s\n",
                 server_.errorString().toStdString().c_str());
  }

  auto program = platform::ProgramFile::running();
  if (program) program_.emplace(std::move(*program));
  program_watch_.setInterval(kProgramCheckMs);
  QObject::connect(&program_watch_, &QTimer::timeout, this, [this] { check_program(); });
  if (program_) program_watch_.start();
}

void SingleInstance::answer(QLocalSocket* peer) {
  if (!peer->canReadLine()) return;
  const std::string version = peer->readLine().trimmed().toStdString();
  const auto own_program = program_ ? program_->check() : platform::ProgramChange::Same;
  const InstanceAnswer answer = answer_to_start(platform::build_version(), version, own_program);
  const std::string_view word = answer == InstanceAnswer::Show ? kShownWord : kYieldWord;
  peer->write(QByteArray::fromStdString(std::string(word) + "\n"));
  peer->flush();
  if (answer == InstanceAnswer::Show) {
    show_();
    peer->disconnectFromServer();
    return;
  }
  // The new start waits for the lock, which goes with this process: quit now.
  peer->waitForBytesWritten(kConnectWaitMs);
  server_.close();
  program_watch_.stop();
  quit_();
}

void SingleInstance::check_program() {
  const platform::ProgramChange change = program_->check();
  const bool settled = change == last_seen_;
  last_seen_ = change;
  // A program replaced by another build stays until that build starts (answer_to_start gives
  // way to any start then); a removed one has nothing to start again.
  if (!settled || change != platform::ProgramChange::Gone) return;
  std::fputs("Pellora: the program was removed, so its window ends\n", stderr);
  program_watch_.stop();
  quit_();
}

}  // namespace pellora::desktop
