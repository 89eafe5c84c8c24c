/*
 * Tests the id generator, the text form of ids and the clock arithmetic beside them. An id starts
 * with a millisecond instant, followed by a counter and a random tail, with the version and
 * variant bits set in between. Tests that need a certain instant give the generator their own
 * clock and random source and change the clock between calls; the others use the process-wide
 * new_id(). The rule checked throughout is that ids from one generator keep increasing, whatever
 * the clock does.
 */
#include "core/id.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "core/time.hpp"

namespace tolvane_core {
namespace {

// The instant is the first six bytes, most significant first, which is why comparing ids byte by
// byte also compares their times.
uint64_t millis(const Id& id) {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes[i];
  return ms;
}

// Joins the 42 counter bits around the fixed ones: 4 from byte 6 below the version, 8 from byte 7,
// 6 from byte 8 below the variant, and 24 from bytes 9 to 11.
uint64_t counter(const Id& id) {
  return (uint64_t(id.bytes[6] & 0x0F) << 38) | (uint64_t(id.bytes[7]) << 30) |
         (uint64_t(id.bytes[8] & 0x3F) << 24) | (uint64_t(id.bytes[9]) << 16) |
         (uint64_t(id.bytes[10]) << 8) | id.bytes[11];
}

// Repeatable bytes, 0xA5, 0xA4, 0xA7 and so on; returning true reports that the buffer was filled.
bool fixed_random(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA5 ^ i);
  return true;
}

TEST(NewId, IncreasingWithVersionAndVariant) {
  std::vector<Id> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(new_id());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].version(), 7u);
    EXPECT_EQ(ids[i].bytes[8] >> 6, 0b10);
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]);
      // Text order has to agree with byte order, so that ids stored or sorted as strings stay in
      // the order they were made.
      ASSERT_LT(ids[i - 1].to_string(), ids[i].to_string());
    }
  }
}

TEST(NewId, AForkedChildDoesNotRepeatItsParentsRandomBytes) {
  (void)new_id();  // the parent has drawn random bytes ahead
  // The child has its own copy of memory after the fork, so its id comes back through a pipe.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const Id child = new_id();
    const ssize_t n = write(fds[1], child.bytes.data(), child.bytes.size());
    // _exit leaves without running exit handlers or flushing the stdio buffers copied from the
    // parent, so the child neither repeats output nor goes on with the test run.
    _exit(n == static_cast<ssize_t>(child.bytes.size()) ? 0 : 1);
  }
  const Id parent = new_id();
  Id child;
  ASSERT_EQ(read(fds[0], child.bytes.data(), child.bytes.size()), static_cast<ssize_t>(child.bytes.size()));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, child);
  // The random tail is drawn afresh in the child (equal by chance once in 2^32).
  EXPECT_FALSE(std::equal(parent.bytes.begin() + 12, parent.bytes.end(), child.bytes.begin() + 12));
}

