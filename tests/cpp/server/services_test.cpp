// The shared server services: API errors, timer queue, stream broadcaster, parameter validation,
// module fingerprints, the token file and the request readers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/json/json.hpp"
#include "fixture.hpp"
#include "server/api/error.hpp"
#include "server/auth.hpp"
#include "server/engines/fingerprint.hpp"
#include "server/http/extract.hpp"
#include "server/stream.hpp"
#include "server/timer.hpp"
#include "server/runs/validate.hpp"

using namespace tolvane_server;
namespace json = tolvane_core::json;
using namespace std::chrono_literals;

namespace {
// The parse result is dereferenced unchecked, so this helper takes only literals known to be valid
// JSON; a malformed one would be undefined behaviour or a crash rather than a failed expectation.
json::Value J(std::string_view text) { return *json::parse(text); }
}  // namespace

TEST(ApiErrors, ResponsesAndDebugText) {
  // The store error carries just the subject, "run 5"; the words " not found" are added on the way
  // to the message.
  auto nf = ApiError::from(tolvane_store::error::NotFound{"run 5"});
  EXPECT_EQ(http_status(nf), 404);
  EXPECT_EQ(http_response(nf).body, "{\"error\":\"run 5 not found\"}");
  auto inv = ApiError::from(tolvane_store::error::Invalid{"cursor is negative"});
  auto inv_r = http_response(inv);
  EXPECT_EQ(inv_r.status, 400);
  EXPECT_EQ(inv_r.body, "{\"error\":\"cursor is negative\"}");
  EXPECT_EQ(inv_r.headers.get("content-type"), "application/json");

  // The capture spans both the conversion and the rendering, so the single expected line is all
  // that the two steps together may write for this 500 answer.
  testing::internal::CaptureStderr();
  auto gone = http_response(ApiError::from(tolvane_store::error::WriterGone{}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tolvane api error: writer thread is gone\n");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "{\"error\":\"writer thread is gone\"}");

  // A conflict carries a whole JSON value that becomes the body as it stands, without the
  // {"error": ...} wrapper of the other kinds: a string stays a quoted string and a null value
  // gives the four characters "null", not an empty body.
  EXPECT_EQ(http_response(ApiError::conflict(json::Value("x"))).body, "\"x\"");
  auto null_conflict = http_response(ApiError::conflict(json::Value()));
  EXPECT_EQ(null_conflict.status, 409);
  EXPECT_EQ(null_conflict.body, "null");
  EXPECT_EQ(http_response(ApiError::unavailable("")).body, "{\"error\":\"\"}");
  EXPECT_EQ(http_response(ApiError::forbidden("a\"b\n")).body, "{\"error\":\"a\\\"b\\n\"}");

  EXPECT_EQ(ApiError::not_found("m").debug(), "NotFound(\"m\")");
  // The debug text escapes quotes and control characters itself, so a message with a tab stays on
  // one line.
  EXPECT_EQ(ApiError::bad_request("a\"b\t").debug(), "BadRequest(\"a\\\"b\\t\")");
  EXPECT_EQ(ApiError::conflict(J(R"({"error":"x","n":[1,null,true]})")).debug(),
            "Conflict(Object {\"error\": String(\"x\"), \"n\": Array [Number(1), Null, Bool(true)]})");
}

TEST(ApiErrors, EveryStoreKindHasOneAnswer) {
  namespace se = tolvane_store::error;
  using K = ApiError::Kind;
  struct Case {
    tolvane_store::StoreError error;
    K kind;
    std::string message;
  };
  // The rows stand in the order of the store's error kinds, because the check below compares each
  // row's index with its kind value. A new kind needs its row at the matching position.
  const Case cases[] = {
      {se::Locked{"/h", "7"}, K::Internal,
       "the tolvane database at /h is locked by another process (PID 7); a server owns the database"},
      {se::Downgrade{9, 8}, K::Internal,
       "database schema version 9 is newer than this library supports (8); upgrade tolvane"},
      {se::Rejected{"terminal"}, K::Internal, "transition rejected: terminal"},
      {se::RejectedWith{"changed", nullptr}, K::Internal, "transition rejected: changed"},
      {se::Migration{"m"}, K::Internal, "migration failed: m"},
      {se::NotFound{"flow"}, K::NotFound, "flow not found"},
      {se::UniqueConflict{4}, K::Internal, "run 4 already holds the unique key"},
      {se::Invalid{"cursor"}, K::BadRequest, "cursor"},
      {se::CommitFailed{"disk"}, K::Internal, "commit failed: disk"},
      {se::WriterGone{}, K::Internal, "writer thread is gone"},
      {se::SqliteError{5, "database is locked"}, K::Internal, "database is locked"},
      {se::IoError::other("no room"), K::Internal, "no room"},
      {se::JsonError{"bad", 2, 3}, K::Internal, "bad at line 2 column 3"},
  };
  // One row per kind of store error, each kind once.
  ASSERT_EQ(std::size(cases), std::variant_size_v<tolvane_store::StoreError::Payload>);
  // Together with the size check this proves completeness: as many rows as variant alternatives,
  // and row i holding kind i, leaves no kind out or doubled.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
  for (const auto& c : cases) {
    // Adds the error's debug text to any failure in the loop, which otherwise would not tell which
    // row broke.
    SCOPED_TRACE(c.error.debug());
    const ApiError e = ApiError::from(c.error);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
}

// A server operation whose failure is only reported says so in one line; a success says nothing.
TEST(ApiErrors, BestEffortWritesOneLineForAFailedOperation) {
  testing::internal::CaptureStderr();
  best_effort("waking a run", std::expected<int, ApiError>(1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // The error passes through ApiError::from first, so the line holds two layers: the operation
  // named by the caller, then the message "commit failed: disk I/O error".
  best_effort("waking a run", std::expected<int, ApiError>(std::unexpected(ApiError::from(
                                  tolvane_store::error::CommitFailed{"disk I/O error"}))));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tolvane: waking a run failed: commit failed: disk I/O error\n");
}

TEST(TimerQueue, OrderRemovalAndCompaction) {
  Timer t;
  // Three entries share the due time 100. Two of them belong to id 7 and one has no id, so a
  // removal by id can be told apart from a removal by time.
  t.push(100, {TimerKind::RunDue, 7});
  t.push(100, {TimerKind::LateCheck, 7});
  t.push(100, {TimerKind::PreWarm, {}});
  t.push(50, {TimerKind::ScheduleFire, 3});
  t.push(200, {TimerKind::RuleClock, 9});
  // The argument is the current time and entries due at or before it come out: at 60 that is the
  // one due at 50, although it was pushed fourth.
  auto due = t.pop_due(60);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].second, (TimerEvent{TimerKind::ScheduleFire, 3}));

  t.remove_run_events(7);
  t.remove_run_events(7);   // twice: nothing more happens
  t.remove_run_events(99);  // unknown owner
  // The entries of id 7 were also due by 150 but must be skipped here; the rule clock at 200 stays
  // queued for the next step.
  due = t.pop_due(150);
  ASSERT_EQ(due.size(), 1u);  // only the pre-warm, which carries no id, survives
  EXPECT_EQ(due[0].second.kind, TimerKind::PreWarm);

  // A taken entry is no longer cancellable.
  t.push(300, {TimerKind::RunTimeout, 11});
  // 300 is exactly the due time of the newest entry, so the bound is inclusive. The rule clock
  // left over from before, due at 200, comes out ahead of it.
  due = t.pop_due(300);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].second, (TimerEvent{TimerKind::RuleClock, 9}));
  // The timeout of id 11 has already been handed out. Counting it as cancelled would leave a mark
  // that no later pop could clear, so the counter must stay 0.
  t.remove_run_events(11);
  EXPECT_EQ(t.stats().cancelled, 0u);

  // A queue of cancelled entries only: nothing comes out, everything is gone.
  t.push(400, {TimerKind::StartDeadline, 1});
  t.push(401, {TimerKind::CrashRerun, 1});
  t.remove_run_events(1);
  EXPECT_TRUE(t.pop_due(1000).empty());
  EXPECT_EQ(t.stats().heap, 0u);
  EXPECT_EQ(t.stats().cancelled, 0u);

  // Compaction once cancelled entries are more than half of what is left.
  for (int i = 0; i < 4; ++i) t.push(2000 + i, {TimerKind::RunDue, i});
  // Three of four entries are cancelled, which is over half.
  t.remove_run_events(0);
  t.remove_run_events(1);
  t.remove_run_events(2);
  // Nothing is due at 0, so the pop returns no entry; it is called for its clean-up, which leaves
  // one live entry in the heap and no cancelled ones.
  t.pop_due(0);
  EXPECT_EQ(t.stats().heap, 1u);
  EXPECT_EQ(t.stats().cancelled, 0u);

  t.clear();
  EXPECT_TRUE(t.pop_due(INT64_MAX).empty());
  t.push(1, {TimerKind::Heartbeat, {}});
  t.push(1, {TimerKind::FlowEnable, 4});
  due = t.pop_due(1);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].second.kind, TimerKind::Heartbeat);  // equal due times come out in push order
}

