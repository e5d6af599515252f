#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"

namespace pellora::platform {

// An exclusive flock() on a whole file. The lock belongs to the open file, so two opens
// exclude each other even inside one process. Released when the object is destroyed.
class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Opens (creating with 0600, never truncating) and waits without limit for the lock. Only
  // the owner can open a file made here, so no other account can hold its lock: flock needs no
  // more than a read-only open.
  // The error is the operating system's text.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path);
  // The same without waiting: none while another open of the file holds the lock.
  static std::expected<std::optional<FileLock>, std::string> try_acquire(
      const std::filesystem::path& path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace pellora::platform
