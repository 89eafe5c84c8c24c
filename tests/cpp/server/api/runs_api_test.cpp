// The run creation and run command endpoints against a real started server: admission policies,
// the transition endpoint's lease fence, cancellation, retry with checkpoints, bulk commands and
// deletion of runs that an engine still executes.
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "fixture.hpp"
#include "lifecycle_fixture.hpp"
#include "server/api/families.hpp"
#include "server/api/router.hpp"
#include "server/runs/run_create.hpp"
#include "store/read/read.hpp"

namespace {

using namespace lifecycle_test;
using tolvane_core::Id;

// The fake engine pool, also answering the cancellation facts and recording engine stops.
class EngineSup : public FakeSupervisor {
 public:
  // Runs this fake counts as executed locally. Guarded by mu like the queue: running_on_engine
  // inserts, stop_deleted_run erases, run_held reads.
  std::set<std::int64_t> held;
  // Ids passed to stop_deleted_run, in call order and with repeats kept, so a test can check that
  // a stop was asked for exactly once or not at all.
  std::vector<std::int64_t> stopped;

  // Scans the queue under mu, because server threads change it while the test thread asks.
  bool run_queued(std::int64_t id) override {
    std::lock_guard lk(mu);
    for (const auto& q : queue)
      if (q.run_id == id) return true;
    return false;
  }
  bool run_held(std::int64_t id) override {
    std::lock_guard lk(mu);
    return held.contains(id);
  }
  // The optional text is ignored. The id leaves held as well, so run_held answers false for a run
  // once its engine was told to stop.
  void stop_deleted_run(std::int64_t id, std::optional<std::string>) override {
    std::lock_guard lk(mu);
    stopped.push_back(id);
    held.erase(id);
  }
};

// Text that does not parse fails the test but does not end it: the caller goes on with a default
// Value, and the message shows the text that was refused.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Takes the result of find() directly: a null pointer, meaning an absent field, gives -1, which
// cannot be mistaken for the id of a stored run.
std::int64_t i64(const json::Value* v) {
  std::int64_t out = -1;
  if (v) v->get_i64(out);
  return out;
}

// A parameter schema declaring every parameter the tests pass.
const char* kParams = R"({"properties":{"a":{},"k":{},"x":{},"i":{},"day":{}}})";

std::string str(const json::Value* v) { return v && v->is_string() ? v->as_string() : "<none>"; }

// Runs a real server that has only the run routes, on the same AppState the test holds. A test can
// therefore send requests over HTTP and then look at, or prepare, the store, index, timers and
// stream behind them.
class RunsApi : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    // One object under two pointers: sup serves the inherited helpers through the base type, while
    // esup gives the tests access to held and stopped.
    esup = std::make_shared<EngineSup>();
    sup = esup;
    ServeConfig cfg;
    cfg.home = home.path().string();
    AppParts parts;
    parts.supervisor = esup;
    state = std::make_shared<AppState>(cfg, store, BoundAddr{"127.0.0.1", 4200}, parts);
    state->set_self(state);
    StartHooks hooks;
    // A lambda cannot capture a member by itself, so the shared pointer is copied into a local
    // first; the copy inside the hook keeps the state alive as long as the hook exists.
    auto st = state;
    hooks.routes = [st](api::Handlers& h) { api::register_run_routes(h, st); };
    srv = testsrv::start({}, std::move(hooks));
    // A fatal failure here makes gtest skip the test body, so no test runs against a server that
    // did not start.
    ASSERT_TRUE(srv->server) << srv->error;
  }
  void TearDown() override {
    // The server goes first: its handlers use the state and store that the base class tears down
    // afterwards.
    srv->server->stop();
    srv.reset();
    LifecycleTest::TearDown();
  }

  // Opens a new connection for the request, so tests do not share connection state. Passing
  // json_type as false leaves out the Content-Type header, which the 415 check, the bodiless retry
  // and the DELETE calls rely on.
  testhttp::Reply call(const std::string& method, const std::string& path, const std::string& body = "",
                       std::vector<std::string> headers = {}, bool json_type = true) {
    headers.insert(headers.begin(), "Host: 127.0.0.1");
    if (json_type) headers.push_back("Content-Type: application/json");
    auto c = srv->conn();
    c.send(testhttp::request(method, path, headers, body));
    return c.read_reply(false, 10000);
  }
  testhttp::Reply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    return call("POST", path, body, std::move(headers));
  }
  testhttp::Reply create(std::int64_t flow_id, const std::string& body = "{}") {
    return post("/api/flows/" + std::to_string(flow_id) + "/runs", body);
  }
  // Creates a run over HTTP and answers its id.
  std::int64_t created(std::int64_t flow_id, const std::string& body = "{}") {
    // Only a 201 passes: a create answered with an existing run (200) fails here, so a test that
    // expects a conflict calls create() instead.
    auto r = create(flow_id, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return i64(parse(r.body).find("id"));
  }
  // Copies kind and data out of the stream's backlog in backlog order, so the last element is the
  // most recent message and the result stays valid while more are published.
  std::vector<std::pair<std::string, std::string>> published() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : state->stream.backlog()) out.emplace_back(std::string(e->kind), e->data);
    return out;
  }
  // Marks the run as executed by an engine: Running with an engine process recorded.
  void running_on_engine(std::int64_t run_id, bool held_locally = true) {
    // An engine's ownership of a run is recorded in three places, and this helper sets them one
    // after another: the database row, the in-memory index and the fake supervisor. With
    // held_locally false the supervisor does not claim the run, and only the row and the index
    // name the pid.
    sql("UPDATE run SET engine_pid = 4242, engine_id = 'e1' WHERE id = " + std::to_string(run_id));
    move(run_id, st(StateType::Running));
    // The UPDATE above goes straight to the database, so the pid is written into the index by
    // hand. A run the index does not list is left out rather than added.
    state->index.with_write([&](ActiveIndex::Inner& in) {
      auto it = in.runs.find(run_id);
      if (it != in.runs.end()) it->second.engine_pid = 4242;
    });
    // A run on an engine no longer waits for admission; left in the queue it would look both
    // queued and running.
    esup->dequeue(run_id);
    if (held_locally) {
      std::lock_guard lk(esup->mu);
      esup->held.insert(run_id);
    }
  }

  std::shared_ptr<EngineSup> esup;
  std::unique_ptr<testsrv::Running> srv;
};

// ---- Creation ----

