// The server's bound on glibc's malloc arenas. glibc hands threads arenas of their own, up to
// eight per core, and each arena keeps what its threads freed for later use by them; under many
// clients every I/O thread, blocking-pool thread and store connection in use grows the arenas it
// touches, so the process's memory climbs past the database page caches and stays there. A small
// number of arenas shared by all threads keeps that memory within reach of every thread.
//
// The bound is the process's: the Python host's threads made after the server starts share the
// arenas too. Engines are processes of their own and keep glibc's default. Arenas already made
// stay, and glibc fixes its own limit once a ninth arena is made, so the bound holds for a process
// that starts the server before it runs many threads (as `tolvane serve` does).
#pragma once

#include <optional>

namespace tolvane_server::memory {

// glibc's arena bound for a server process: the main arena and one shared by the other threads.
inline constexpr int MALLOC_ARENAS = 2;

// Bounds the arenas to MALLOC_ARENAS, unless the environment sets MALLOC_ARENA_MAX or the tunable
// glibc.malloc.arena_max in GLIBC_TUNABLES (glibc has then applied that value itself, and the
// operator's choice stays). Returns the bound set, or none.
std::optional<int> bound_malloc_arenas();

}  // namespace tolvane_server::memory
