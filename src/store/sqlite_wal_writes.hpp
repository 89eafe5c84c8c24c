// The writer's log file: a commit's frames go to the file in one write instead of two per page.
//
// SQLite appends each frame of a commit to the write-ahead log with two writes, the frame's
// 24-byte header and then its page, so a run's transition (twenty-odd pages: the run row, its
// indexes, its state row and its event) took some forty system calls, and on a virtual machine
// those calls were half of the writer's time. A connection opened on this VFS keeps the writes to
// its log file in a buffer while they follow one another, and writes the buffer out with one call
// once the frame that commits the transaction is complete, before SQLite tells any reader about
// it, and before any other use of the log file (a read, a sync, a truncation, closing it). A
// transaction rolled back leaves its frames in the buffer until `flush_wal_writes` or the next
// write puts them where SQLite itself would have: in the log, after its last valid frame.
#pragma once

struct sqlite3;

namespace tolvane_store::sqlite {

// The name of the VFS (registered on first use, not as the default): the system's own VFS for
// every file, with the log file's writes gathered as above.
const char* batched_wal_vfs();

// Writes out what the connection's log file still holds in its buffer; SQLITE_OK when nothing
// was held or the write succeeded. A connection not opened on the VFS has nothing held.
int flush_wal_writes(sqlite3* db);

}  // namespace tolvane_store::sqlite
