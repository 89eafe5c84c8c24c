#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "store/sqlite_memory.hpp"

namespace {

const sqlite3_mem_methods& mem() { return tolvane_store::sqlite::memory_methods(); }

// Fills `n` bytes with a pattern of `seed` and checks it later.
void fill(void* p, int n, unsigned char seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i);
}
bool holds(const void* p, int n, unsigned char seed) {
  auto* b = static_cast<const unsigned char*>(p);
  for (int i = 0; i < n; ++i)
    if (b[i] != static_cast<unsigned char>(seed + i)) return false;
  return true;
}

TEST(SqliteMemory, BlocksKeepTheirContentThroughReuseAndResizing) {
  // Sizes below, at and above the kept block sizes, and large ones, with the size each is rounded
  // to: the smallest kept size that holds it (a large one: up to eight bytes).
  const std::vector<std::pair<int, int>> sizes = {{1, 32},      {31, 32},     {32, 32},     {33, 64},
                                                  {97, 128},    {1000, 1024}, {1024, 1024}, {1025, 1536},
                                                  {2049, 3072}, {4360, 4608}, {8192, 8192}, {8193, 8200},
                                                  {100000, 100000}};
  for (auto [n, rounded] : sizes) {
    SCOPED_TRACE(n);
    void* p = mem().xMalloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(mem().xSize(p), n);  // a large request may be served by a larger block kept
    EXPECT_EQ(mem().xRoundup(n), rounded);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
    fill(p, n, 7);
    // Growing keeps what was there; shrinking keeps the part that remains.
    void* grown = mem().xRealloc(p, n * 3 + 100);
    ASSERT_NE(grown, nullptr);
    EXPECT_GE(mem().xSize(grown), n * 3 + 100);
    EXPECT_TRUE(holds(grown, n, 7));
    void* shrunk = mem().xRealloc(grown, n / 2 + 1);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_GE(mem().xSize(shrunk), n / 2 + 1);
    EXPECT_TRUE(holds(shrunk, n / 2 + 1, 7));
    mem().xFree(shrunk);
  }
  mem().xFree(nullptr);
}

TEST(SqliteMemory, ReusedBlocksAreNotHandedOutTwice) {
  // More blocks than a thread keeps, freed and taken again: every live block is distinct and keeps
  // its own content.
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> live;
    for (int i = 0; i < 300; ++i) {
      void* p = mem().xMalloc(100);
      ASSERT_NE(p, nullptr);
      fill(p, 100, static_cast<unsigned char>(i));
      live.push_back(p);
    }
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(holds(live[i], 100, static_cast<unsigned char>(i))) << i;
    for (void* p : live) mem().xFree(p);
  }
}

TEST(SqliteMemory, ALargeBlockIsKeptForALargeRequestOfAboutItsSize) {
  // Run on a thread of its own, so that what other tests left kept does not count.
  std::thread t([] {
    void* a = mem().xMalloc(40000);
    ASSERT_NE(a, nullptr);
    mem().xFree(a);
    // A request of at least half its size takes the kept block; a much smaller one does not.
    void* small = mem().xMalloc(12000);
    void* b = mem().xMalloc(30000);
    EXPECT_EQ(b, a);
    EXPECT_NE(small, a);
    EXPECT_GE(mem().xSize(b), 30000);
    fill(b, 30000, 5);
    // While it is lent out, the next large request gets a block of its own.
    void* c = mem().xMalloc(30000);
    EXPECT_NE(c, b);
    fill(c, 30000, 9);
    EXPECT_TRUE(holds(b, 30000, 5));
    // Growing a reused block keeps its content.
    void* grown = mem().xRealloc(b, 90000);
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(holds(grown, 30000, 5));
    mem().xFree(small);
    mem().xFree(c);
    mem().xFree(grown);  // the larger one is kept, the other goes back; the thread's end frees it
    // Blocks too large to keep go straight back.
    void* huge = mem().xMalloc(1 << 20);
    ASSERT_NE(huge, nullptr);
    mem().xFree(huge);
  });
  t.join();
}

TEST(SqliteMemory, ABlockMayBeFreedOnAnotherThreadAndThreadsMayEnd) {
  std::vector<void*> made(200);
  std::thread maker([&] {
    for (auto& p : made) {
      p = mem().xMalloc(700);
      fill(p, 700, 3);
    }
  });
  maker.join();
  std::thread freer([&] {
    for (void* p : made) {
      EXPECT_TRUE(holds(p, 700, 3));
      mem().xFree(p);
    }
    // This thread's kept blocks are given back when it ends.
    for (int i = 0; i < 100; ++i) mem().xFree(mem().xMalloc(700));
  });
  freer.join();
  void* p = mem().xMalloc(700);
  ASSERT_NE(p, nullptr);
  mem().xFree(p);
}

}  // namespace