TEST(NewId, ThreadsGetDistinctIds) {
  // Sized before the threads start, since each one holds a reference to its own element; the joins
  // below come before any reading.
  std::vector<std::vector<Id>> per(4);
  std::vector<std::thread> ts;
  for (auto& v : per)
    ts.emplace_back([&v] {
      for (int i = 0; i < 2000; ++i) v.push_back(new_id());
    });
  for (auto& t : ts) t.join();
  std::set<Id> all;
  for (auto& v : per) {
    // Order is checked within each thread only. Across threads the ids just have to differ: the
    // set drops duplicates, so 4 * 2000 must remain.
    for (size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 8000u);
}

TEST(NewId, ClockSetBackKeepsTimeAndBumpsCounter) {
  ClockReading now{1'700'000'000, 123'456'789};
  // The clock captures `now` by reference, so assigning to it steers the next call.
  IdGenerator gen([&] { return now; }, fixed_random);
  const Id a = gen.next();
  EXPECT_EQ(millis(a), 1'700'000'000'123ull);
  now.sec -= 1;
  const Id b = gen.next();
  EXPECT_EQ(millis(b), millis(a));
  EXPECT_EQ(counter(b), counter(a) + 1);
  EXPECT_LT(a, b);
  // A fresh millisecond draws a fresh 41-bit counter.
  now = ClockReading{1'700'000'001, 0};
  const Id c = gen.next();
  EXPECT_EQ(millis(c), 1'700'000'001'000ull);
  // The field holds 42 bits; a fresh value with the top one clear leaves at least 2^41 steps
  // before it can run out within a millisecond.
  EXPECT_EQ(counter(c) >> 41, 0u);
}

TEST(NewId, CounterRunningOutMovesTheInstantOnOneMillisecond) {
  ClockReading now{1'700'000'000, 999'500'000};  // half a millisecond before a second boundary
  IdGenerator gen([&] { return now; }, fixed_random);
  const Id a = gen.next();
  const uint64_t ms = millis(a);
  // Puts the counter two below 2^42 instead of drawing trillions of ids; `now` is passed along
  // unchanged, so the next call sees a clock that has not moved.
  gen.set_state_for_testing(ms, now, (uint64_t{1} << 42) - 2);
  const Id b = gen.next();  // counter 2^42 - 1: still the same millisecond
  EXPECT_EQ(millis(b), ms);
  EXPECT_EQ(counter(b), (uint64_t{1} << 42) - 1);
  const Id c = gen.next();  // counter reaches 2^42: one millisecond on (across the second), fresh counter
  EXPECT_EQ(millis(c), ms + 1);
  EXPECT_EQ(millis(c), 1'700'000'001'000ull);
  EXPECT_EQ(counter(c) >> 41, 0u);
  const Id d = gen.next();  // the clock still reads the old millisecond: the new instant is kept
  EXPECT_EQ(millis(d), ms + 1);
  EXPECT_EQ(counter(d), counter(c) + 1);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST(NewId, ClockBeforeEpochCountsAsMillisecondZero) {
  ClockReading now{-5, 0};
  IdGenerator gen([&] { return now; }, fixed_random);
  const Id a = gen.next();
  const Id b = gen.next();
  EXPECT_EQ(millis(a), 0u);
  EXPECT_EQ(millis(b), 0u);
  EXPECT_LT(a, b);
  now = ClockReading{1'700'000'000, 0};
  const Id c = gen.next();
  EXPECT_EQ(millis(c), 1'700'000'000'000ull);
  // The clock going back before the epoch again keeps the last instant.
  now = ClockReading{-1, 999'999'999};
  const Id d = gen.next();
  EXPECT_EQ(millis(d), millis(c));
  EXPECT_LT(c, d);
}

TEST(NewId, FailingRandomSourceFallsBackWithOneWarning) {
  ClockReading now{1'700'000'000, 0};
  IdGenerator gen([&] { return now; }, [](std::span<uint8_t>) { return false; });
  testing::internal::CaptureStderr();
  std::set<Id> ids;
  for (int i = 0; i < 100; ++i) {
    // One millisecond per id, so each call meets a new instant; 100 steps reach 100'000'000 ns and
    // stay within the second.
    now.nsec += 1'000'000;
    ids.insert(gen.next());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids.size(), 100u);
  for (const Id& id : ids) EXPECT_EQ(id.version(), 7u);
  // One line at most per process (an earlier test in this process may have printed it already).
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1);
  if (!err.empty()) {
    EXPECT_TRUE(err.starts_with("warning: ")) << err;
  }
}

TEST(IdText, AcceptedForms) {
  const std::string canon = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
  const Id want = *parse_id(canon);
  EXPECT_EQ(want.to_string(), canon);
  // Upper case, no hyphens, braces and the urn prefix are read as the same id, and writing it
  // gives the lower-case hyphenated form again.
  for (const char* form : {"0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B", "0190a1b2c3d47e5f8a6b7c8d9e0f1a2b",
                           "{0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b}",
                           "urn:uuid:0190a1b2-C3D4-7e5f-8a6b-7c8d9e0f1a2b"}) {
    auto got = parse_id(form);
    ASSERT_TRUE(got) << form << ": " << got.error();
    EXPECT_EQ(*got, want) << form;
    EXPECT_EQ(got->to_string(), canon);
  }
  auto nil = parse_id("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->is_nil());
}

TEST(IdText, ErrorDetails) {
  // A bad character is reported ahead of a wrong length, as the trailing space shows. Positions
  // are byte offsets, counted inside the braces when both are there: `g` is at 35, not 36. The
  // length found for group 4 in the braced case does count them, 11 digits + 2 = 13.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "invalid length: found 0"},
      {"abc", "invalid length: found 3"},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b ", "invalid character: found ` ` at 36"},
      {"URN:uuid:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", "invalid character: found `U` at 0"},
      {"0190a1b2c3d47e5f8a6b7c8d9e0f1a2b1234", "invalid group count: expected 5, found 1"},
      {"0190a1b-c3d4-7e5f-8a6b-7c8d9e0f1a2b", "invalid group length in group 0: expected 8, found 7"},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2", "invalid group length in group 4: expected 12, found 11"},
      {"0190a1b2-c3d4-7e5f-8a6b7c8d9e0f1a2b1", "invalid group count: expected 5, found 4"},
      {"{0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", "invalid character: found `{` at 0"},
      {"{0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2}", "invalid group length in group 4: expected 12, found 13"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},
      {"{0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2g}", "invalid character: found `g` at 35"},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a\xC3\xA9", "invalid character: found `\xC3\xA9` at 34"},
      {std::string(46, 'a'), "invalid length: found 46"},
      {"0190a1b2c3d47e5f8a6b7c8d9e0f1a2", "invalid length: found 31"},
  };
  for (const auto& c : cases) {
    auto got = parse_id(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error(), "UUID parsing failed: " + c.err) << c.in;
  }
}

// Times before the epoch become 0, part microseconds are cut off (1999 ns gives 1), and seconds
// too large for the multiplication stop at the maximum.
TEST(Time, MicrosFromClock) {
  EXPECT_EQ(micros_from_clock({-1, 500'000'000}), 0);
  EXPECT_EQ(micros_from_clock({0, 1999}), 1);
  EXPECT_EQ(micros_from_clock({1'700'000'000, 123'456'789}), 1'700'000'000'123'456);
  EXPECT_EQ(micros_from_clock({INT64_MAX / 10, 0}), INT64_MAX);
  EXPECT_GT(now_micros(), 1'600'000'000'000'000);
}

TEST(Time, SaturatingAndChecked) {
  EXPECT_EQ(sat_add(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(sat_sub(INT64_MIN, 1), INT64_MIN);
  // The true result is 2^63, one more than the maximum; the division of the same operands below
  // has no value for that reason.
  EXPECT_EQ(sat_mul(INT64_MIN, -1), INT64_MAX);
  EXPECT_EQ(sat_mul(INT64_MAX, -2), INT64_MIN);
  EXPECT_FALSE(checked_div(5, 0));
  EXPECT_FALSE(checked_div(INT64_MIN, -1));
  EXPECT_EQ(checked_div(-7, 2), -3);
  EXPECT_FALSE(checked_add(INT64_MAX, 1));
  // Converting a double outside the integer's range is undefined in C++, so huge values, infinity
  // and NaN each need a settled result.
  EXPECT_EQ(secs_to_micros(1.5), 1'500'000);
  EXPECT_EQ(secs_to_micros(1e300), INT64_MAX);
  EXPECT_EQ(secs_to_micros(-1e300), INT64_MIN);
  EXPECT_EQ(secs_to_micros(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(secs_to_micros(std::numeric_limits<double>::infinity()), INT64_MAX);
}

}  // namespace
}  // namespace tolvane_core