TEST_F(RunsApi, CreateForFlowFillsDefaultsMergesTagsAndNamesTheRun) {
  std::int64_t f = flow("etl", "{}", R"({"properties":{"n":{"type":"integer","default":3},"s":{"type":"string"}}})");
  // Written straight into the table, so the request below has to merge with the tags as stored,
  // not with anything the test passed in.
  sql("UPDATE flow SET tags = '[\"b\",\"c\"]' WHERE id = " + std::to_string(f));
  auto r = create(f, R"({"tags":["a","b","a"],"name":null})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto v = parse(r.body);
  // The flow's tags come first, then those of the body that are new, each kept once: [b,c]
  // followed by [a,b,a] gives b, c, a.
  EXPECT_EQ(json::to_string(*v.find("tags")), R"(["b","c","a"])");
  // Only n has a default; s was neither passed nor defaulted and is absent rather than null.
  EXPECT_EQ(json::to_string(*v.find("parameters")), R"({"n":3})");
  EXPECT_EQ(str(v.find("created_by")), "api");
  // An explicit null name counts as no name, so one is generated.
  EXPECT_TRUE(std::regex_match(str(v.find("name")), std::regex("[a-z]+-[a-z]+"))) << r.body;
  EXPECT_EQ(str(v.find("state")->find("type")), "Scheduled");
  // Started at once: handed to queue admission, and "run.scheduled" recorded.
  EXPECT_EQ(esup->queued_ids(), std::vector<std::int64_t>{i64(v.find("id"))});
  EXPECT_EQ(event_names(i64(v.find("id"))), std::vector<std::string>{"run.scheduled"});
}

// A create stores the run, its first state and its "run.scheduled" event in one commit, then
// announces the run before the event; a name comes from one read however many are taken.
TEST_F(RunsApi, ACreateIsOneCommitAnnouncedRunFirst) {
  std::int64_t f = flow("etl", "{}", kParams);
  // Writes still pending from the set-up are settled before the baseline is read; otherwise they
  // would count against the creates.
  ASSERT_TRUE(store->flush());
  const auto before = store->commits();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(created(f, R"({"parameters":{"i":1}})"));
  // Two commits a create before (the run, then its event); a little room for other writes.
  EXPECT_LT(store->commits() - before, 30u);
  for (auto id : ids) EXPECT_EQ(event_names(id), std::vector<std::string>{"run.scheduled"}) << id;

  std::vector<std::string> order;
  for (const auto& [kind, data] : published()) {
    auto v = parse(data);
    // The two kinds name the run differently: run.updated carries it as id, event.created as
    // run_id. Other kinds and the other nineteen runs are dropped, which leaves the order for the
    // first run alone.
    const bool about_first = kind == "run.updated" ? i64(v.find("id")) == ids[0]
                                                   : kind == "event.created" && i64(v.find("run_id")) == ids[0];
    if (about_first) order.push_back(kind);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"run.updated", "event.created"}));
  auto ev = rows("SELECT resource_kind, resource_name FROM event WHERE run_id = " + std::to_string(ids[0]));
  // Fatal on purpose, since the comparison below indexes the first row.
  ASSERT_EQ(ev.size(), 1u);
  auto name = rows("SELECT name FROM run WHERE id = " + std::to_string(ids[0]));
  // The event names the run as its resource, under the generated name. That name is settled before
  // the shared commit, so both rows must agree.
  EXPECT_EQ(ev[0], (std::vector<std::string>{"run", name[0][0]}));
}

// With every adjective-noun name taken the generated name falls back to "run-<now>".
TEST_F(RunsApi, GeneratedNamesFallBackWhenEveryWordPairIsTaken) {
  std::int64_t f = flow("etl", "{}", kParams);
  auto first = create(f);
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string taken = str(parse(first.body).find("name"));
  EXPECT_TRUE(std::regex_match(taken, std::regex("[a-z]+-[a-z]+"))) << taken;
  // Every pair of the word tables, as names of runs of this flow.
  std::string values;
  // These lists have to hold every word the server draws from: 39 adjectives and 41 nouns, 1599
  // pairs. A word known only to the server would leave free pairs, and the fallback expected below
  // might not happen.
  for (const char* adj : {"amber", "brave", "calm", "clever", "cosmic", "crisp", "daring", "eager", "fluent", "gentle",
                          "golden", "humble", "jolly", "keen", "lively", "lucky", "merry", "mighty", "nimble", "noble",
                          "patient", "polite", "proud", "quick", "quiet", "rapid", "serene", "sharp", "silent", "sleek",
                          "smooth", "steady", "sturdy", "sunny", "swift", "tidy", "vivid", "witty", "zesty"})
    for (const char* noun :
         {"badger", "beetle", "bison", "condor", "cougar", "coyote", "crane", "dolphin", "falcon", "ferret", "finch",
          "gecko", "heron", "ibis", "jackal", "koala", "lemur", "lynx", "macaw", "marmot", "meerkat", "narwhal",
          "newt", "ocelot", "osprey", "otter", "owl", "panda", "pelican", "puffin", "quail", "raven", "salmon",
          "sparrow", "stork", "tapir", "toucan", "walrus", "weasel", "wombat", "yak"}) {
      if (!values.empty()) values += ",";
      values += "('" + std::string(adj) + "-" + noun + "')";
    }
  // One statement inserts the lot; column1 is SQLite's name for the first column of a VALUES list,
  // and randomblob(16) gives each row an external id of its own. The rows bypass the server, which
  // can learn of them only by reading the database.
  sql("INSERT INTO run (external_id, flow_id, name, created_at) SELECT randomblob(16), " + std::to_string(f) +
      ", column1, 1 FROM (VALUES " + values + ")");
  auto r = create(f);
  ASSERT_EQ(r.status, 201) << r.body;
  // The pattern wants digits after "run-", so a word pair cannot pass for the fallback.
  EXPECT_TRUE(std::regex_match(str(parse(r.body).find("name")), std::regex("run-[0-9]+"))) << r.body;

  // Enough creations for every pair to be known taken; all fall back.
  std::int64_t last = 0;
  // The assertions in the loop are fatal, so one wrong name ends the test instead of repeating the
  // same failure hundreds of times.
  for (int i = 0; i < 600; ++i) {
    auto again = create(f);
    ASSERT_EQ(again.status, 201) << again.body;
    ASSERT_TRUE(std::regex_match(str(parse(again.body).find("name")), std::regex("run-[0-9]+"))) << again.body;
    // Keeps the newest fallback run. Its name starts with "run-", so it survives the DELETE below
    // and is still there to be removed through the store.
    last = i64(parse(again.body).find("id"));
  }
  // The pairs are freed behind the server's back, then a run is deleted through the store: what
  // was known of the names in use is forgotten, and a pair is found free again at once.
  sql("DELETE FROM run WHERE name NOT LIKE 'run-%'");
  // value_or(false) makes a store error and a run that was not found fail alike.
  ASSERT_TRUE(tolvane_store::delete_run(*store, last).value_or(false));
  auto freed = create(f);
  ASSERT_EQ(freed.status, 201) << freed.body;
  EXPECT_TRUE(std::regex_match(str(parse(freed.body).find("name")), std::regex("[a-z]+-[a-z]+"))) << freed.body;
}

