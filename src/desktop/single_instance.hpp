#pragma once
// One desktop per user at a time. The first start holds a lock in the data folder and answers
// on a local socket beside it; a later start asks it to show its window (and ends), or, when it
// is the later build, to give way. A running desktop also follows its program's file: when the
// package removes it, the desktop ends; once an upgrade or a rollback replaced it, the next
// start of the program (whichever build is installed) takes its place.

#include <QLocalServer>
#include <QObject>
#include <QTimer>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_lock.hpp"
#include "platform/program_file.hpp"

class QLocalSocket;

namespace pellora::desktop {

class SingleInstance final : public QObject {
 public:
  // Makes this process the user's desktop: the instance, with the lock held. None when the
  // running desktop showed its window instead (this start then ends). The error: the running
  // one neither answered nor ended in time, or the folder cannot hold the lock.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(
      const std::filesystem::path& data_dir);

  ~SingleInstance() override;

  // From now on, answers later starts and follows the program's file: `show` raises the
  // window, `quit` ends the application cleanly. Both run on the main thread.
  void serve(std::function<void()> show, std::function<void()> quit);

 private:
  SingleInstance(platform::FileLock lock, std::filesystem::path socket_path);
  void answer(QLocalSocket* peer);
  void check_program();

  platform::FileLock lock_;
  std::filesystem::path socket_path_;
  QLocalServer server_;
  QTimer program_watch_;
  std::optional<platform::ProgramFile> program_;
  // A change of the program's file counts once it is seen twice in a row: a build that
  // relinks the program, or a package that is halfway through, is passed by.
  platform::ProgramChange last_seen_ = platform::ProgramChange::Same;
  std::function<void()> show_;
  std::function<void()> quit_;
};

}  // namespace pellora::desktop
