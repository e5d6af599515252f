#pragma once
#include <filesystem>
#include <string_view>
#include <utility>

namespace pellora::platform {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away. Tests and tools give every case its own, so no run sees another's files.
class TempDir {
 public:
  explicit TempDir(std::string_view label = "pellora");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when no folder could be made; using it then fails at the first file operation.
  const std::filesystem::path& path() const { return path_; }

  // Keeps the folder and what is in it (a failed case's output, for a person to look at).
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

}  // namespace pellora::platform