TEST(TimerQueue, WakeOnlyForANewEarliest) {
  // A wake tells the waiting side that its sleep is now too long, which is the case only when the
  // new entry is due before everything queued so far.
  Timer t;
  t.push(100, {TimerKind::Heartbeat, {}});           // new earliest of an empty queue: a pending wake
  EXPECT_TRUE(t.wait(0us));       // kept although nobody waited
  // The first wait consumed the pending wake, so a second one without a new push times out.
  EXPECT_FALSE(t.wait(0us));
  t.push(100, {TimerKind::Heartbeat, {}});           // equal due time: no wake
  EXPECT_FALSE(t.wait(10ms));
  // The delay lets the main thread reach its wait first. If the push wins the race anyway, the
  // wake is kept pending and the result is the same.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    t.push(50, {TimerKind::Heartbeat, {}});
  });
  // The 20 seconds are an upper limit for a slow machine; the push of 50, earlier than the queued
  // 100, ends the wait long before that.
  EXPECT_TRUE(t.wait(20s));
  later.join();
  bool called = false;
  // Installing the callback must not fire it, since the last wake was already consumed by the wait
  // above.
  t.on_wake([&] { called = true; });
  EXPECT_FALSE(called);
  // 10 is earlier than the queued 50, so this is a wake. The flag is read right after the push on
  // the same thread, so the callback has to run before push returns.
  t.push(10, {TimerKind::Heartbeat, {}});
  EXPECT_TRUE(called);
}

