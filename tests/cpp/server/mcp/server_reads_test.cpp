// The read-only MCP tools for the server, workers, resources, variables, rules, schedules,
// backfills and flow sources, on a real store and server state.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "mcp_reads_fixture.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/supervisor.hpp"
#include "server/mcp/reads.hpp"
#include "server/rules/runtime.hpp"
#include "server/state.hpp"
#include "server/variables/variables.hpp"
#include "store/workers.hpp"
#include "store/writes.hpp"

namespace mcp_reads_test {
namespace {

namespace fs = std::filesystem;
using tolvane_server::AppState;
using tolvane_server::BoundAddr;
using tolvane_server::EngineView;
using tolvane_server::ServeConfig;

using ServerTools = McpReads;

// Health is read twice over: once on the fixture's own state, to pin the defaults, and then on six
// states built by hand, where the bind address and the token vary.
TEST_F(ServerTools, ServerHealthAnswersEveryPart) {
  // A schedule row needs a flow to point at. The two rows below differ in nothing but their random
  // external_id, and they are what the schedules count of 2 later comes from.
  const auto f = flow("daily");
  for (int i = 0; i < 2; ++i)
    sql("INSERT INTO schedule (external_id, flow_id, spec, created_at, updated_at) VALUES (randomblob(16), " +
        std::to_string(f) + ", '{\"kind\":\"interval\",\"interval\":3600.0,\"anchor\":null,\"timezone\":null}', 1, 1)");

  auto a = ok(mcp::tool_server_health);
  // The key list is compared whole, so adding, renaming or dropping a field of the answer fails
  // here. Fields without a value still appear: paused and served_dir are in this list and are
  // checked as null below.
  EXPECT_EQ(keys(a), (std::vector<std::string>{"as_of", "auth", "engines", "exposed", "paused", "processors", "queued",
                                               "read_only", "resources", "schedules", "served_dir", "version",
                                               "workers"}));
  EXPECT_EQ(a.find("schedules")->as_int(), 2);
  EXPECT_EQ(a.find("queued")->as_int(), 0);
  EXPECT_EQ(json::to_string(*a.find("engines")), "[]");
  EXPECT_EQ(json::to_string(*a.find("workers")), "[]");
  EXPECT_TRUE(a.find("paused")->is_null());
  EXPECT_TRUE(a.find("served_dir")->is_null());
  EXPECT_FALSE(a.find("read_only")->as_bool());
  // The bound is 1.7 billion seconds written in microseconds. A time reported in seconds or
  // milliseconds would be far too small and fail.
  EXPECT_GT(a.find("as_of")->as_int(), 1'700'000'000'000'000);
  const auto& procs = *a.find("processors");
  EXPECT_EQ(keys(procs), (std::vector<std::string>{"cap", "count", "draining", "idle", "running", "source"}));
  // Both limits are compared with the supervisor's own numbers instead of literals, so the test
  // holds whatever limits the fixture gave it. The source "default" goes with a fixture that
  // configured no count.
  EXPECT_EQ(procs.find("count")->as_int(), static_cast<int64_t>(state().supervisor->max_engines()));
  EXPECT_EQ(procs.find("cap")->as_int(), static_cast<int64_t>(state().supervisor->cpu_cap()));
  EXPECT_EQ(procs.find("source")->as_string(), "default");

  // Exposure: a non-loopback bind without a token.
  struct Case {
    const char* ip;
    bool token;
    // The expected answers. In the rows below auth follows the token alone, while exposed needs
    // both a non-loopback address and no token.
    bool auth, exposed;
  };
  const Case cases[] = {
      {"127.0.0.1", false, false, false}, {"127.0.0.1", true, true, false}, {"::1", false, false, false},
      {"0.0.0.0", false, false, true},    {"0.0.0.0", true, true, false},   {"192.168.1.5", false, false, true},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh config and state over the fixture's store. The version, served
    // directory and read-only flag stay the same, so they also show that these answers come from
    // the config and not from the fixture's state.
    ServeConfig cfg;
    cfg.home = home.path.string();
    cfg.version = "9.9.9";
    cfg.mcp_read_only = true;
    cfg.served_dir = "/srv/site";
    if (c.token) cfg.token = "t0ken";
    auto st = std::make_shared<AppState>(cfg, store, BoundAddr{c.ip, 1234});
    // The state can receive its own shared pointer only once make_shared has returned, so this is
    // a separate step, done before the tool uses the state.
    st->set_self(st);
    mcp::ToolCall call;
    // The tool is called directly with this row's state, because the one behind state() has a
    // different config. Arguments, client and user stay at their defaults.
    call.state = st;
    auto v = mcp::tool_server_health(call);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(v->find("auth")->as_bool(), c.auth) << c.ip << " " << c.token;
    EXPECT_EQ(v->find("exposed")->as_bool(), c.exposed) << c.ip << " " << c.token;
    EXPECT_TRUE(v->find("read_only")->as_bool());
    EXPECT_EQ(v->find("version")->as_string(), "9.9.9");
    EXPECT_EQ(v->find("served_dir")->as_string(), "/srv/site");
    // The whole answer is searched, not one field, so a token that turned up under any key would
    // fail the test.
    EXPECT_EQ(v->dump().find("t0ken"), std::string::npos);
  }
}

// The tally is a function of its arguments, so the engine views are made by hand and no process
// has to start.
TEST(McpProcessors, CountsOnlyThisServersEnginesByStatus) {
  // Host and status are set here and the other fields keep their defaults, since the tally is
  // expected to depend on these two.
  auto engine = [](const char* host, const char* status) {
    EngineView e;
    e.host = host;
    e.status = status;
    return e;
  };
  const std::vector<EngineView> engines = {
      engine("server", "running"), engine("server", "running"),  engine("server", "idle"),
      engine("server", "starting"), engine("server", "draining"), engine("w1", "running"),
      engine("w1", "idle"),
  };
  // The 4 is the count and the 8 the cap; both are passed through, not derived from the list. Of
  // the five engines on "server", two are running, one is draining, and idle is 2 because the
  // starting one is counted with the idle one. The two engines on "w1" are left out, otherwise
  // running would be 3.
  EXPECT_EQ(json::to_string(mcp::processors_value(engines, 4, 8, "config")),
            R"({"cap":8,"count":4,"draining":1,"idle":2,"running":2,"source":"config"})");
}

// Alpha has a slot in the engine pool and beta has none, which gives the two sources a worker's
// status can come from.
TEST_F(ServerTools, WorkersTakeStatusAndCountsFromTheirSlot) {
  namespace wk = tolvane_store::workers;
  // Drift travels in the metadata given at registration, the last argument, and comes back as a
  // field of its own in the worker's entry.
  auto meta = json::Value::object({{"drift", json::Value(json::Array{json::Value("shop/orders")})}});
  // The 8 and the 4 are the values expected back as cpus and processors. Labels go in as an object
  // and must return unchanged.
  auto a = wk::register_worker(*store, "alpha", "1.2.0", 8, 4, json::Value::object({{"gpu", true}}).as_object(), {},
                               meta.as_object());
  auto b = wk::register_worker(*store, "beta", "1.1.0", 2, 1, {}, {}, {});
  ASSERT_TRUE(a && b);
  // Beta's state is changed in the store alone. With no slot to overrule it, the tool has to
  // answer this stored "offline".
  ASSERT_TRUE(wk::set_worker_state(*store, *b, "offline"));
  auto pool = tolvane_server::pool_of(state());
  ASSERT_TRUE(pool);
  // This gives alpha its slot, with a status that differs from the stored one. If both said the
  // same, the check on "draining" could not tell which of them was read.
  pool->sync_worker(*a, "alpha", 4, "draining", {});

  auto v = ok(mcp::tool_list_workers);
  const auto* list = v.find("workers");
  ASSERT_EQ(texts(list, "name"), (std::vector<std::string>{"alpha", "beta"}));
  const auto& alpha = list->as_array()[0];
  EXPECT_EQ(keys(alpha), (std::vector<std::string>{"cpus", "drift", "idle", "labels", "last_seen", "name", "processors",
                                                   "running", "status", "version"}));
  EXPECT_EQ(alpha.find("status")->as_string(), "draining");  // the slot's, not the stored "online"
  EXPECT_EQ(json::to_string(*alpha.find("drift")), R"(["shop/orders"])");
  EXPECT_EQ(json::to_string(*alpha.find("labels")), R"({"gpu":true})");
  EXPECT_EQ(alpha.find("cpus")->as_int(), 8);
  EXPECT_EQ(alpha.find("processors")->as_int(), 4);
  EXPECT_EQ(alpha.find("version")->as_string(), "1.2.0");
  const auto& beta = list->as_array()[1];
  EXPECT_EQ(beta.find("status")->as_string(), "offline");
  // A worker without a slot reports zero engines, not null, while drift is null because beta
  // registered without metadata.
  EXPECT_EQ(beta.find("running")->as_int(), 0);
  EXPECT_EQ(beta.find("idle")->as_int(), 0);
  EXPECT_TRUE(beta.find("drift")->is_null());

  // Health carries the same worker list as the tool. Comparing the text covers every field at
  // once, so last_seen must not depend on the moment of the call.
  EXPECT_EQ(json::to_string(*ok(mcp::tool_server_health).find("workers")), json::to_string(*list));
}

TEST_F(ServerTools, ResourcesComeFromTheEnginePool) {
  // The total is set on the supervisor and nothing is written to the store. The integer 2 comes
  // back as 2.0, since both numbers of a resource are written as floating point.
  state().supervisor->set_total("db", 2);
  auto v = ok(mcp::tool_list_resources);
  // Checked with an assert first, so that a missing resource stops the test and prints the whole
  // answer.
  ASSERT_TRUE(v.find("resources")->find("db")) << v.dump();
  EXPECT_EQ(json::to_string(*v.find("resources")), R"({"db":{"total":2.0,"used":0.0}})");
}

TEST_F(ServerTools, SecretsNeverLeaveInTheClear) {
  namespace vars = tolvane_server::variables;
  // The last argument marks the variable as secret. The plain variable that follows is the
  // counterpart which must keep its value.
  ASSERT_TRUE(vars::set_variable_inner(state(), "api/token", json::Value("s3cret-value"), {"prod"}, true));
  ASSERT_TRUE(vars::set_variable_inner(state(), "region", json::Value("eu"), {}, false));

  auto v = ok(mcp::tool_list_variables);
  const auto* list = v.find("variables");
  ASSERT_EQ(texts(list, "name"), (std::vector<std::string>{"api/token", "region"}));
  const auto& secret = list->as_array()[0];
  // A secret's entry has no "value" key at all; the value is left out rather than replaced by a
  // mask. The name, tags and times remain visible.
  EXPECT_EQ(keys(secret), (std::vector<std::string>{"created_at", "name", "secret", "tags", "updated_at"}));
  EXPECT_TRUE(secret.find("secret")->as_bool());
  EXPECT_EQ(json::to_string(*secret.find("tags")), R"(["prod"])");
  EXPECT_EQ(list->as_array()[1].find("value")->as_string(), "eu");
  // The search is for the first part of the value, so an answer that showed just a shortened
  // secret would fail too.
  EXPECT_EQ(v.dump().find("s3cret"), std::string::npos) << v.dump();

  // Rule actions hold secrets too: the rule list shows them masked.
  tolvane_store::writer::RuleWrite rw;
  // The rule's action holds two things to hide, the webhook's secret and a header's value, beside
  // a URL that may be shown.
  rw.name = "hook";
  rw.spec = R"({"when":{"events":["x.y"]},"do":[{"kind":"webhook","url":"http://127.0.0.1:1/",)"
            R"("secret":"s3cret-hook","headers":{"X-Key":"k3y-value"}}]})";
  auto id = tolvane_store::upsert_rule(*store, rw);
  ASSERT_TRUE(id);
  // The rule was written straight to the store, so the running state has to load the rules before
  // the tool is asked for them.
  tolvane_server::rules::load(server->state());
  auto rules = ok(mcp::tool_list_rules);
  ASSERT_EQ(ints(rules.find("rules")), (std::vector<int64_t>{*id}));
  const std::string shown = rules.dump();
  EXPECT_EQ(shown.find("s3cret-hook"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("k3y-value"), std::string::npos) << shown;
  // The URL must survive the masking. This also proves that the action is in the answer, without
  // which the two absence checks above would pass on an empty rule.
  EXPECT_NE(shown.find("http://127.0.0.1:1/"), std::string::npos) << shown;
  EXPECT_EQ(rules.find("rules")->as_array()[0].find("name")->as_string(), "hook");
}

TEST_F(ServerTools, ListSchedulesByFlowAndProject) {
  const auto a = flow_in("shop", "orders");
  const auto b = flow_in("shop", "refunds");
  const auto c = flow_in("bank", "orders");
  // The extra columns and values are pasted into the statement as they are. Both strings must
  // start with a comma and name the same number of items in the same order.
  auto schedule = [&](int64_t flow_id, const std::string& more_cols = "", const std::string& more_vals = "") {
    return sql("INSERT INTO schedule (external_id, flow_id, spec, created_at, updated_at" + more_cols +
               ") VALUES (randomblob(16), " + std::to_string(flow_id) +
               ", '{\"kind\":\"interval\",\"interval\":3600.0,\"anchor\":null,\"timezone\":null}', 1, 1" + more_vals +
               ")");
  };
  // This schedule sets the optional columns so that the full comparison below sees real values:
  // active 0 becomes false, paused_until 99 and catchup_max 7 come back as numbers.
  const auto s1 = schedule(a, ", active, paused_reason, paused_until, source, catchup_max",
                           ", 0, 'maintenance', 99, 'mcp', 7");
  const auto s2 = schedule(b);
  const auto s3 = schedule(c);

  struct Case {
    const char* args;
    std::vector<int64_t> want;
  };
  // "orders" exists in shop and in bank, so it needs a project, given either as an argument or as
  // the shop/orders prefix. "refunds" exists once and is found by its bare name. A project on its
  // own lists all of that project's schedules, here s1 and s2.
  const Case cases[] = {
      {"{}", {s1, s2, s3}},
      {R"({"project":"shop"})", {s1, s2}},
      {R"({"flow":"refunds"})", {s2}},
      {R"({"flow":"orders","project":"bank"})", {s3}},
      {R"({"flow":"shop/orders"})", {s1}},
  };
  for (const auto& cs : cases) EXPECT_EQ(ints(ok(mcp::tool_list_schedules, cs.args).find("schedules")), cs.want) << cs.args;

  auto v = ok(mcp::tool_list_schedules, R"({"flow":"shop/orders"})");
  // The stored spec text comes back as a parsed object under "schedule", next to the flow's name
  // and project. The insert does not set next_fire, loop_state or catchup, so their null and
  // "skip" are what a row holds without them.
  EXPECT_EQ(json::to_string(v.find("schedules")->as_array()[0]),
            R"({"active":false,"catchup":"skip","catchup_max":7,"flow":"orders","id":)" + std::to_string(s1) +
                R"(,"loop_state":null,"next_fire":null,"paused_reason":"maintenance","paused_until":99,)"
                R"("project":"shop","schedule":{"anchor":null,"interval":3600.0,"kind":"interval","timezone":null},)"
                R"("source":"mcp"})");
  // An ambiguous name is refused rather than answered with the schedules of both flows.
  EXPECT_EQ(fail(mcp::tool_list_schedules, R"({"flow":"orders"})"),
            R"(flow "orders" exists in several projects; use project/flow)");
  EXPECT_EQ(fail(mcp::tool_list_schedules, R"({"flow":"nope"})"), R"(flow "nope" is not registered)");
}

TEST_F(ServerTools, BackfillsWithTheirCounts) {
  const auto a = flow_in("shop", "orders");
  const auto b = flow_in("bank", "ledger");
  // Both backfills are alike except for their flow, and both have created_at 1.
  auto backfill = [&](int64_t flow_id) {
    return sql("INSERT INTO backfill (external_id, flow_id, parameter, start_value, end_value, interval_secs, "
               "concurrency, total, created_at) VALUES (randomblob(16), " + std::to_string(flow_id) +
               ", 'day', '2026-01-01', '2026-01-03', 86400, 2, 3, 1)");
  };
  const auto b1 = backfill(a);
  const auto b2 = backfill(b);
  // Three runs are tied to the first backfill through backfill_id. The counts are expected to come
  // from these rows: two Completed and one Failed.
  for (const char* st : {"Completed", "Completed", "Failed"})
    run(a, "bf", ", backfill_id, state_type, state_name",
        ", " + std::to_string(b1) + ", '" + st + "', '" + st + "'");

  // The backfill made last comes first. As created_at is equal in both rows, the time alone cannot
  // produce this order.
  EXPECT_EQ(ints(ok(mcp::tool_list_backfills).find("backfills")), (std::vector<int64_t>{b2, b1}));
  // Without a flow the project is not read.
  EXPECT_EQ(ints(ok(mcp::tool_list_backfills, R"({"project":"shop"})").find("backfills")),
            (std::vector<int64_t>{b2, b1}));
  EXPECT_EQ(ints(ok(mcp::tool_list_backfills, R"({"flow":"orders"})").find("backfills")), (std::vector<int64_t>{b1}));

  auto one = ok(mcp::tool_get_backfill, R"({"backfill_id":)" + std::to_string(b1) + "}");
  const auto& status = *one.find("backfill");
  EXPECT_EQ(status.find("id")->as_int(), b1);
  EXPECT_EQ(json::to_string(*status.find("counts")), R"({"Completed":2,"Failed":1})");
  // The tag is built from the id, so backfill 5 would have the tag "backfill:5".
  EXPECT_EQ(status.find("tag")->as_string(), "backfill:" + std::to_string(b1));
  // Reading one backfill and listing it must give the same object, field by field, so a field
  // added to one answer has to be added to the other.
  EXPECT_EQ(json::to_string(status), json::to_string(ok(mcp::tool_list_backfills, R"({"flow":"orders"})")
                                                         .find("backfills")
                                                         ->as_array()[0]));

  // An id that matches no row and an id of the wrong type fail with different messages.
  EXPECT_EQ(fail(mcp::tool_get_backfill, R"({"backfill_id":999})"), "backfill not found");
  EXPECT_EQ(fail(mcp::tool_get_backfill, R"({"backfill_id":"x"})"), "backfill_id must be an integer");
  EXPECT_EQ(fail(mcp::tool_list_backfills, R"({"flow":"nope"})"), R"(flow "nope" is not registered)");
}

// Flows whose source directory is a subdirectory of the temporary one, which leaves room to put
// files next to it that the tool must not reach.
class FlowSource : public McpReads {
 protected:
  void SetUp() override {
    // The base fixture comes first, because source_flow writes through its store.
    McpReads::SetUp();
    dir = fs::path(outside.path) / "flows";
    // This creates the source directory and the package directory inside it in one call.
    fs::create_directories(dir / "pkg");
  }
  // Binary mode keeps the bytes exactly as given, which the size checks rely on. The stream closes
  // on return, so the file is complete before a tool reads it.
  void write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  // Registers a flow in project shop. An empty source_dir stands for the fixture's own directory;
  // another path is passed to test one that does not exist.
  int64_t source_flow(const std::string& name, const std::string& module, const std::string& source_dir = "") {
    return sql("INSERT INTO flow (external_id, project, name, module, source_dir, created_at, last_seen_at) "
               "VALUES (randomblob(16), 'shop', '" + name + "', '" + module + "', '" +
               (source_dir.empty() ? dir.string() : source_dir) + "', 1, 2)");
  }
  testsrv::TempDir outside;
  fs::path dir;
};

TEST_F(FlowSource, AnswersTheModuleFileUpToItsLimit) {
  write(dir / "small.py", "print('hi')\n");
  source_flow("small", "small");
  auto a = ok(mcp::tool_get_flow_source, R"({"flow":"small"})");
  // The tool answers the resolved path. The temporary directory may itself lie behind a symlink,
  // so the expected path is resolved the same way.
  const std::string canonical = fs::canonical(dir / "small.py").string();
  EXPECT_EQ(json::to_string(a), R"({"bytes":12,"flow":"small","module":"small","path":")" + canonical +
                                    R"(","project":"shop","source":"print('hi')\n","truncated":false})");

  // 70000 bytes with a two-byte character cut by the limit: the cut one becomes U+FFFD.
  std::string big(65535, 'a');
  // The limit is 65536 bytes. The 65535 letters leave room for one more byte, so the cut falls
  // between the two bytes of this character. The filler then takes 4463 bytes to reach 70000.
  big += "\xc3\xa9";
  big += std::string(70000 - big.size(), 'b');
  write(dir / "pkg" / "big.py", big);
  // The dot in the module name becomes a directory, so pkg.big is read from pkg/big.py.
  source_flow("big", "pkg.big");
  auto b = ok(mcp::tool_get_flow_source, R"({"flow":"big"})");
  // bytes is the size of the whole file, not of the part returned.
  EXPECT_EQ(b.find("bytes")->as_int(), 70000);
  EXPECT_TRUE(b.find("truncated")->as_bool());
  EXPECT_EQ(b.find("source")->as_string(), std::string(65535, 'a') + "\xef\xbf\xbd");

  // A file of exactly the limit is returned whole and not marked as truncated; one byte more would
  // be over it.
  write(dir / "exact.py", std::string(65536, 'x'));
  source_flow("exact", "exact");
  auto c = ok(mcp::tool_get_flow_source, R"({"flow":"exact"})");
  EXPECT_FALSE(c.find("truncated")->as_bool());
  EXPECT_EQ(c.find("source")->as_string().size(), 65536u);
}

TEST_F(FlowSource, StaysInsideTheSourceDirectory) {
  write(fs::path(outside.path) / "secret.py", "TOKEN = 'x'\n");
  // "flows2" starts with the same letters as "flows". A check that compared path strings without
  // regard to the separator would take it for the inside.
  fs::create_directories(fs::path(outside.path) / "flows2");
  write(fs::path(outside.path) / "flows2" / "near.py", "x = 1\n");
  // The links lie inside the source directory and their targets outside it, so the path has to be
  // resolved before it is compared.
  fs::create_symlink(fs::path(outside.path) / "secret.py", dir / "linked.py");
  fs::create_symlink(fs::path(outside.path) / "flows2" / "near.py", dir / "near.py");
  // Here a directory is the link. The module up.secret maps to up/secret.py, which ends at the
  // secret file one level above the source directory.
  fs::create_symlink(fs::path(outside.path), dir / "up");
  source_flow("linked", "linked");
  source_flow("near", "near");
  source_flow("up", "up.secret");
  source_flow("missing", "absent");
  source_flow("nodir", "x", (fs::path(outside.path) / "gone").string());

  struct Case {
    const char* flow;
    std::string message;
  };
  // The path in the "missing" message is built on the resolved directory, as the file itself
  // cannot be resolved. For "nodir" the directory does not exist either, so its path appears as it
  // was registered.
  const Case cases[] = {
      {"linked", "the flow's module is outside its source directory"},
      // A sibling directory that only shares the prefix is outside too.
      {"near", "the flow's module is outside its source directory"},
      {"up", "the flow's module is outside its source directory"},
      {"missing", (fs::canonical(dir) / "absent.py").string() + ": No such file or directory"},
      {"nodir", "source directory " + (fs::path(outside.path) / "gone").string() + ": No such file or directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fail(mcp::tool_get_flow_source, std::string(R"({"flow":")") + c.flow + "\"}"), c.message) << c.flow;

  EXPECT_EQ(fail(mcp::tool_get_flow_source), "flow is required");
  EXPECT_EQ(fail(mcp::tool_get_flow_source, R"({"flow":""})"), "flow is required");
  EXPECT_EQ(fail(mcp::tool_get_flow_source, R"({"flow":"nope"})"), R"(flow "nope" is not registered)");
}

TEST_F(FlowSource, RefusesWhatIsNotARegularFile) {
  // Asserted because without the pipe the tool would meet a missing file and fail for another
  // reason.
  ASSERT_EQ(::mkfifo((dir / "pipe.py").c_str(), 0600), 0);
  source_flow("pipe", "pipe");
  // A pipe would block a plain read forever.
  EXPECT_EQ(fail(mcp::tool_get_flow_source, R"({"flow":"pipe"})"),
            fs::canonical(dir / "pipe.py").string() + ": not a regular file");
}

TEST_F(ServerTools, FlowDependenciesBothWays) {
  const auto a = flow_in("shop", "orders");
  flow_in("shop", "invoice", ", options", R"(, '{"after":{"flow":"orders","key":"day"}}')");
  // "orders" is named both as the single flow and within the list, yet the answer has it once, at
  // its place in the list.
  flow_in("shop", "audit", ", options", R"(, '{"after":{"flow":"orders","flows":["refunds","orders"]}}')");
  // This flow must not show up as a trigger: names are compared with their case, and "Orders" is
  // not "orders".
  flow_in("shop", "zzz", ", options", R"(, '{"after":{"flow":"Orders"}}')");
  // Same upstream name in another project. Dependencies stay within a project, so shop/orders does
  // not list it.
  flow_in("bank", "mirror", ", options", R"(, '{"after":{"flow":"orders"}}')");
  // The "after" part is fine, but retries holds text. The flow is left out of the triggers and the
  // call still succeeds.
  flow_in("shop", "broken", ", options", R"(, '{"after":{"flow":"orders"},"retries":"many"}')");
  (void)a;

  // Of the five flows that follow, two remain. They come sorted by name: audit stands before
  // invoice although it was registered after it.
  auto up = ok(mcp::tool_flow_dependencies, R"({"flow":"shop/orders"})");
  EXPECT_EQ(json::to_string(up),
            R"({"batch_key":null,"flow":"orders","project":"shop","triggers":["audit","invoice"],"upstreams":[]})");
  // The same link seen from the other end: orders is now an upstream, and the "key" of the options
  // is answered as batch_key.
  auto down = ok(mcp::tool_flow_dependencies, R"({"flow":"invoice"})");
  EXPECT_EQ(json::to_string(down),
            R"({"batch_key":"day","flow":"invoice","project":"shop","triggers":[],"upstreams":["orders"]})");
  EXPECT_EQ(json::to_string(*ok(mcp::tool_flow_dependencies, R"({"flow":"audit"})").find("upstreams")),
            R"(["refunds","orders"])");
  // Blanks are not trimmed here. Three spaces count as a given name that no flow has, unlike a
  // missing argument.
  EXPECT_EQ(fail(mcp::tool_flow_dependencies, R"({"flow":"   "})"), R"(flow "   " is not registered)");
  EXPECT_EQ(fail(mcp::tool_flow_dependencies, "{}"), "flow is required");
}

}  // namespace
}  // namespace mcp_reads_test
