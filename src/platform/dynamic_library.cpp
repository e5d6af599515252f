/*
 * Loads shared modules, looks up their symbols, and finds files installed with the program. A
 * loaded object holds two things, the loader's handle and the open file behind its name, and the
 * handle must go first. Lookup by module name adds the platform's file name and then runs the same
 * search as for other files.
 */
#include "platform/dynamic_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>

#include <utility>

#include "platform/executable.hpp"
#include "platform/os_error.hpp"

namespace pellora::platform {

// The source's handle becomes null, so its destructor does not close the module a second time.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), file_(std::move(other.file_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // The old module is closed while its file is still open; the assignment of file_ below is what
    // closes that file.
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    file_ = std::move(other.file_);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  // The body runs before members are destroyed, so the module is closed ahead of its file.
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return std::unexpected(path.string() +
                           ": cannot open shared object file: " + last_os_error_text());
  }
  const std::string name = loader_name(path, file.get());
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the module's symbols from resolving those of modules loaded later.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::string text = why != nullptr ? why : "unable to load module";
    // The loader names what it was given; the seller's text names the module's file.
    if (text.starts_with(name)) text.replace(0, name.size(), path.string());
    return std::unexpected(std::move(text));
  }
  return DynamicLibrary(handle, std::move(file));
}

std::expected<void*, std::string> DynamicLibrary::symbol(const char* name) const {
  ::dlerror();
  // The dlerror() call before this drops any older error, so the text read below belongs to this
  // lookup. A symbol whose address is null counts as missing.
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why != nullptr ? why : "symbol not found"));
  }
  return address;
}

std::string module_file_name(const std::string& name) {
#ifdef __APPLE__
  return "lib" + name + ".dylib";
#else
  return "lib" + name + ".so";
#endif
}

std::filesystem::path find_module(const std::string& name) {
  return find_installed_file(module_file_name(name));
}

std::filesystem::path find_installed_file(const std::string& file) {
  auto exe = current_executable();
  if (!exe) return file;  // let the caller's open search and report
  auto dir = exe->parent_path();
  std::error_code ec;
  // With an error code, a place that cannot be examined counts as not having the file instead of
  // throwing.
  if (std::filesystem::exists(dir / file, ec)) return dir / file;
  // For a program in /usr/bin this is /usr/lib/pellora.
  auto installed = dir.parent_path() / "lib" / "pellora" / file;
  if (std::filesystem::exists(installed, ec)) return installed;
  return dir / file;
}

}  // namespace pellora::platform