TEST(Broadcast, NumbersBacklogAndLag) {
  // The first size is the number of events kept in the backlog, the second the length of the ring
  // that subscribers read from.
  Broadcaster b(4, 8);
  b.publish("run.updated", "1", json::Value(1));  // nobody subscribed: kept in the backlog
  EXPECT_EQ(b.latest(), 1u);
  // A new subscriber starts after the latest event, so its first event is number 2; event 1 can be
  // had from the backlog alone.
  auto r = b.subscribe();
  for (int i = 2; i <= 5; ++i) b.publish("run.updated", std::to_string(i), json::Value(i));
  auto kept = b.backlog();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.front()->seq, 2u);  // the fifth publication dropped event 1
  auto got = r->try_recv();
  ASSERT_EQ(got.status, Broadcaster::Receiver::Status::Event);
  EXPECT_EQ(got.event->seq, 2u);
  EXPECT_EQ(got.event->kind, "run.updated");
  // After this loop 20 events are out and the ring of 8 holds 13 to 20. The receiver had read up
  // to 2, so it has missed 3 to 12, which makes 10.
  for (int i = 6; i <= 20; ++i) b.publish("log.appended", "x", json::Value());
  got = r->try_recv();
  EXPECT_EQ(got.status, Broadcaster::Receiver::Status::Lagged);
  EXPECT_EQ(got.missed, 10u);
  // The lag is reported once and moves the receiver on to the oldest event still in the ring.
  got = r->try_recv();
  EXPECT_EQ(got.event->seq, 13u);
  // Reads 14 to 20; the call that ends the loop has already seen the empty state, and the next
  // line checks that asking again gives the same answer.
  while (r->try_recv().status == Broadcaster::Receiver::Status::Event) {
  }
  EXPECT_EQ(r->try_recv().status, Broadcaster::Receiver::Status::Empty);
  bool ready = false;
  // The receiver is drained before the callback is set, so it is the following publication that
  // makes it ready.
  r->on_ready([&] { ready = true; });
  b.publish("event.created", "k", json::Value());
  EXPECT_TRUE(ready);

  // The real sizes: a burst of events the size of a run (about 1 KB) is kept up to the count.
  Broadcaster full;
  // 990 characters and two quotes make 992 bytes, and the six-digit key brings an event to 998.
  // The 65,536 kept events come to about 65.4 million bytes, which the default byte bound has to
  // admit for the count to be what binds.
  const json::Value run_sized(std::string(990, 'r'));
  // One publication more than the count allows, so exactly event 1 is dropped.
  for (int i = 0; i < 65'537; ++i) full.publish("run.updated", std::to_string(100'000 + i % 1000), run_sized);
  EXPECT_EQ(full.backlog().size(), 65'536u);
  EXPECT_EQ(full.backlog().front()->seq, 2u);
}