// Names generated one after another are word pairs no run carried: a pair is known taken only
// once a run was seen with it.
TEST_F(RunsApi, GeneratedNamesStayWordPairsWhileSomeAreFree) {
  std::int64_t f = flow("etl", "{}", kParams);
  std::set<std::string> names;
  // Uses 400 of the 1599 pairs, so many stay free. Drawing that often at random without checking
  // for names in use would be expected to give about fifty repeats (400 * 399 / 2 / 1599).
  for (int i = 0; i < 400; ++i) {
    auto r = create(f);
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string name = str(parse(r.body).find("name"));
    ASSERT_TRUE(std::regex_match(name, std::regex("[a-z]+-[a-z]+"))) << i << ": " << name;
    // insert() reports false in second when the name was already in the set, so a repeated name
    // fails at once and is printed.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

TEST_F(RunsApi, CreateForFlowRefusals) {
  // n is required and has no default, so a body without it cannot be completed from the schema.
  std::int64_t f = flow("etl", "{}", R"({"properties":{"n":{"type":"integer"}},"required":["n"]})");
  // One refused request; an empty text means that only the status is compared.
  struct Case {
    std::string path, body;
    int status;
    std::string text;
  };
  const std::string p = "/api/flows/" + std::to_string(f) + "/runs";
  // Except where parameters are what is being tested, the bodies for the known flow supply a valid
  // n, so the refusal comes from the field under test.
  for (const Case& c : std::vector<Case>{
           {"/api/flows/999/runs", R"({"parameters":{"n":1}})", 404, R"({"error":"flow not found"})"},
           {"/api/flows/999/runs", "{nope", 400, ""},  // the body is read before the flow
           {p, R"({"tags":null})", 422, ""},
           {p, R"({"parameters":{"n":1},"scheduled_time":5,"delay":1})", 422,
            R"({"error":"give scheduled_time or delay, not both"})"},
           {p, R"({"parameters":{"n":1},"delay":-1})", 422, R"({"error":"delay must be zero or more seconds"})"},
           {p, R"({"parameters":{"n":1},"idempotency_ttl":0})", 422,
            R"({"error":"idempotency_ttl must be a positive number of seconds"})"},
           {p, R"({})", 422, R"({"error":"parameter \"n\" is required"})"},
           {"/api/flows/abc/runs", "{}", 400, ""},
       }) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " -> " << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.body;
    }
  }
  // Checked after the whole table: none of the refused requests may have left a run behind.
  EXPECT_TRUE(rows("SELECT id FROM run").empty());
  // Sent without a Content-Type. The body also lacks the required n, so getting 415 instead of 422
  // shows that the media type is checked before the parameters.
  auto r = call("POST", p, "{}", {}, false);
  EXPECT_EQ(r.status, 415);
}

// A create whose body is too large to read on the I/O thread takes the waiting form: the same
// run, defaults and answers as the common path above.
TEST_F(RunsApi, CreateForFlowWithALargeBody) {
  std::int64_t f = flow("etl", "{}", R"({"properties":{"n":{"type":"integer","default":3},"s":{"type":"string"}}})");
  // 70 KiB, 71680 characters, in a single parameter, enough to push the request off the common
  // path.
  const std::string big(70 * 1024, 'x');
  auto r = create(f, R"({"parameters":{"s":")" + big + R"("},"name":"large"})");
  // Only the first 200 characters are printed, since the answer repeats the large parameter.
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 200);
  auto v = parse(r.body);
  EXPECT_EQ(str(v.find("name")), "large");
  EXPECT_EQ(i64(v.find("parameters")->find("n")), 3);
  // Compares lengths, so a failure prints two numbers instead of two 70 KiB strings.
  EXPECT_EQ(str(v.find("parameters")->find("s")).size(), big.size());
  EXPECT_EQ(esup->queued_ids(), std::vector<std::int64_t>{i64(v.find("id"))});
  // The missing flow has to be noticed on this path too, with the same 404.
  r = create(999, R"({"parameters":{"s":")" + big + R"("}})");
  EXPECT_EQ(r.status, 404) << r.body.substr(0, 200);
}

