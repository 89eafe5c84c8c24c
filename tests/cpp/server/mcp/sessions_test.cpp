// The MCP session table on a test clock: the one-hour idle expiry at lookup and at creation, and
// the cap that drops exactly the least recently seen session.
#include <gtest/gtest.h>

#include "server/mcp/sessions.hpp"

namespace {

using tolvane_server::mcp::Sessions;
using namespace std::chrono_literals;

struct Clocked {
  Sessions::Clock::time_point now = Sessions::Clock::time_point{} + 100h;
  Sessions table{[this] { return now; }};
};

TEST(McpSessions, IdleForAnHourExpires) {
  Clocked c;
  const auto a = c.table.create("a");
  const auto b = c.table.create("b");
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  c.now += 3599s;
  EXPECT_EQ(c.table.touch(a), "a");  // refreshed: idle from here
  c.now += 1s;
  // b was last seen 3600 s ago: gone on lookup; a, seen a second ago, lives on.
  EXPECT_EQ(c.table.touch(b), std::nullopt);
  EXPECT_EQ(c.table.size(), 1u);
  EXPECT_EQ(c.table.touch(a), "a");
  EXPECT_EQ(c.table.touch("never-issued"), std::nullopt);

  // Creation purges every expired entry; an expired one cannot be deleted either.
  const auto d = c.table.create("d");
  c.now += 3600s;
  c.table.create("e");
  EXPECT_EQ(c.table.size(), 1u);
  EXPECT_FALSE(c.table.remove(a));
  EXPECT_FALSE(c.table.remove(d));
}

TEST(McpSessions, TheCapDropsTheLeastRecentlySeen) {
  Clocked c;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < Sessions::kCap; ++i) {
    ids.push_back(c.table.create(std::to_string(i)));
    c.now += 1ms;
  }
  EXPECT_EQ(c.table.touch(ids[0]), "0");  // the oldest, refreshed a moment ago
  c.now += 1ms;
  c.table.create("new");
  EXPECT_EQ(c.table.size(), Sessions::kCap);
  EXPECT_EQ(c.table.touch(ids[0]), "0");
  EXPECT_EQ(c.table.touch(ids[1]), std::nullopt);  // now the least recently seen
  EXPECT_EQ(c.table.touch(ids[2]), "2");
  EXPECT_TRUE(c.table.remove(ids[2]));
  EXPECT_FALSE(c.table.remove(ids[2]));
}

}  // namespace