// The byte bound of the backlog (keys and values): the oldest events go first, the newest is
// kept even when it is larger than the bound alone, and a cleared backlog numbers on.
TEST(Broadcast, TheBacklogIsBoundedInBytesOldestFirst) {
  // At most 8 events, a ring of 16, and 100 bytes of keys and values.
  Broadcaster b(8, 16, 100);
  // Two of the n bytes are the quotes of the JSON string. n must be at least 2, as the unsigned
  // subtraction would wrap around below that.
  const auto sized = [](std::size_t n) { return json::Value(std::string(n - 2, 'x')); };  // n bytes of JSON
  for (int i = 0; i < 3; ++i) b.publish("event.created", "k", sized(29));  // 3 x 30 bytes
  EXPECT_EQ(b.backlog().size(), 3u);
  b.publish("event.created", "k", sized(29));  // 120 bytes: event 1 goes
  auto kept = b.backlog();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front()->seq, 2u);
  // With 5003 bytes this event breaks the bound alone: all the older ones go, and it stays because
  // the newest is never dropped.
  b.publish("event.created", "big", sized(5000));
  kept = b.backlog();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.front()->seq, 5u);
  // Once it is no longer the newest, the oversized event loses its exemption and goes, leaving
  // number 6 with its 11 bytes.
  b.publish("event.created", "k", sized(10));
  kept = b.backlog();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.front()->seq, 6u);
  // Eight events of 2 bytes with an empty key take 16 bytes, far below 100. These are numbers 7 to
  // 26.
  for (int i = 0; i < 20; ++i) b.publish("log.appended", "", sized(2));  // small ones: the count binds
  EXPECT_EQ(b.backlog().size(), 8u);

  b.clear_backlog();
  EXPECT_TRUE(b.backlog().empty());
  b.publish("database.reset", "database", sized(10));
  ASSERT_EQ(b.backlog().size(), 1u);
  // The 26 events before the clearing still count, so a client can compare numbers across a reset.
  EXPECT_EQ(b.backlog().front()->seq, 27u);
  EXPECT_EQ(b.latest(), 27u);
}

// The broadcast ring lets go of an event once every subscriber has read it or gone, so that what
// the backlog dropped is freed.
TEST(Broadcast, TheRingHoldsAnEventOnlyUntilEverySubscriberIsDoneWithIt) {
  Broadcaster b(1, 8);
  auto reader = b.subscribe(), leaver = b.subscribe();
  b.publish("event.created", "a", json::Value(std::string(1000, 'a')));
  // A weak pointer watches the event without owning it, so that the test itself does not keep it
  // alive.
  std::weak_ptr<const StreamEvent> first = b.backlog().front();
  // From here the backlog holds event 2, and the ring is the last owner of event 1.
  b.publish("event.created", "b", json::Value(1));  // the backlog of one keeps this one
  EXPECT_FALSE(first.expired());                     // both subscribers still have it to read
  EXPECT_EQ(reader->try_recv().event->seq, 1u);
  EXPECT_FALSE(first.expired());
  // The reader is past event 1, so the departing subscriber was the last one it was held for;
  // leaving has to release it just as reading does.
  leaver.reset();
  EXPECT_TRUE(first.expired());
  // The reader goes on as before.
  EXPECT_EQ(reader->try_recv().event->seq, 2u);
  EXPECT_EQ(reader->try_recv().status, Broadcaster::Receiver::Status::Empty);
}