TEST_F(RunsApi, CreateByKeyRegistersUnknownFlowsAndRefusesWithoutCode) {
  // A module alone is not enough to register a flow: source_dir is missing, so the unknown flow
  // stays unknown.
  auto r = post("/api/runs", R"({"project":"p","flow":"new","module":"m"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"flow p/new is not registered; pass module and source_dir to register it"})");
  EXPECT_EQ(post("/api/runs", R"({"project":"p"})").status, 422);

  // An empty created_by is a value like any other and is kept; only leaving the field out brings
  // in the default "client" checked at the end.
  r = post("/api/runs", R"({"project":"p","flow":"new","module":"m","source_dir":"/src","created_by":""})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(str(parse(r.body).find("created_by")), "");
  auto stored = store->get_flow_by_key("p", "new");
  // Two layers are tested: the outer result is false when the lookup failed, the inner one when no
  // such flow exists. Both must hold before the flow is read below.
  ASSERT_TRUE(stored && *stored);
  // What the registering body left out is stored as empty or absent.
  EXPECT_TRUE((*stored)->tags.empty());
  EXPECT_EQ(json::to_string((*stored)->parameter_schema), "{}");
  EXPECT_TRUE((*stored)->options.empty());
  EXPECT_FALSE((*stored)->description);
  EXPECT_FALSE((*stored)->group);
  // Counts over the whole backlog: the refused request above must not have announced a
  // registration either.
  int registered = 0;
  for (const auto& [kind, data] : published())
    if (kind == "flow.registered") ++registered;
  EXPECT_EQ(registered, 1);

  // An update keeps what the body leaves out and takes the new code location; a start-time refusal
  // comes after the registration.
  sql("UPDATE flow SET tags = '[\"x\"]', error = 'boom' WHERE name = 'new'");
  // Gives both delay and scheduled_time, which is refused, together with new code and an empty
  // flow_tags list.
  r = post("/api/runs",
           R"({"project":"p","flow":"new","module":"m2","source_dir":"/src2","flow_tags":[],"delay":1,"scheduled_time":1})");
  EXPECT_EQ(r.status, 422);
  auto after = rows("SELECT module, tags, error FROM flow WHERE name = 'new'");
  // The module moved to m2 although the request got 422. The empty flow_tags list left the stored
  // tag x in place, and the stored error was cleared.
  EXPECT_EQ(after[0], (std::vector<std::string>{"m2", "[\"x\"]", "NULL"}));

  // Known flow, no code: used as stored; creator defaults to "client".
  r = post("/api/runs", R"({"project":"p","flow":"new"})");
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(str(parse(r.body).find("created_by")), "client");
}

TEST_F(RunsApi, IdempotencyKeysAnswerTheFirstRunWithinTheirLifetime) {
  // The replace policy is there to be overridden: without an idempotency key it would take effect,
  // with one it must not.
  std::int64_t f = flow("etl", R"({"unique":{"on_conflict":"replace"}})", kParams);
  std::int64_t g = flow("other");
  // The blanks around k1 are trimmed, as the stored unique_key below shows, so the later request
  // for plain "k1" meets the same run.
  auto first = create(f, R"({"idempotency_key":" k1 ","parameters":{"a":1}})");
  ASSERT_EQ(first.status, 201);
  const std::int64_t id = i64(parse(first.body).find("id"));
  // The flow id is part of the stored key, which is why the same k1 in flow g still creates a run.
  EXPECT_EQ(str(parse(first.body).find("unique_key")), "idem:flow:" + std::to_string(f) + "|k1");
  move(id, st(StateType::Failed));
  // Replace is off with an idempotency key: the holder is answered whatever its state.
  auto again = create(f, R"({"idempotency_key":"k1","parameters":{"a":2}})");
  // 200 instead of 201 marks an answer with an existing run; the differing parameters in this
  // request do not matter.
  EXPECT_EQ(again.status, 200);
  auto body = parse(again.body);
  EXPECT_EQ(body.find("conflict")->as_bool(), true);
  EXPECT_EQ(i64(body.find("run")->find("id")), id);
  // Pins the order of the fields in the raw text, which the parsed lookups above cannot see.
  EXPECT_TRUE(again.body.starts_with(R"({"conflict":true,"run":{"id":)"));
  EXPECT_EQ(create(g, R"({"idempotency_key":"k1"})").status, 201);  // another flow
  EXPECT_EQ(create(f, R"({"idempotency_key":"   "})").status, 201);  // blank: no key
  // An expired key: ttl of a microsecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The lifetime comes from this request, not the first one. 0.000001 seconds is one microsecond,
  // and the sleep above makes the first run at least two milliseconds old, so k1 is free again.
  EXPECT_EQ(create(f, R"({"idempotency_key":"k1","idempotency_ttl":0.000001})").status, 201);
}

TEST_F(RunsApi, IdempotencyKeysAndUniqueKeysNeverCollide) {
  // A unique key rendered from a parameter that spells an idempotency key in either format.
  std::int64_t f = flow("etl", R"({"unique":{"key":"{k}","states":[]}})", kParams);
  const std::string fs = std::to_string(f);
  ASSERT_EQ(create(f, R"({"idempotency_key":"abc"})").status, 201);
  // Tries the bare "idem:" form and the full form with the flow id. Both must create a run
  // although a run holding the idempotency key abc exists.
  for (const std::string& k : {std::string("idem:abc"), "idem:flow:" + fs + "|abc"}) {
    auto r = create(f, R"({"parameters":{"k":")" + k + R"("}})");
    EXPECT_EQ(r.status, 201) << k << " " << r.body;
  }
  // And the other way round: an idempotency key spelling a unique key.
  ASSERT_EQ(create(f, R"({"parameters":{"k":"x"}})").status, 201);
  EXPECT_EQ(create(f, R"({"idempotency_key":"x|"})").status, 201);
  // The run created with k = x still holds its unique key: the idempotency key in between neither
  // took it over nor released it.
  EXPECT_EQ(create(f, R"({"parameters":{"k":"x"}})").status, 200);
}

TEST_F(RunsApi, SkipAndThrottlePolicies) {
  // With no key given in the policy, the parameters decide what counts as the same run: a second x
  // = 1 conflicts, x = 2 does not.
  std::int64_t skip = flow("skip", R"({"unique":{"on_conflict":"skip"}})", kParams);
  std::int64_t a = created(skip, R"({"parameters":{"x":1}})");
  auto r = create(skip, R"({"parameters":{"x":1}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(i64(parse(r.body).find("run")->find("id")), a);
  EXPECT_EQ(create(skip, R"({"parameters":{"x":2}})").status, 201);
  // A completed run no longer holds its key, so the next x = 1 is created.
  move(a, st(StateType::Completed));
  EXPECT_EQ(create(skip, R"({"parameters":{"x":1}})").status, 201);

  std::int64_t thr = flow("thr", R"({"unique":{"on_conflict":"throttle","period":60}})", kParams);
  std::int64_t t = created(thr);
  // Unlike skip, throttle looks at when a run was created and not at its state: the failed run
  // still blocks for the 60 second period.
  move(t, st(StateType::Failed));
  r = create(thr);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(i64(parse(r.body).find("run")->find("id")), t);
  // Without a period only runs created after the check's own instant count: sequential requests
  // all create runs.
  std::int64_t open = flow("open", R"({"unique":{"on_conflict":"throttle"}})", kParams);
  created(open);
  EXPECT_EQ(create(open).status, 201);
}

TEST_F(RunsApi, DebouncedBurstYieldsOneRunWithTheLastParameters) {
  std::int64_t f = flow("deb", R"({"unique":{"key":"k","on_conflict":"debounce","debounce":30,"max_wait":45}})", kParams);
  // Read before the request, so the server's own clock reading cannot be earlier and the lower
  // bound on the start is exact.
  const std::int64_t before = tolvane_core::now_micros();
  auto first = create(f, R"({"parameters":{"i":0}})");
  ASSERT_EQ(first.status, 201);
  const std::int64_t id = i64(parse(first.body).find("id"));
  // The start given to the first run; later requests may move it back but not forward, which the
  // check on the stored run compares against.
  const std::int64_t first_due = i64(parse(first.body).find("scheduled_time"));
  EXPECT_GE(first_due, before + 30'000'000);
  EXPECT_TRUE(esup->queued_ids().empty());  // timed, not queued
  for (int i = 1; i <= 5; ++i) {
    auto r = create(f, R"({"parameters":{"i":)" + std::to_string(i) + "}}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(i64(parse(r.body).find("run")->find("id")), id);
  }
  // The five later requests changed the waiting run instead of adding rows.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM run")[0][0], "1");
  tolvane_core::Run held = load(id);
  EXPECT_EQ(json::to_string(json::Value(held.parameters)), R"({"i":5})");
  ASSERT_TRUE(held.scheduled_time);
  EXPECT_GE(*held.scheduled_time, first_due);
  // max_wait caps the postponing: however often the burst repeats, the run starts no later than 45
  // seconds after it was created.
  EXPECT_LE(*held.scheduled_time, held.created_at + 45'000'000);
  // The timers follow the move: one due event for the run, at its new start.
  int due = 0;
  // Asking for everything due up to the largest time drains the timers without waiting 30 seconds.
  // It removes what it returns, so it can be done only once and comes last. A leftover event at an
  // old start would make the count exceed one.
  for (const auto& [at, ev] : state->timer.pop_due(std::numeric_limits<std::int64_t>::max()))
    if (ev.kind == TimerKind::RunDue && ev.id == id) {
      ++due;
      EXPECT_EQ(at, *held.scheduled_time);
    }
  EXPECT_EQ(due, 1);
}

TEST_F(RunsApi, ReplaceCancelsAnIdleHolderAndAnswersOneAnEngineRuns) {
  std::int64_t f = flow("rep", R"({"unique":{"on_conflict":"replace"}})", kParams);
  // Both creates have the same empty parameters and so the same unique key; created() also checks
  // that the second was answered with 201.
  std::int64_t a = created(f);
  std::int64_t b = created(f);
  EXPECT_NE(a, b);
  EXPECT_EQ(load(a).state.type, StateType::Cancelled);
  // An engine now executes the holder, so it cannot be ended on the spot. The next create asks it
  // to cancel and is answered with b instead of getting a run of its own.
  running_on_engine(b);
  auto r = create(f);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(i64(parse(r.body).find("run")->find("id")), b);
  EXPECT_EQ(load(b).state.type, StateType::Cancelling);
}

TEST_F(RunsApi, ExtremeStartsAndPeriodsNeitherOverflowNorDivideByZero) {
  // A billionth of a second is a thousandth of a microsecond, so it becomes zero when cut to whole
  // microseconds, the unit of stored times. The 1e300 seconds of the next flow are far beyond a
  // 64-bit count of microseconds.
  std::int64_t tiny = flow("tiny", R"({"unique":{"period":1e-9}})", kParams);
  std::int64_t huge = flow("huge", R"({"unique":{"period":1e300,"on_conflict":"throttle"}})", kParams);
  EXPECT_EQ(create(tiny).status, 201);
  EXPECT_EQ(create(huge).status, 201);
  // The huge throttle period behaves as a very long window, not as a wrapped or negative one, so
  // the second create meets the first run.
  EXPECT_EQ(create(huge).status, 200);
  // Each create in this flow gets a different a, so they do not meet as duplicates and the start
  // times are really computed.
  auto r = create(tiny, R"({"parameters":{"a":1},"delay":1e300})");
  ASSERT_EQ(r.status, 201) << r.body;
  // A start too large to represent stops at the largest 64-bit value instead of wrapping into the
  // past.
  EXPECT_EQ(i64(parse(r.body).find("scheduled_time")), std::numeric_limits<std::int64_t>::max());
  // Here the start is already the largest value, so a late check placed after it has no room left
  // and must stop at the same limit.
  r = create(tiny, R"({"parameters":{"a":2},"scheduled_time":9223372036854775807})");
  ASSERT_EQ(r.status, 201) << r.body;
  // Starts at zero, so the comparison below also fails when no late check was scheduled at all.
  std::int64_t max_late = 0;
  for (const auto& [at, ev] : state->timer.pop_due(std::numeric_limits<std::int64_t>::max()))
    if (ev.kind == TimerKind::LateCheck) max_late = std::max(max_late, at);
  EXPECT_EQ(max_late, std::numeric_limits<std::int64_t>::max());
  std::int64_t deb = flow("deb", R"({"unique":{"on_conflict":"debounce","debounce":1e300,"max_wait":1e300}})", kParams);
  // Both the debounce and its cap are out of range; the first create must still be accepted and
  // the second must find it waiting.
  EXPECT_EQ(create(deb).status, 201);
  EXPECT_EQ(create(deb).status, 200);
}

TEST_F(RunsApi, CreationWhileStoppingOrResetting) {
  std::int64_t f = flow("etl");
  state->resetting = true;
  auto r = create(f);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"the database is being reset; try again in a moment"})");
  // Cleared before stopping is set, so that the second refusal can come only from the shutdown
  // flag.
  state->resetting = false;
  state->stopping = true;
  r = create(f);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"server is shutting down"})");
  state->stopping = false;
}

