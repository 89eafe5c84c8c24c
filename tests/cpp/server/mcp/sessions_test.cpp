// The MCP session table on a test clock: the one-hour idle expiry, which only creation purges,
// and the cap that drops exactly the least recently seen session.
#include <gtest/gtest.h>

#include "server/mcp/sessions.hpp"

namespace {

using tolvane_server::mcp::Sessions;
using namespace std::chrono_literals;

struct Clocked {
  Sessions::Clock::time_point now = Sessions::Clock::time_point{} + 100h;
  Sessions table{[this] { return now; }};
};

TEST(McpSessions, IdleForAnHourIsPurgedByTheNextCreation) {
  Clocked c;
  const auto a = c.table.create("a");
  const auto b = c.table.create("b");
  const auto d = c.table.create("d");
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  c.now += 3599s;
  EXPECT_EQ(c.table.touch(a), "a");  // refreshed: idle from here
  c.now += 1s;
  // b and d were last seen 3600 s ago: a lookup still finds b (and refreshes it), and d can still
  // be deleted; nothing but a creation purges.
  EXPECT_EQ(c.table.touch(b), "b");
  EXPECT_TRUE(c.table.remove(d));
  EXPECT_EQ(c.table.touch("never-issued"), std::nullopt);
  EXPECT_EQ(c.table.size(), 2u);

  // A creation 3599 s after b was seen and 3600 s after a was: b survives it, a goes.
  c.now += 3599s;
  c.table.create("e");
  EXPECT_EQ(c.table.size(), 2u);
  EXPECT_EQ(c.table.touch(b), "b");
  EXPECT_EQ(c.table.touch(a), std::nullopt);
  EXPECT_FALSE(c.table.remove(a));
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
