#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace pellora::platform {

// A shared module loaded with dlopen and closed when the object goes away.
//
// The loader is given the file this object opened, under a name of that open file's own. The
// loader hands back a module it already holds when the name matches, without looking at the
// file: a module of another build, kept loaded for good (-z nodelete) after it was found
// wrong, would then stand in for the right file put in its place by an upgrade or a rollback
// for the life of the process. Under its own name, the file is only the same module when it is
// the same file; a module that cannot be unloaded keeps its name only while its object (and
// with it the open file) is kept.
class DynamicLibrary {
 public:
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The error is dlerror()'s text, naming `path`.
  static std::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);
  // The address of an exported symbol, or dlerror()'s text.
  std::expected<void*, std::string> symbol(const char* name) const;

 private:
  DynamicLibrary(void* handle, UniqueFd file) : handle_(handle), file_(std::move(file)) {}
  void* handle_ = nullptr;
  // Open while the module is: its name for the loader stays this file's.
  UniqueFd file_;
};

// The name the loader is given for a module file open as `fd` (Linux: the descriptor's name
// under /proc/self/fd; elsewhere the path itself).
std::string loader_name(const std::filesystem::path& path, int fd);

// A module's file name on this platform: "libNAME.so" or "libNAME.dylib".
std::string module_file_name(const std::string& name);

// Where an on-demand module is looked for: beside the executable, then the installed
// library folder (<prefix>/lib/pellora beside <prefix>/bin).
std::filesystem::path find_module(const std::string& name);

// The same search for any file installed with the program, such as a helper program: beside
// the executable, then <prefix>/lib/pellora; the first place when it is in neither.
std::filesystem::path find_installed_file(const std::string& file);

}  // namespace pellora::platform