// ---- Transition ----

TEST_F(RunsApi, TransitionAppliesRefusesAndChecksTheLease) {
  std::int64_t f = flow("etl");
  std::int64_t id = created(f);
  const std::string p = "/api/runs/" + std::to_string(id) + "/transition";
  // Sets the lease the run was last handed out with; the requests below are judged against 7.
  sql("UPDATE run SET lease = 7 WHERE id = " + std::to_string(id));

  auto r = post(p, R"({"type":"Running"})", {"x-tolvane-lease: 6"});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"stale lease 6: run " + std::to_string(id) +
                        " was handed to another engine (lease 7)\",\"stale_lease\":true}");
  // A stale lease is refused before anything is written.
  EXPECT_EQ(load(id).state.type, StateType::Scheduled);
  // A header that is not a 64-bit decimal is not looked at; each proposal has its own name.
  int n = 0;
  // The long number has twenty digits and exceeds the 64-bit range. Were one of these values read
  // as a number, it would differ from 7 and the request would get 409.
  for (const char* ignored : {"", "abc", "1.5", "99999999999999999999", "+"}) {
    // The counter changes the name each time because repeating the current state can be refused as
    // a duplicate, as the second Running proposal further down shows.
    r = post(p, R"({"type":"Scheduled","name":"wait-)" + std::to_string(n++) + R"("})",
             {std::string("x-tolvane-lease: ") + ignored});
    EXPECT_EQ(r.status, 200) << ignored << " " << r.body;
  }
  r = post(p, R"({"type":"Running","name":"Late"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(parse(r.body).find("state")->find("type")), "Scheduled");
  EXPECT_EQ(str(parse(r.body).find("state")->find("name")), "Late");

  // The matching lease passes the fence, and the run starts.
  r = post(p, R"({"type":"Running"})", {"x-tolvane-lease: 7"});
  EXPECT_EQ(r.status, 200) << r.body;
  // Sent without a lease, so the fence does not apply and the refusal comes from the state rules:
  // the run is already Running.
  r = post(p, R"({"type":"Running"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(str(parse(r.body).find("reason")), "duplicate");
  r = post(p, R"({"type":"Completed","name":""})");
  ASSERT_EQ(r.status, 200);
  // An empty name falls back to the name of the state type.
  EXPECT_EQ(str(parse(r.body).find("state")->find("name")), "Completed");
  r = post(p, R"({"type":"Failed"})");
  EXPECT_EQ(r.status, 409);
  auto v = parse(r.body);
  // A refusal carries the run's present state as its first field, so the caller can see what it
  // collided with.
  EXPECT_TRUE(r.body.starts_with(R"({"current":{)")) << r.body;
  EXPECT_EQ(str(v.find("error")), "transition rejected: terminal");
  EXPECT_EQ(str(v.find("current")->find("type")), "Completed");
  // Force gets past the terminal state that refused the same proposal just above, and the stored
  // state is marked as forced.
  r = post(p, R"({"type":"Failed","force":true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(parse(r.body).find("state")->find("details")->find("forced")->as_bool());

  // A type in the wrong case, a missing type and details that are not an object are refused as
  // malformed, not as forbidden transitions.
  for (const char* bad : {R"({"type":"running"})", "{}", R"({"type":"Failed","details":[]})"})
    EXPECT_EQ(post(p, bad).status, 422) << bad;
  // A run that does not exist is reported as such even when a lease is sent; it must not come back
  // as a stale lease.
  r = post("/api/runs/424242/transition", R"({"type":"Running"})", {"x-tolvane-lease: 3"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"run not found"})");
}

// ---- Cancellation ----

TEST_F(RunsApi, CancelEndsIdleRunsAndAsksEnginesToStopTheirs) {
  std::int64_t f = flow("etl");
  // One run for each situation cancel tells apart: finished, waiting, on a local engine, on a
  // remote engine, and running without any engine on record.
  std::int64_t done = created(f), idle = created(f), engine = created(f), remote = created(f), bare = created(f);
  move(done, st(StateType::Completed));
  // Remembers the stream position, so that cancelling a finished run can be shown to change
  // nothing.
  const auto seq = state->stream.latest();
  auto r = post("/api/runs/" + std::to_string(done) + "/cancel", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(str(parse(r.body).find("state")->find("type")), "Completed");
  EXPECT_EQ(state->stream.latest(), seq);  // nothing published

  r = post("/api/runs/" + std::to_string(idle) + "/cancel", "");
  EXPECT_EQ(str(parse(r.body).find("state")->find("name")), "Cancelled");
  // The cancelled run must leave the admission queue too, or it would still be waiting for an
  // engine.
  EXPECT_TRUE(esup->run_queued(idle) == false);

  running_on_engine(engine);
  r = post("/api/runs/" + std::to_string(engine) + "/cancel", "");
  EXPECT_EQ(str(parse(r.body).find("state")->find("type")), "Cancelling");
  // The index remembers that a cancel was asked for and when, while the run itself waits in
  // Cancelling for its engine.
  auto entry = state->index.get(engine);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->cancel_requested);
  EXPECT_TRUE(entry->cancel_requested_at);
  // Asking again while the engine has not answered is refused and does not record a second
  // request.
  r = post("/api/runs/" + std::to_string(engine) + "/cancel", "");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(str(parse(r.body).find("error")), "cannot cancel: duplicate");

  running_on_engine(remote, false);  // a remote worker's engine: only the index knows its pid
  r = post("/api/runs/" + std::to_string(remote) + "/cancel", "");
  EXPECT_EQ(str(parse(r.body).find("state")->find("type")), "Cancelling");

  esup->dequeue(bare);
  move(bare, st(StateType::Running));  // running, but no engine recorded anywhere
  r = post("/api/runs/" + std::to_string(bare) + "/cancel", "");
  // With no pid and no local holder nobody could confirm the stop, so the run goes straight to
  // Cancelled instead of staying in Cancelling.
  EXPECT_EQ(str(parse(r.body).find("state")->find("type")), "Cancelled");

  EXPECT_EQ(post("/api/runs/abc/cancel", "").status, 400);
  r = post("/api/runs/99999/cancel", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"run not found"})");
}

// ---- Retry ----

class RunsRetry : public RunsApi {
 protected:
  // A task run of the run's pass 0; `completed` ones record a checkpoint.
  Id task(std::int64_t run_id, const std::string& key, std::vector<Id> parents, bool completed) {
    w::CreateTaskRun t;
    t.run_id = run_id;
    t.name = key;
    // The task key is what precedes the first dash: "extract-0" gives "extract". A key without a
    // dash is taken whole.
    t.task_key = key.substr(0, key.find('-'));
    t.dynamic_key = key;
    t.parents = std::move(parents);
    auto made = tolvane_store::create_task_run(*store, t);
    EXPECT_TRUE(made);
    State s = State::make(completed ? StateType::Completed : StateType::Failed);
    if (completed)
      s.details["checkpoint"] = json::Value::object({{"result_ref", "ref-" + key}, {"input_hash", "h-" + key}});
    // Takes the task run through Running before its final state.
    EXPECT_TRUE(tolvane_store::transition_task_run(*store, made->first, State::make(StateType::Running), true));
    EXPECT_TRUE(tolvane_store::transition_task_run(*store, made->first, s, true));
    // The store answers two ids: the first drives the transitions above, the second is the one
    // other task runs name as their parent.
    return made->second;
  }
  // extract-0 -> transform-0 -> load-0 with transform-0 failed; also report-0 that nothing feeds.
  std::int64_t failed_run(std::int64_t flow_id) {
    std::int64_t id = created(flow_id, R"({"parameters":{"day":"mon"},"tags":["t"]})");
    Id a = task(id, "extract-0", {}, true);
    Id b = task(id, "transform-0", {a}, false);
    // Recorded as completed although its parent failed. A retry therefore has to follow the parent
    // links to rerun it; going by state alone would replay it.
    task(id, "load-0", {b}, true);
    // Has no parents and completed, so it may be replayed when the failed branch is not.
    task(id, "report-0", {}, true);
    // The run itself has to be finished, because a retry of an unfinished run is refused.
    move(id, st(StateType::Failed));
    return id;
  }
  testhttp::Reply retry(std::int64_t id, const std::optional<std::string>& body) {
    // No body at all is sent without a Content-Type, which is a different request from an empty
    // JSON object.
    if (!body) return call("POST", "/api/runs/" + std::to_string(id) + "/retry", "", {}, false);
    return post("/api/runs/" + std::to_string(id) + "/retry", *body);
  }
};

TEST_F(RunsRetry, FromFailureReplaysEverythingOutsideTheFailedTasksAndTheirDownstream) {
  std::int64_t f = flow("etl", "{}", kParams);
  std::int64_t old = failed_run(f);
  // No body, an empty object and a blank from must all mean "failure".
  for (const std::optional<std::string>& body :
       {std::optional<std::string>{}, std::optional<std::string>{"{}"}, std::optional<std::string>{R"({"from":"   "})"}}) {
    auto r = retry(old, body);
    ASSERT_EQ(r.status, 201) << r.body;
    auto v = parse(r.body);
    EXPECT_EQ(i64(v.find("retry_of")), old);
    EXPECT_EQ(str(v.find("from")), "failure");
    EXPECT_EQ(json::to_string(*v.find("invalidated")), R"(["load-0","transform-0"])");
    // Of the four tasks two are invalidated, so extract-0 and report-0 are left to replay.
    EXPECT_EQ(i64(v.find("replays")), 2);
    const json::Value& run = *v.find("run");
    EXPECT_EQ(i64(run.find("parent_run_id")), old);
    // The attempt follows from the retried run: all three retries in this loop start from the same
    // old run, and each is attempt 1.
    EXPECT_EQ(i64(run.find("attempt")), 1);
    EXPECT_EQ(str(run.find("created_by")), "retry:" + std::to_string(old));
    EXPECT_EQ(json::to_string(*run.find("parameters")), R"({"day":"mon"})");
    // The new run's engine finds the replayed results through the checkpoint query.
    const std::int64_t nid = i64(run.find("id"));
    // Stored under the new run's id, since that is the run whose engine will ask for them.
    auto stored = store->kv_get("run.checkpoints:" + std::to_string(nid));
    ASSERT_TRUE(stored && *stored);
    // Each names the old run's task run whose result it is (not this run's: the engine replays it
    // into a task run of its own).
    static const std::regex named(R"(,"external_id":"[0-9a-f-]{36}")");
    // Counts the external ids first, one for each of the two checkpoints. They differ from run to
    // run, so they are cut out before the exact comparison below.
    EXPECT_EQ(std::distance(std::sregex_iterator((*stored)->begin(), (*stored)->end(), named), std::sregex_iterator()), 2);
    EXPECT_EQ(std::regex_replace(**stored, named, ""), "[{\"dynamic_key\":\"extract-0\",\"task_key\":\"extract\",\"input_hash\":\"h-extract-0\","
                        "\"result_ref\":\"ref-extract-0\",\"run_id\":" + std::to_string(old) + ",\"pass\":0},"
                        "{\"dynamic_key\":\"report-0\",\"task_key\":\"report\",\"input_hash\":\"h-report-0\","
                        "\"result_ref\":\"ref-report-0\",\"run_id\":" + std::to_string(old) + ",\"pass\":0}]");
    // The query answers for the new run although its checkpoints were recorded by task runs of the
    // old one.
    auto cps = store->checkpoints(nid);
    ASSERT_TRUE(cps);
    ASSERT_EQ(cps->size(), 2u);
    EXPECT_EQ((*cps)[0].result_ref, "ref-extract-0");
  }
}

TEST_F(RunsRetry, FromStartOrATaskKey) {
  std::int64_t f = flow("etl", "{}", kParams);
  std::int64_t old = failed_run(f);
  // The blanks around the keyword are trimmed.
  auto r = retry(old, R"({"from":" start "})");
  ASSERT_EQ(r.status, 201);
  auto v = parse(r.body);
  EXPECT_EQ(json::to_string(*v.find("invalidated")), R"(["extract-0","load-0","report-0","transform-0"])");
  EXPECT_EQ(i64(v.find("replays")), 0);
  // With nothing to replay no entry is written at all, rather than an empty list.
  EXPECT_FALSE(*store->kv_get("run.checkpoints:" + std::to_string(i64(v.find("run")->find("id")))));

  r = retry(old, R"({"from":"extract-0"})");
  ASSERT_EQ(r.status, 201);
  v = parse(r.body);
  // extract-0 takes its descendants transform-0 and load-0 with it; report-0 is on no path from it
  // and is the one replay.
  EXPECT_EQ(json::to_string(*v.find("invalidated")), R"(["extract-0","load-0","transform-0"])");
  EXPECT_EQ(i64(v.find("replays")), 1);

  // Keywords are case sensitive, so "Failure" is looked up as a task key and not found.
  r = retry(old, R"({"from":"Failure"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "{\"error\":\"run " + std::to_string(old) + " recorded no task \\\"Failure\\\" in its last pass\"}");
  EXPECT_EQ(retry(old, R"({"from":5})").status, 422);
  // A run that has not finished cannot be retried; the refusal carries its current state, as a
  // refused transition does.
  std::int64_t live = created(f);
  r = retry(live, std::nullopt);
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(r.body.starts_with(R"({"current":{)"));
  EXPECT_EQ(str(parse(r.body).find("error")), "run is Scheduled, not finished");
  EXPECT_EQ(retry(4242, std::nullopt).status, 404);
}

TEST_F(RunsRetry, ARetryThatMeetsAUniqueKeyHolderLeavesItsCheckpointsAlone) {
  std::int64_t f = flow("etl", R"({"unique":{"key":"{day}"}})", kParams);
  std::int64_t old = failed_run(f);
  // The old run has failed and no longer holds the key "mon", so a second run for the same day can
  // be created and takes it over.
  std::int64_t holder = created(f, R"({"parameters":{"day":"mon"},"tags":["t"]})");
  const std::string key = "run.checkpoints:" + std::to_string(holder);
  // A marker value: if the retry wrote its checkpoints under the holder's id, the last check would
  // no longer find it.
  ASSERT_TRUE(tolvane_store::kv_set(*store, key, "[]"));
  // The retry inherits day = mon, so its unique key is the holder's and the holder is answered.
  // That run was not made for the retry, hence no replays.
  auto r = retry(old, std::nullopt);
  ASSERT_EQ(r.status, 201) << r.body;
  auto v = parse(r.body);
  EXPECT_EQ(i64(v.find("run")->find("id")), holder);
  EXPECT_EQ(i64(v.find("replays")), 0);
  EXPECT_EQ(**store->kv_get(key), "[]");
}

// ---- Bulk and deletion ----

TEST_F(RunsApi, BulkCountsThenActsOnEligibleRuns) {
  std::int64_t f = flow("etl"), g = flow("other");
  std::int64_t done = created(f), open1 = created(f), open2 = created(f), elsewhere = created(g);
  move(done, st(StateType::Completed));
  // The limit and sort belong to listing and must not narrow a bulk action: all three runs of the
  // flow match despite the limit of 1.
  const std::string filter = R"("filter":{"flow_id":)" + std::to_string(f) + R"(,"limit":1,"sort":"created_desc"})";

  // dry_run is left out and counts as true, so this only reports: three runs match, and two can be
  // cancelled because one is already completed.
  auto r = post("/api/runs/bulk", R"({"action":"cancel",)" + filter + "}");
  EXPECT_EQ(r.body, R"({"action":"cancel","dry_run":true,"matched":3,"affected":2})");
  EXPECT_EQ(load(open1).state.type, StateType::Scheduled);
  // Without a filter the action covers the runs of both flows, four in total.
  r = post("/api/runs/bulk", R"({"action":"delete"})");
  EXPECT_EQ(r.body, R"({"action":"delete","dry_run":true,"matched":4,"affected":4})");
  for (const char* bad : {R"({"action":"Cancel"})", R"({"action":"cancel","filter":null})", R"({"dry_run":false})"})
    EXPECT_EQ(post("/api/runs/bulk", bad).status, 422) << bad;
  EXPECT_EQ(post("/api/runs/bulk", R"({"action":"Cancel"})").body,
            R"({"error":"action must be cancel, rerun, retry, or delete"})");

  // The same request for real must report the same counts as the dry run did.
  r = post("/api/runs/bulk", R"({"action":"cancel","dry_run":false,)" + filter + "}");
  EXPECT_EQ(r.body, R"({"action":"cancel","dry_run":false,"matched":3,"affected":2})");
  EXPECT_EQ(load(open1).state.type, StateType::Cancelled);
  EXPECT_EQ(load(open2).state.type, StateType::Cancelled);
  EXPECT_EQ(load(elsewhere).state.type, StateType::Scheduled);

  // Rerun accepts the completed run and the two cancelled ones, and makes fresh runs without a
  // parent, unlike retry.
  r = post("/api/runs/bulk", R"({"action":"rerun","dry_run":false,)" + filter + "}");
  EXPECT_EQ(r.body, R"({"action":"rerun","dry_run":false,"matched":3,"affected":3})");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM run WHERE created_by = 'bulk' AND parent_run_id IS NULL")[0][0], "3");
  r = post("/api/runs/bulk", R"({"action":"retry","dry_run":false,"filter":{"flow_id":)" + std::to_string(f) + "}}");
  // Six match, the three original runs and their three reruns. Only the originals are finished, so
  // three are retried.
  EXPECT_EQ(r.body, R"({"action":"retry","dry_run":false,"matched":6,"affected":3})");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM run WHERE created_by = 'retry:" + std::to_string(done) + "'")[0][0], "1");

  r = post("/api/runs/bulk", R"({"action":"delete","dry_run":false})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM run")[0][0], "0");
  // Deleting from the database alone is not enough: the index must forget the runs that were still
  // waiting.
  EXPECT_TRUE(state->index.active_runs().empty());
}

TEST_F(RunsApi, DeleteAnnouncesTheRunAndStopsTheEngineThatExecutesIt) {
  std::int64_t f = flow("etl");
  std::int64_t done = created(f), busy = created(f);
  move(done, st(StateType::Completed));
  // A value stored beside the run in the key-value table, which the deletion has to remove with
  // it.
  ASSERT_TRUE(tolvane_store::kv_set(*store, "run.input:" + std::to_string(done), "{}"));
  auto r = call("DELETE", "/api/runs/" + std::to_string(done), "", {}, false);
  EXPECT_EQ(r.status, 204);
  // Looks at the last message, so it must come before any other request publishes something.
  EXPECT_EQ(published().back(), (std::pair<std::string, std::string>{
                                    "run.updated", "{\"deleted\":true,\"id\":" + std::to_string(done) + "}"}));
  EXPECT_FALSE(*store->kv_get("run.input:" + std::to_string(done)));  // no answer left behind
  EXPECT_EQ(call("DELETE", "/api/runs/" + std::to_string(done), "", {}, false).status, 404);
  EXPECT_EQ(call("DELETE", "/api/runs/abc", "", {}, false).status, 400);

  // A run that is executing can be deleted: the server removes it and tells the supervisor to stop
  // its engine.
  running_on_engine(busy);
  sql("UPDATE run SET lease = 3 WHERE id = " + std::to_string(busy));
  r = call("DELETE", "/api/runs/" + std::to_string(busy), "", {}, false);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(esup->stopped, std::vector<std::int64_t>{busy});
  // The index entry is gone, and as the other run was deleted too, the active count is back to
  // zero.
  EXPECT_FALSE(state->index.get(busy));
  auto counts = state->index.counts(std::nullopt);
  EXPECT_EQ(counts.active, 0);
  // The engine's later report of the run is answered plainly.
  r = post("/api/runs/" + std::to_string(busy) + "/transition", R"({"type":"Cancelled"})", {"x-tolvane-lease: 3"});
  // The lease in this request matches the one the run had, but the run is gone, so the answer is
  // 404 and not a lease conflict.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"run not found"})");
}

TEST_F(RunsApi, DeletingARunThatIsAlreadyCancellingOnAnEngineIsRefused) {
  std::int64_t f = flow("etl");
  std::int64_t id = created(f);
  running_on_engine(id);
  // Fatal, because the refusal below only means something if the run really reached Cancelling.
  ASSERT_EQ(post("/api/runs/" + std::to_string(id) + "/cancel", "").status, 200);
  auto r = call("DELETE", "/api/runs/" + std::to_string(id), "", {}, false);
  // A Running run on an engine may be deleted, as the test above shows, but one already asked to
  // cancel may not: it stays stored in Cancelling, and no second stop goes to its engine.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(load(id).state.type, StateType::Cancelling);
  EXPECT_TRUE(esup->stopped.empty());
}

}  // namespace