TEST(Validation, SchemaSubset) {
  // The properties cover the plain types, enums, an anyOf with and without alternatives, a list as
  // "type" and an empty schema.
  const auto schema = J(R"({"properties":{
      "n":{"type":"integer"}, "x":{"type":"number"}, "b":{"type":"boolean"}, "s":{"type":"string"},
      "e":{"enum":[1,2]}, "t":{"enum":["a",true]}, "u":{"anyOf":[]}, "l":{"type":["string","null"]},
      "o":{"anyOf":[{"type":"integer"},{"type":"null"}]}, "z":{}},
      "required":["n"]})");
  // An empty message means that the parameters are accepted.
  struct Case {
    const char* params;
    std::optional<std::string> message;
  };
  // Strings are accepted where their text converts: " 7 " is an integer and "2" matches the enum
  // value 2. Numbers and integers allow blanks around the text, booleans do not. A JSON 3.0 is no
  // integer even though it has no fraction. A list as "type" is not checked, so [1] passes for
  // "l", while an empty anyOf matches nothing.
  const Case cases[] = {
      {R"({"n":5})", {}},
      {R"({"n":-5})", {}},
      {R"({"n":" 7 "})", {}},
      {R"({"n":5.5})", "parameter \"n\" expects integer"},
      {R"({"n":3.0})", "parameter \"n\" expects integer"},
      {R"({"n":"5.5"})", "parameter \"n\" expects integer"},
      {R"({"n":"seven"})", "parameter \"n\" expects integer"},
      {R"({"n":1,"x":" -1.5e3 "})", {}},
      {R"({"n":1,"x":"Infinity"})", {}},
      {R"({"n":1,"x":"0x10"})", "parameter \"x\" expects number"},
      {R"({"n":1,"x":"1.5abc"})", "parameter \"x\" expects number"},
      {R"({"n":1,"b":"YES"})", {}},
      {R"({"n":1,"b":"0"})", {}},
      {R"({"n":1,"b":" true"})", "parameter \"b\" expects boolean"},
      {R"({"n":1,"b":"on"})", "parameter \"b\" expects boolean"},
      {R"({"n":1,"e":1})", {}},
      {R"({"n":1,"e":"2"})", {}},
      {R"({"n":1,"e":3})", "parameter \"e\" must be one of [Number(1), Number(2)]"},
      {R"({"n":1,"t":"true"})", {}},
      {R"({"n":1,"t":"b"})", "parameter \"t\" must be one of [String(\"a\"), Bool(true)]"},
      {R"({"n":1,"u":1})", "parameter \"u\" does not match any allowed type"},
      {R"({"n":1,"l":[1]})", {}},
      {R"({"n":1,"o":null})", {}},
      {R"({"n":1,"o":"x"})", "parameter \"o\" does not match any allowed type"},
      {R"({"n":1,"z":{"any":1}})", {}},
      {R"({})", "parameter \"n\" is required"},
      {R"({"n":1,"q\"":1,"a":1})", "parameter \"a\" is not declared by the flow"},
  };
  // The parameters are streamed into the failure text, since the rows have no names.
  for (const auto& k : cases) EXPECT_EQ(validate_parameters(schema, J(k.params)), k.message) << k.params;

  // Required names are checked even when the schema has no "properties", and the first missing one
  // is reported.
  EXPECT_EQ(validate_parameters(J(R"({"required":["a","b"]})"), J("{}")), "parameter \"a\" is required");
  EXPECT_EQ(validate_parameters(J(R"({"title":"no properties"})"), J(R"({"p":1})")),
            "parameter \"p\" is not declared by the flow");
  // Without declared properties an empty set of parameters still passes; it takes an actual
  // parameter to be refused.
  EXPECT_FALSE(validate_parameters(J(R"({"title":"no properties"})"), J("{}")));
  EXPECT_FALSE(validate_parameters(J("{}"), J("{}")));
  // A schema that is not an object declares nothing. Of the two unknown parameters "a\n" is
  // reported although it is written second, and its line break appears escaped in the message.
  EXPECT_EQ(validate_parameters(J("[1]"), J(R"({"b":1,"a\n":2})")),
            "parameter \"a\\n\" is not declared by the flow");
}

namespace {

// Replaces any earlier content. The stream is a temporary, closed at the end of its statement, so
// the bytes are written out before the caller goes on; binary mode keeps line ends as given.
void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Hashes the given names and contents in a fresh directory, so that comparing with a digest made
// elsewhere shows that the location plays no part. The files are passed on in the order listed.
std::string sha_of(const std::vector<std::pair<std::string, std::string>>& files) {
  testsrv::TempDir d;
  std::vector<std::filesystem::path> paths;
  for (const auto& [n, c] : files) {
    write_file(d.path / n, c);
    paths.push_back(d.path / n);
  }
  return *fingerprint::hash_files(paths);
}

}  // namespace

