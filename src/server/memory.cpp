/*
 * Caps glibc's malloc arenas through mallopt unless the environment already sets a limit; with
 * another C library, or when mallopt does not return 1, the result is none.
 */
#include "server/memory.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvane_server::memory {

std::optional<int> bound_malloc_arenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX")) return std::nullopt;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "glibc.malloc.arena_max"))
    return std::nullopt;
  if (mallopt(M_ARENA_MAX, MALLOC_ARENAS) != 1) return std::nullopt;
  return MALLOC_ARENAS;
#else
  return std::nullopt;
#endif
}

}  // namespace tolvane_server::memory
