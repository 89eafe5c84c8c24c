#include "store/sqlite_wal_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tolvane_store::sqlite {

namespace {

// A frame of the log starts with a 24-byte header; its second field is the database's size in
// pages after the commit for the frame that commits a transaction, and 0 for every other frame.
constexpr int FRAME_HEADER = 24;
// The buffer grows to this; a larger run of writes goes out in pieces of this size.
constexpr std::size_t MAX_BUFFER = 4u << 20;
constexpr std::size_t FIRST_BUFFER = 256u << 10;
// The largest piece handed to the system VFS at once.
constexpr std::size_t WRITE_PIECE = 120u << 10;

struct LogFile {
  sqlite3_file base;  // its methods are `LOG_METHODS`
  sqlite3_file* real;  // the system VFS's file, in the same allocation after this header
  char* buf;
  std::size_t len;
  std::size_t cap;
  sqlite3_int64 off;  // where buf[0] goes in the file
  bool flush_after_next;  // the last write was the header of a committing frame
};

// The system VFS's file sits after the header, aligned as SQLite aligns its own.
constexpr std::size_t REAL_OFFSET = (sizeof(LogFile) + 15) / 16 * 16;

LogFile* log_of(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return log_of(f)->real; }

int flush(LogFile* w) {
  int rc = SQLITE_OK;
  // The system VFS writes all it is given or reports why not (a full disk as SQLITE_FULL), in
  // writes below 128 KiB: it was made for pages and cuts larger sizes to their low 17 bits.
  for (std::size_t done = 0; done < w->len && rc == SQLITE_OK;) {
    const std::size_t n = std::min(w->len - done, WRITE_PIECE);
    rc = w->real->pMethods->xWrite(w->real, w->buf + done, static_cast<int>(n),
                                   w->off + static_cast<sqlite3_int64>(done));
    done += n;
  }
  w->len = 0;
  return rc;
}

bool commits(const void* data, int amt) {
  if (amt != FRAME_HEADER) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  return (p[4] | p[5] | p[6] | p[7]) != 0;
}

// Room for `amt` more bytes in the buffer; false when it cannot hold them (too large, or no
// memory), and the write then goes straight to the file.
bool make_room(LogFile* w, std::size_t amt) {
  if (w->len + amt <= w->cap) return true;
  std::size_t want = w->cap ? w->cap : FIRST_BUFFER;
  while (want < w->len + amt && want < MAX_BUFFER) want *= 2;
  if (want > MAX_BUFFER) want = MAX_BUFFER;
  if (w->len + amt > want) return false;
  auto* grown = static_cast<char*>(std::realloc(w->buf, want));
  if (!grown) return false;
  w->buf = grown;
  w->cap = want;
  return true;
}

int log_write(sqlite3_file* f, const void* data, int amt, sqlite3_int64 off) {
  LogFile* w = log_of(f);
  const bool last = w->flush_after_next;  // this write completes a committing frame
  w->flush_after_next = commits(data, amt);
  if (w->len > 0 && off != w->off + static_cast<sqlite3_int64>(w->len)) {
    if (int rc = flush(w); rc != SQLITE_OK) return rc;
  }
  const auto n = static_cast<std::size_t>(amt);
  if (!make_room(w, n)) {
    if (int rc = flush(w); rc != SQLITE_OK) return rc;
    if (!make_room(w, n)) return w->real->pMethods->xWrite(w->real, data, amt, off);
  }
  if (w->len == 0) w->off = off;
  std::memcpy(w->buf + w->len, data, n);
  w->len += n;
  return last ? flush(w) : SQLITE_OK;
}

int log_close(sqlite3_file* f) {
  LogFile* w = log_of(f);
  const int flushed = flush(w);
  std::free(w->buf);
  w->buf = nullptr;
  w->cap = 0;
  const int rc = w->real->pMethods->xClose(w->real);
  return rc != SQLITE_OK ? rc : flushed;
}

int log_read(sqlite3_file* f, void* data, int amt, sqlite3_int64 off) {
  if (int rc = flush(log_of(f)); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), data, amt, off);
}

int log_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = flush(log_of(f)); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}

int log_sync(sqlite3_file* f, int flags) {
  if (int rc = flush(log_of(f)); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}

int log_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = flush(log_of(f)); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}

int log_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int log_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int log_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}

int log_file_control(sqlite3_file* f, int op, void* arg) {
  if (int rc = flush(log_of(f)); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}

int log_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int log_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }

int log_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  return m->iVersion >= 2 && m->xShmMap ? m->xShmMap(real_of(f), page, size, extend, out) : SQLITE_IOERR_SHMMAP;
}
int log_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  return m->iVersion >= 2 && m->xShmLock ? m->xShmLock(real_of(f), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}
void log_shm_barrier(sqlite3_file* f) {
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  if (m->iVersion >= 2 && m->xShmBarrier) m->xShmBarrier(real_of(f));
}
int log_shm_unmap(sqlite3_file* f, int remove) {
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  return m->iVersion >= 2 && m->xShmUnmap ? m->xShmUnmap(real_of(f), remove) : SQLITE_OK;
}

int log_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  *out = nullptr;
  if (int rc = flush(log_of(f)); rc != SQLITE_OK) return rc;
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  return m->iVersion >= 3 && m->xFetch ? m->xFetch(real_of(f), off, amt, out) : SQLITE_OK;
}
int log_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  const sqlite3_io_methods* m = real_of(f)->pMethods;
  return m->iVersion >= 3 && m->xUnfetch ? m->xUnfetch(real_of(f), off, p) : SQLITE_OK;
}

const sqlite3_io_methods LOG_METHODS = {
    3,           log_close,       log_read,     log_write,       log_truncate,  log_sync,
    log_file_size, log_lock,      log_unlock,   log_check_reserved, log_file_control, log_sector_size,
    log_device,  log_shm_map,     log_shm_lock, log_shm_barrier, log_shm_unmap, log_fetch,
    log_unfetch,
};

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  // Every file but the log is the system VFS's own, in the space SQLite gave.
  if (!(flags & SQLITE_OPEN_WAL)) return system->xOpen(system, name, f, flags, out_flags);
  LogFile* w = log_of(f);
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + REAL_OFFSET);
  w->buf = nullptr;
  w->len = 0;
  w->cap = 0;
  w->off = 0;
  w->flush_after_next = false;
  w->real->pMethods = nullptr;
  const int rc = system->xOpen(system, name, w->real, flags, out_flags);
  // SQLite closes a file whose methods are set, even after a failed open.
  w->base.pMethods = w->real->pMethods ? &LOG_METHODS : nullptr;
  return rc;
}

sqlite3_vfs* registered() {
  static sqlite3_vfs vfs;
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    if (!system) return;
    vfs = *system;
    vfs.pNext = nullptr;
    vfs.zName = "tolvane-batched-wal";
    vfs.pAppData = system;
    vfs.szOsFile = static_cast<int>(REAL_OFFSET) + system->szOsFile;
    vfs.xOpen = vfs_open;
    ok = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return ok ? &vfs : nullptr;
}

}  // namespace

const char* batched_wal_vfs() {
  sqlite3_vfs* vfs = registered();
  return vfs ? vfs->zName : nullptr;
}

int flush_wal_writes(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK || !f) return SQLITE_OK;
  if (f->pMethods != &LOG_METHODS) return SQLITE_OK;
  return flush(log_of(f));
}

}  // namespace tolvane_store::sqlite