TEST(Fingerprint, FilesResolutionAndCache) {
  testsrv::TempDir src;
  write_file(src.path / "a" / "b.py", "print(1)\n");
  write_file(src.path / "a" / "c.py", "x = 2\n");
  write_file(src.path / "a" / "notes.txt", "ignored");
  // To std::filesystem the name ".py" is a stem without an extension, whereas ".hidden.py" has the
  // extension ".py"; the two files pin down that difference.
  write_file(src.path / "a" / ".py", "ignored too");
  write_file(src.path / "a" / ".hidden.py", "kept");
  write_file(src.path / "a" / "sub" / "d.py", "not entered");
  // The module name gives the path of its file, and the listing covers the directory that file
  // lies in: siblings count towards the fingerprint, subdirectories do not.
  auto files = fingerprint::files_in_dir(fingerprint::module_file(src.path, "a.b"));
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.filename().string());
  // The exact vector also fixes the sorted order, without which the digest could vary with the
  // order in which the directory is read.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.py", "b.py", "c.py"}));

  auto fp = fingerprint::compute(src.path, "a.b");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 64u);
  // The same files elsewhere give the same digest; renaming one changes it.
  EXPECT_EQ(*fp, sha_of({{".hidden.py", "kept"}, {"b.py", "print(1)\n"}, {"c.py", "x = 2\n"}}));
  EXPECT_NE(sha_of({{"x.py", "same"}}), sha_of({{"y.py", "same"}}));

  // The digest of one file "m.py" holding "a" is sha256 of "m.py\0a\0".
  EXPECT_EQ(sha_of({{"m.py", "a"}}), "0f772e8ab17cba47cc45585aa3f1dfd8f677ed4a9b6454ce78c258b59707e5b3");

  // A package module resolves to its __init__.py and covers its own directory.
  write_file(src.path / "pkg" / "mod" / "__init__.py", "");
  write_file(src.path / "pkg" / "mod" / "more.py", "");
  EXPECT_EQ(fingerprint::module_file(src.path, "pkg.mod"), src.path / "pkg" / "mod" / "__init__.py");
  // With neither a package nor a file present, the plain file path is still returned; the missing
  // file shows up when the fingerprint is computed.
  EXPECT_EQ(fingerprint::module_file(src.path, "x.missing"), src.path / "x/missing.py");
  EXPECT_FALSE(fingerprint::compute(src.path, "x.missing"));

  Fingerprints cache;
  EXPECT_EQ(cache.get(src.path.string(), "a.b"), fp);
  EXPECT_EQ(cache.get(src.path.string(), "a.b"), fp);
  // Editing a hashed file changes its modification time and the fingerprint.
  std::this_thread::sleep_for(10ms);
  write_file(src.path / "a" / "c.py", "x = 3\n");
  auto fp2 = cache.get(src.path.string(), "a.b");
  ASSERT_TRUE(fp2);
  EXPECT_NE(*fp2, *fp);
  EXPECT_FALSE(cache.get(src.path.string(), "x.missing"));
}

TEST(TokenFile, CreatedPrivateReusedAndNeverThroughALink) {
  testsrv::TempDir home;
  mode_t old = ::umask(0);  // the most permissive umask: the file must still be 0600
  // The directory "nested" does not exist yet, so this call has to create it too. The umask
  // belongs to the whole process and is restored before the first assertion, which could otherwise
  // leave the test early with the mask still at 0.
  auto t = auth::load_or_create_token_file(home.path / "nested");
  ::umask(old);
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(t->created);
  EXPECT_EQ(t->token.size(), 64u);
  EXPECT_EQ(t->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto path = home.path / "nested" / "token";
  struct stat st {};
  // lstat looks at the path itself, so a link there would not pass for the file it points to. The
  // mask 07777 includes the set-id and sticky bits, which must be clear as well.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, t->token + "\n");
  // No temporary file is left next to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path / "nested"), {}), 1);

  // A token file edited by hand: blank lines and spaces around the token are trimmed, and the
  // token is reused rather than replaced.
  write_file(path, "\n\n  abc  \n\n");
  auto again = auth::load_or_create_token_file(home.path / "nested");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->token, "abc");

  // A file with nothing but white space counts as having no token, so a new one is made; an empty
  // token must not be accepted.
  write_file(path, " \n\t ");
  auto blank = auth::load_or_create_token_file(home.path / "nested");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->created);
  EXPECT_NE(blank->token, "abc");

  // A symbolic link at the path is neither read nor written through.
  auto victim = home.path / "victim";
  write_file(victim, "victim content");
  // The regular file has to go first, because create_symlink fails on an existing path.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(victim, path);
  auto linked = auth::load_or_create_token_file(home.path / "nested");
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->created);
  EXPECT_NE(linked->token, "victim content");
  std::ifstream v(victim);
  std::string vc((std::istreambuf_iterator<char>(v)), {});
  EXPECT_EQ(vc, "victim content");
  // The link was replaced by a regular file, while the checks above show that its target kept its
  // content.
  EXPECT_FALSE(std::filesystem::is_symlink(path));

  // A known user takes precedence over the fallback name, which is used unchanged when there is
  // none.
  EXPECT_EQ(auth::run_creator(std::string("ann"), "mcp:x"), "user:ann");
  EXPECT_EQ(auth::run_creator(std::nullopt, "mcp:x"), "mcp:x");
  EXPECT_NE(auth::generate_token(), auth::generate_token());
}

