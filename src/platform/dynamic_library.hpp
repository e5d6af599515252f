#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace pellora::platform {

// A shared module loaded with dlopen and closed when the object goes away.
class DynamicLibrary {
 public:
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The error is dlerror()'s text.
  static std::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);
  // The address of an exported symbol, or dlerror()'s text.
  std::expected<void*, std::string> symbol(const char* name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// A module's file name on this platform: "libNAME.so" or "libNAME.dylib".
std::string module_file_name(const std::string& name);

// Where an on-demand module is looked for: beside the executable, then the installed
// library folder (<prefix>/lib/pellora beside <prefix>/bin).
std::filesystem::path find_module(const std::string& name);

// The same search for any file installed with the program, such as a helper program: beside
// the executable, then <prefix>/lib/pellora; the first place when it is in neither.
std::filesystem::path find_installed_file(const std::string& file);

}  // namespace pellora::platform
