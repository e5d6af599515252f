// The SVG helper's limits on itself, with Linux's resource limits and glibc's allocator.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "label/svg_raster.hpp"

namespace pellora::label {
namespace {

// The bytes of address space mapped so far: the program and its libraries.
std::uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void limit_svg_helper() {
  // One thread and one heap: the library's parallel filters would only spread the same CPU
  // budget over more cores, and every thread's heap reserves address space.
  ::setenv("RAYON_NUM_THREADS", "1", 1);
  ::mallopt(M_ARENA_MAX, 1);
  // Whatever the document does, the process stops: past the CPU limit the kernel ends it
  // (SIGXCPU, then SIGKILL a second later), and an allocation past the address-space limit
  // fails, which ends it too. No core file is written for either.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const rlimit cpu{kSvgCpuSeconds, kSvgCpuSeconds + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
  const rlim_t space = mapped_bytes() + kSvgMemoryBudget;
  const rlimit address_space{space, space};
  ::setrlimit(RLIMIT_AS, &address_space);
}

}  // namespace pellora::label