TEST(RequestReaders, JsonBodiesAndQueryStrings) {
  http::Request req;
  req.body = "{\"key\":1}";
  auto v = http::json_body(req);
  ASSERT_TRUE(v);
  req.body = "{\"key\":";
  auto bad = http::json_body(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  // Just the fixed prefix is compared; the rest is the parser's own message.
  EXPECT_TRUE(bad.error().body.starts_with("Failed to parse the request body as JSON: "));

  // Valid JSON of the wrong shape gives 422, while text that does not parse gives 400. Column 23
  // is the closing quote of "x", the end of the offending value.
  req.body = R"({"home":"/h","port":"x"})";
  auto shape = http::json_record<ServeConfig>(req);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().status, 422);
  EXPECT_EQ(shape.error().body,
            "Failed to deserialize the JSON body into the target type: port: invalid type: string \"x\", "
            "expected u16 at line 1 column 23");
  // A repeated key is a shape error with its position; broken JSON stays a syntax error.
  req.body = R"({"home":"/h","home":"/x"})";
  auto dup_key = http::json_record<ServeConfig>(req);
  ASSERT_FALSE(dup_key);
  EXPECT_EQ(dup_key.error().status, 422);
  EXPECT_NE(dup_key.error().body.find("duplicate field `home` at line 1 column"), std::string::npos)
      << dup_key.error().body;
  // The text breaks off after a comma, so the typed reader must report a syntax error here and not
  // a missing field.
  req.body = R"({"home":"/h",)";
  auto broken = http::json_record<ServeConfig>(req);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 400);

  // A plus sign decodes to a space, %21 to an exclamation mark, and a key without an equals sign
  // gets an empty value. The pairs keep their order.
  req.query = "a=1&b=x+y%21&c";
  auto q = http::query_pairs(req);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (http::QueryPairs{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
  // A repeated key is refused rather than letting the first or last value win silently.
  req.query = "limit=1&limit=2";
  auto dup = http::query_pairs(req);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().status, 400);
  EXPECT_EQ(dup.error().body, "Failed to deserialize query string: duplicate field `limit`");
}

#include "server/runs/events.hpp"

namespace {

struct Recorded {
  std::string name;
  std::optional<std::int64_t> run_id, flow_id;
  // Kept as dumped text, so the comparisons below also fix the order of the keys and the presence
  // of null fields.
  std::string payload;
};

}  // namespace

