// SQLite's memory allocator for this process: small blocks are kept in per-thread free lists.
//
// The system SQLite is built without its per-connection lookaside memory, so every small
// allocation of a statement step (a text column copied into a register, a cursor, a savepoint)
// goes to malloc and back, and the C library's slow paths for such bursts took a fifth of the
// writer thread's time. A thread's lists hold a bounded number of blocks of each size; anything
// larger or beyond the bound goes to malloc and free as before.
#pragma once

struct sqlite3_mem_methods;

namespace tolvane_store::sqlite {

// The allocator's functions, as SQLite calls them.
const sqlite3_mem_methods& memory_methods();

// The process's SQLite memory settings, made once: no memory statistics (they make every
// allocation of every connection take one global mutex, and nothing here reads them) and the
// allocator above. SQLite takes them only before it is first initialised in the process, which
// another user of SQLite may do first: Python's sqlite3 module does so when it is imported. So
// the Python module makes them when it is imported, and every connection's open makes them too.
void set_up_memory();

// Gives back to the system what a long piece of SQLite work on this thread no longer uses: the
// blocks the thread's lists keep (they stay in use afterwards), then the C library's free memory
// (glibc's malloc_trim). Called once the connection that did the work is closed, as after a
// migration: what its caches and sorts took would otherwise stay with the process.
void give_back_freed_memory();

}  // namespace tolvane_store::sqlite
