#pragma once
// An on-demand module of this program (the print module, the P21's Bluetooth module): loaded at
// the first call that needs it, kept open while the process uses it, and only ever this build's.
// An upgrade replaces the modules under a running process; a module of another build must not
// serve it (its table and the texts behind it are another program's).

#include <algorithm>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dynamic_library.hpp"
#include "platform/program_file.hpp"

namespace pellora::platform {

struct ModuleFailure {
  enum class Kind {
    Unloadable,  // missing, damaged, or without its entry: detail is the loader's text
    OtherBuild,  // another build's, or installed with another program than the running one
  };
  Kind kind;
  std::string detail;
  std::filesystem::path path;
};

// `Table` is what the module's entry (`const Table* entry()`) hands out.
template <typename Table>
class ModuleLoader {
 public:
  using Entry = const Table* (*)();
  // Whether a table is this build's: its size first, then the build it names.
  using BuildCheck = bool (*)(const Table& table);

  // `program`: the program file the modules are installed with, as it was when this process
  // started (none: unknown, and not looked at). Once another file is at its path, the modules
  // beside it are the installed build's, not this process's: none of them is loaded any more.
  ModuleLoader(std::string name, const char* entry_symbol, BuildCheck is_this_build,
               std::optional<ProgramFile> program)
      : name_(std::move(name)),
        entry_symbol_(entry_symbol),
        is_this_build_(is_this_build),
        program_(std::move(program)) {}

  // The module's table, loading the module first when it is not loaded yet. A module that
  // loaded stays; a failure is tried again at the next call, so a module put back in place (a
  // rollback, a finished upgrade) is found. Safe to call from several threads.
  std::expected<const Table*, ModuleFailure> table() {
    const std::lock_guard lock(mutex_);
    if (loaded_) return loaded_->table;

    const auto path = find_module(name_);
    const auto other_build = [&path] {
      return std::unexpected(ModuleFailure{ModuleFailure::Kind::OtherBuild, {}, path});
    };
    if (program_ && program_->check() == ProgramChange::Replaced) return other_build();
    // A file already found to be another build's is not loaded again: it stays what it was.
    const auto id = file_id(path);
    if (id && std::ranges::find(refused_ids_, *id) != refused_ids_.end()) return other_build();

    auto library = DynamicLibrary::open(path);
    if (!library) {
      return std::unexpected(
          ModuleFailure{ModuleFailure::Kind::Unloadable, std::move(library.error()), path});
    }
    auto entry = library->symbol(entry_symbol_);
    if (!entry) {
      return std::unexpected(
          ModuleFailure{ModuleFailure::Kind::Unloadable, std::move(entry.error()), path});
    }
    const Table* table = reinterpret_cast<Entry>(*entry)();
    if (table == nullptr || !is_this_build_(*table)) {
      // The loader keeps it (it cannot be unloaded); keeping it open here too keeps its name
      // its own, so the file an upgrade or a rollback puts in its place is loaded afresh.
      refused_.push_back(std::move(*library));
      if (id) refused_ids_.push_back(*id);
      return other_build();
    }
    loaded_.emplace(Loaded{std::move(*library), table});
    return table;
  }

 private:
  struct Loaded {
    DynamicLibrary library;
    const Table* table;
  };

  const std::string name_;
  const char* const entry_symbol_;
  const BuildCheck is_this_build_;
  const std::optional<ProgramFile> program_;
  std::mutex mutex_;
  std::optional<Loaded> loaded_;
  // Modules of another build that were loaded and refused, and their files.
  std::vector<DynamicLibrary> refused_;
  std::vector<FileId> refused_ids_;
};

// The running program's file as it is now, for a ModuleLoader made at the process's start;
// none when it cannot be known.
inline std::optional<ProgramFile> running_program() {
  auto program = ProgramFile::running();
  if (!program) return std::nullopt;
  return std::move(*program);
}

}  // namespace pellora::platform