TEST(RunEvents, NamesPayloadsAndStreaks) {
  using events::RecentRunState;
  struct NameCase {
    const char* type;
    const char* name;
    std::optional<std::string_view> event;
  };
  // Type and name decide together: AwaitingRetry gives no event under Scheduled but "run.paused"
  // under Paused. An empty event means that the state is not announced.
  const NameCase names[] = {
      {"Scheduled", "AwaitingRetry", {}},        {"Scheduled", "AwaitingResource", {}},
      {"Paused", "AwaitingRetry", "run.paused"}, {"Cancelled", "Skipped", "run.skipped"},
      {"Running", "Retrying", "run.retrying"},   {"Scheduled", "Late", "run.late"},
      {"Scheduled", "Resuming", "run.resumed"},  {"Scheduled", "Scheduled", "run.scheduled"},
      {"Cancelling", "Cancelling", {}},          {"Crashed", "Crashed", "run.crashed"},
  };
  for (const auto& k : names) EXPECT_EQ(events::run_event_name(k.type, k.name), k.event) << k.name;

  std::vector<Recorded> got;
  events::EventSink sink = [&](std::string_view n, std::optional<std::int64_t> r, std::optional<std::int64_t> f,
                               json::Value p) { got.push_back({std::string(n), r, f, p.dump()}); };
  // Oldest first: 1 Completed, 2 Failed, 3 Crashed, 4 Running; the store lists newest first.
  std::vector<RecentRunState> rows = {{5, "Failed"}, {4, "Running"}, {3, "Crashed"}, {2, "Failed"}, {1, "Completed"}};
  // The list is captured by reference, so assigning to it later changes the history that the next
  // emit reads. The limit is checked on each call.
  events::RecentRuns recent = [&](std::int64_t, int limit) -> std::optional<std::vector<RecentRunState>> {
    EXPECT_EQ(limit, 50);
    return rows;
  };
  events::RunView run;
  run.id = 5;
  run.flow_id = 9;
  run.flow = "etl";
  run.project = "p";
  const json::Object parameters = J(R"({"a":1})").as_object();
  // The view points to the parameters instead of owning them, so the object must outlive every
  // emit that uses the view.
  run.parameters = &parameters;
  run.created_by = "user:ann";
  run.state_type = "Failed";
  run.state_name = "Failed";
  // The streak includes the run itself: 5 Failed, 4 is still running and is passed over, 3 Crashed
  // and 2 Failed count, and 1 Completed ends it, which gives 3.
  events::emit_run_event(sink, recent, run);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "run.failed");
  EXPECT_EQ(got[0].run_id, 5);
  EXPECT_EQ(got[0].flow_id, 9);
  EXPECT_EQ(got[0].payload,
            R"({"created_by":"user:ann","failures_in_a_row":3,"flow":"etl","message":null,)"
            R"("parameters":{"a":1},"project":"p","state":"Failed","state_type":"Failed"})");

  got.clear();
  // Run 6 has completed, so the failures before it are counted: 5 and 4, up to the completed run
  // 3. That makes 2 and brings a second event, "flow.recovered".
  rows = {{6, "Completed"}, {5, "Failed"}, {4, "Crashed"}, {3, "Completed"}};
  run.id = 6;
  run.state_type = run.state_name = "Completed";
  run.message = "done";
  events::emit_run_event(sink, recent, run);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "run.completed");
  EXPECT_EQ(got[1].name, "flow.recovered");
  EXPECT_EQ(got[1].payload, R"({"failures":2,"flow":"etl","project":"p","run_id":6})");

  got.clear();
  rows = {{7, "Completed"}, {6, "Completed"}};
  run.id = 7;
  events::emit_run_event(sink, recent, run);
  EXPECT_EQ(got.size(), 1u);  // no recovery after a completed run

  got.clear();
  run.state_type = "Cancelled";
  run.state_name = "Skipped";
  const json::Object skipped = J(R"({"reason":{"why":"dup"}})").as_object();
  // For a skipped run the reason is taken from the details and keeps its JSON structure instead of
  // being turned into a string.
  run.details = &skipped;
  events::emit_run_event(sink, recent, run);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].payload.find(R"("reason":{"why":"dup"})"), std::string::npos);
  got.clear();
  const json::Object none;
  // Empty details and, further down, no details at all must both leave the key out instead of
  // writing a null reason.
  run.details = &none;
  events::emit_run_event(sink, recent, run);
  EXPECT_EQ(got[0].payload.find("reason"), std::string::npos);
  got.clear();
  run.details = nullptr;
  events::emit_run_event(sink, recent, run);
  EXPECT_EQ(got[0].payload.find("reason"), std::string::npos);

  // A failing read makes the streak 0.
  EXPECT_EQ(events::failure_streak_before([](std::int64_t, int) { return std::nullopt; }, 5, 9), 0u);

  got.clear();
  std::vector<events::FlowView> flows = {{1, "a", "m.a", "p"}, {2, "b", "m.b", "p"}};
  // The predicate picks the flows to announce; it accepts id 2 alone, so flow "a" yields no event.
  events::emit_registered_flows(sink, flows, [](std::int64_t id) { return id == 2; });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "flow.registered");
  // The event concerns a flow and not a run, so it carries no run id.
  EXPECT_FALSE(got[0].run_id);
  EXPECT_EQ(got[0].payload, R"({"flow":"b","module":"m.b","project":"p"})");
}
