#include "store/sqlite_memory.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TOLVANE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TOLVANE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TOLVANE_POISON(p, n) ((void)(p), (void)(n))
#define TOLVANE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tolvane_store::sqlite {

namespace {

// Block sizes kept in the lists and how many blocks of each a thread keeps (about 400 KB at most
// per thread that uses SQLite). The largest take a page of the page cache with its header, which
// a reading connection lets go of whenever another connection has written.
constexpr std::array<std::size_t, 16> CLASS_SIZE = {32,   64,   96,   128,  192,  256,  384,  512,
                                                    768, 1024, 1536, 2048, 3072, 4096, 4608, 8192};
constexpr std::array<std::uint16_t, 16> CLASS_KEEP = {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 8, 8, 8, 8, 8, 8};
constexpr std::size_t CLASSES = CLASS_SIZE.size();
constexpr std::uint32_t LARGE = 0xffffffffu;

// Every block starts with this header; the caller's pointer follows it, aligned as malloc's.
struct alignas(16) Header {
  std::uint64_t usable;  // bytes the caller may use
  std::uint32_t cls;     // the size class, or LARGE
};
static_assert(sizeof(Header) == 16);

Header* header_of(void* p) { return static_cast<Header*>(p) - 1; }

// What a block larger than every class holds: the request rounded up to eight bytes.
std::size_t large_usable(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// The class of each request size up to the largest class's, by steps of GRAIN (every class size
// is a multiple of it): SQLite asks for memory at every statement, so the class is one look-up.
constexpr std::size_t GRAIN = 32;
static_assert(std::all_of(CLASS_SIZE.begin(), CLASS_SIZE.end(), [](std::size_t c) { return c % GRAIN == 0; }));
constexpr auto CLASS_BY_GRAINS = [] {
  std::array<std::uint8_t, CLASS_SIZE[CLASSES - 1] / GRAIN + 1> out{};
  std::uint8_t cls = 0;
  for (std::size_t g = 0; g < out.size(); ++g) {
    while (g * GRAIN > CLASS_SIZE[cls]) ++cls;
    out[g] = cls;
  }
  return out;
}();

std::uint32_t class_of(std::size_t n) {
  if (n > CLASS_SIZE[CLASSES - 1]) return LARGE;
  return CLASS_BY_GRAINS[(n + GRAIN - 1) / GRAIN];
}

// A block larger than every class that a thread keeps for its next large request: SQLite takes
// and lets go of a scratch area of tens of kilobytes for every b-tree page it rebalances. Given
// back to malloc each time, such a block merges with the free top of the thread's heap, which
// malloc then trims and grows again, faulting the same pages in anew for the next one.
constexpr std::size_t LARGE_KEEP_MAX = 256 * 1024;

// Trivially destructible, so a free on a thread whose lists have been released still finds it.
struct ThreadLists {
  std::array<void*, CLASSES> head{};
  std::array<std::uint16_t, CLASSES> count{};
  Header* large = nullptr;  // the kept large block, if any
  bool armed = false;       // the releaser below is registered for this thread
  bool released = false;    // the thread is ending: blocks go straight back to free
};
thread_local ThreadLists lists;

void* pop(std::uint32_t cls) {
  void* p = lists.head[cls];
  if (!p) return nullptr;
  TOLVANE_UNPOISON(p, CLASS_SIZE[cls]);
  void* next;
  std::memcpy(&next, p, sizeof next);
  lists.head[cls] = next;
  --lists.count[cls];
  return p;
}

void empty_lists() {
  for (std::uint32_t cls = 0; cls < CLASSES; ++cls)
    while (void* p = pop(cls)) std::free(header_of(p));
  if (lists.large) {
    TOLVANE_UNPOISON(lists.large + 1, lists.large->usable);
    std::free(lists.large);
    lists.large = nullptr;
  }
}

void release_lists() {
  empty_lists();
  lists.released = true;
}

struct Releaser {
  ~Releaser() { release_lists(); }
};
thread_local Releaser releaser;

void arm() {
  lists.armed = true;
  // The first use of the thread's releaser registers its destructor for the thread's end.
  (void)&releaser;
}

void* mem_malloc(int n) {
  if (n < 0) return nullptr;
  const std::size_t size = static_cast<std::size_t>(n);
  const std::uint32_t cls = class_of(size);
  if (cls != LARGE) {
    if (void* p = pop(cls)) return p;
  } else if (Header* kept = lists.large; kept && kept->usable >= size && kept->usable / 2 <= size) {
    // The kept block serves a request of at least half its size, so that it is not spent on a
    // much smaller one that may be held for long.
    lists.large = nullptr;
    TOLVANE_UNPOISON(kept + 1, kept->usable);
    return kept + 1;
  }
  const std::size_t usable = cls == LARGE ? large_usable(size) : CLASS_SIZE[cls];
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + usable));
  if (!h) return nullptr;
  h->usable = usable;
  h->cls = cls;
  return h + 1;
}

void mem_free(void* p) {
  if (!p) return;
  Header* h = header_of(p);
  const std::uint32_t cls = h->cls;
  if (cls != LARGE && !lists.released && lists.count[cls] < CLASS_KEEP[cls]) {
    if (!lists.armed) arm();
    void* next = lists.head[cls];
    std::memcpy(p, &next, sizeof next);
    TOLVANE_POISON(p, CLASS_SIZE[cls]);
    lists.head[cls] = p;
    ++lists.count[cls];
    return;
  }
  if (cls == LARGE && !lists.released && h->usable <= LARGE_KEEP_MAX) {
    // The larger of the two is kept: the scratch areas of one thread are mostly of one size.
    if (!lists.armed) arm();
    Header* drop = h;
    if (!lists.large || lists.large->usable < h->usable) {
      drop = lists.large;
      lists.large = h;
      TOLVANE_POISON(h + 1, h->usable);
    }
    if (drop) {
      TOLVANE_UNPOISON(drop + 1, drop->usable);
      std::free(drop);
    }
    return;
  }
  std::free(h);
}

int mem_size(void* p) { return p ? static_cast<int>(header_of(p)->usable) : 0; }

void* mem_realloc(void* p, int n) {
  if (!p) return mem_malloc(n);
  if (n < 0) return nullptr;
  const std::size_t size = static_cast<std::size_t>(n);
  Header* h = header_of(p);
  if (h->cls != LARGE) {
    if (size <= h->usable) return p;
    void* q = mem_malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, h->usable);
    mem_free(p);
    return q;
  }
  const std::size_t usable = large_usable(size);
  auto* moved = static_cast<Header*>(std::realloc(h, sizeof(Header) + usable));
  if (!moved) return nullptr;
  moved->usable = usable;
  return moved + 1;
}

int mem_roundup(int n) {
  if (n <= 0) return n;
  const std::size_t size = static_cast<std::size_t>(n);
  const std::uint32_t cls = class_of(size);
  return static_cast<int>(cls == LARGE ? large_usable(size) : CLASS_SIZE[cls]);
}

int mem_init(void*) { return SQLITE_OK; }
void mem_shutdown(void*) {}

}  // namespace

const sqlite3_mem_methods& memory_methods() {
  static const sqlite3_mem_methods methods = {mem_malloc, mem_free,     mem_realloc, mem_size,
                                              mem_roundup, mem_init, mem_shutdown, nullptr};
  return methods;
}

void set_up_memory() {
  static std::once_flag done;
  // Both calls fail, changing nothing, once SQLite is initialised: it then keeps what it has.
  std::call_once(done, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &memory_methods());
  });
}

void give_back_freed_memory() {
  empty_lists();
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace tolvane_store::sqlite
