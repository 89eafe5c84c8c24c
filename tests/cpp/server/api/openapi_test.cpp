// The API document: its structure against a golden listing, its agreement with the route table,
// the fixed member orders, the mended schemas, and the served answer. The OpenApiSamples test also
// collects real answers of a started server for the npm validators (openapi_samples.hpp).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "../flows_fixture.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/schedule/records.hpp"
#include "server/api/openapi_doc.hpp"
#include "openapi_samples.hpp"
#include "server/api/router.hpp"
#include "server/rules/runtime.hpp"

#ifndef TOLVANE_SOURCE_DIR
// Without a definition from the build, the golden listing is looked up relative to the working
// directory, so the test program then has to be started from the source root.
#define TOLVANE_SOURCE_DIR "."
#endif

namespace {

using namespace flows_test;
namespace od = tolvane_server::api::openapi_doc;

// Parsed once and kept for the life of the process. The tests hold references and pointers into
// this value, so it has to be one lasting object and not a fresh parse per call.
const json::Value& doc_value() {
  static const json::Value v = *json::parse(od::served());
  return v;
}

// Steps down one object member per key and returns a reference into `v`, so `v` must outlive the
// result. A route path such as "/api/runs/{id}/retry" is one key and is not split at its slashes.
// Array elements can't be reached this way; callers index `as_array()` themselves.
const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* cur = &v;
  for (auto k : keys) {
    cur = cur->find(k);
    // A missing key throws, which fails the running test with the key's name. Tests that want to
    // assert the absence of a member therefore end with `find()`, which gives null instead.
    if (!cur) throw std::runtime_error("missing " + std::string(k));
  }
  return *cur;
}

// "METHOD path operationId [tag]" per operation, then "component Name" per component.
std::string structure(const od::Document& doc) {
  // The listing follows the iteration order of the document's maps, so a changed order shows up as
  // a difference just as a changed name does. An operation without tags ends in empty brackets, as
  // in "/api/health health []".
  std::ostringstream out;
  for (const auto& [path, item] : doc.paths)
    for (const auto& [m, op] : item)
      out << op.method << ' ' << path << ' ' << op.operation_id << " [" << (op.tags.empty() ? "" : op.tags.front())
          << "]\n";
  // Components are listed by name alone. A change inside a schema leaves this text the same and
  // has to be caught by the tests that look at schema members.
  for (const auto& [name, s] : doc.components.schemas()) out << "component " << name << '\n';
  return out.str();
}

// Compares both directions by name first, through the lists that `build()` fills, and then by
// number. The numbers alone would not be enough: one route without an operation and one operation
// without a route would cancel out.
TEST(OpenApiDocument, EveryRouteHasExactlyOneOperationAndEveryOperationARoute) {
  auto doc = od::build();
  EXPECT_TRUE(doc.missing.empty()) << "routes without an operation: " << testing::PrintToString(doc.missing);
  EXPECT_TRUE(doc.orphans.empty()) << "operations without a route: " << testing::PrintToString(doc.orphans);

  // `documented` counts the routes left after the deliberate omissions, `ops` the operations that
  // arrived in the path items. Both must equal the operation table, so an operation lost while
  // being grouped by path shows up here.
  std::size_t documented = 0, ops = 0;
  for (const auto& r : tolvane_server::api::builtin_routes())
    if (!od::undocumented(r.method, r.path)) ++documented;
  for (const auto& [path, item] : doc.paths) ops += item.size();
  EXPECT_EQ(documented, od::operations().size());
  EXPECT_EQ(ops, od::operations().size());
  // Fixed totals, to be changed together with the golden listing when a route or component is
  // added or removed. There are more operations than paths because one path can hold several
  // methods.
  EXPECT_EQ(ops, 102u);
  EXPECT_EQ(doc.paths.size(), 84u);
  EXPECT_EQ(doc.components.size(), 136u);
  // The left-out routes: the document itself, the POST form of attributes, /mcp.
  EXPECT_FALSE(doc.paths.contains("/api/openapi.json"));
  EXPECT_FALSE(doc.paths.contains("/mcp"));
  // With the POST form left out, a single operation remains under this path.
  EXPECT_EQ(doc.paths.at("/api/runs/{id}/attributes").size(), 1u);
}

TEST(OpenApiDocument, StructureMatchesTheGoldenListing) {
  const std::string path = std::string(TOLVANE_SOURCE_DIR) + "/tests/cpp/server/api/openapi_golden.txt";
  std::ifstream in(path);
  std::stringstream want;
  // The expected text is read before the file may be rewritten below. A run that rewrites a
  // differing listing therefore still fails, and the next run compares against the new text. A
  // file that can't be opened leaves the expected text empty.
  want << in.rdbuf();
  std::string got = structure(od::build());
  // An empty TOLVANE_WRITE_GOLDEN counts as unset, so the listing is not overwritten then.
  if (const char* w = std::getenv("TOLVANE_WRITE_GOLDEN"); w && *w) std::ofstream(path) << got;
  EXPECT_EQ(got, want.str()) << "golden listing " << path << " differs (TOLVANE_WRITE_GOLDEN=1 rewrites it)";
}

TEST(OpenApiDocument, OperationIdsAreUniqueAndEveryReferenceResolves) {
  std::set<std::string> ids;
  // `insert().second` is false when the id is already in the set, so the message names the
  // repeated id.
  for (const auto& op : od::operations()) EXPECT_TRUE(ids.insert(op.operation_id).second) << op.operation_id;
  EXPECT_TRUE(ids.contains("heartbeat"));
  EXPECT_TRUE(ids.contains("worker_heartbeat"));

  const auto& schemas = at(doc_value(), {"components", "schemas"}).as_object();
  std::vector<std::string> dangling;
  // A named `std::function` lets the lambda call itself. It captures by reference, so `schemas`
  // and `dangling` must be declared before it and stay alive during the walk.
  std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
    if (const auto* o = v.if_object()) {
      for (const auto& [k, x] : *o) {
        if (k == "$ref") {
          std::string ref = x.as_string();
          const std::string prefix = "#/components/schemas/";
          // `rfind(prefix, 0)` can match at position 0 alone, which makes it a starts-with test.
          // It has to come first: for a reference shorter than the prefix, `substr` would throw.
          // "#/components/schemas/ServerInfo" passes it and leaves "ServerInfo" to look up.
          if (ref.rfind(prefix, 0) != 0 || !schemas.contains(ref.substr(prefix.size()))) dangling.push_back(ref);
        } else {
          walk(x);
        }
      }
    } else if (v.is_array()) {
      for (const auto& x : v.as_array()) walk(x);
    }
  };
  // Starting at the root covers references from the paths as well as those from one component to
  // another.
  walk(doc_value());
  EXPECT_TRUE(dangling.empty()) << testing::PrintToString(dangling);
}

TEST(OpenApiDocument, EveryRegistrationOfANameComposesTheSameSchema) {
  // Maps a component name to the JSON it had when it was first met, whichever name brought it.
  std::map<std::string, std::string> seen;
  std::vector<std::string> names(od::registered_components().begin(), od::registered_components().end());
  for (auto n : {"Expectation", "ArtifactsPage", "ArtifactListItem", "ResumeBody", "MessageBody", "UniqueSpec",
                 "RuleClock", "Checkpoint", "Id", "i64"})
    names.emplace_back(n);
  for (const auto& n : names) {
    // Asking for one component can give several name and schema pairs, so the same name may turn
    // up under different requests. An empty list means that the name is unknown and stops the
    // test.
    auto list = od::component(n);
    ASSERT_FALSE(list.empty()) << n;
    for (const auto& [name, schema] : list) {
      // `emplace` leaves an existing entry alone, so `it` points to the first version seen. A name
      // met for the first time is compared with itself and passes; later ones are compared with
      // that first text.
      auto [it, fresh] = seen.emplace(name, schema.to_json());
      EXPECT_EQ(it->second, schema.to_json()) << name << " differs when brought by " << n;
    }
  }
}

TEST(OpenApiDocument, MembersAndMapsKeepTheirFixedOrders) {
  // These checks read the served text and not the parsed value, because the order of members and
  // the presence of empty ones are what is being tested.
  const std::string& text = od::served();
  // Finding the fragment at position 0 means that the text starts with it. The version number is
  // part of the fragment, so a new version has to be entered here too.
  EXPECT_EQ(text.rfind(R"({"openapi":"3.1.0","info":{"title":"tolvane","description":"Local-first pipeline )"
                       R"(orchestrator API","license":{"name":"MIT","identifier":"MIT"},"version":"3.3.1"},"paths":{)",
                       0),
            0u);
  // The brace directly before the name pins `AcquireRequest` as the first component.
  EXPECT_NE(text.find(R"("components":{"schemas":{"AcquireRequest":)"), std::string::npos);
  EXPECT_EQ(text.find("\"servers\""), std::string::npos);
  EXPECT_EQ(text.find("\"x-"), std::string::npos);

  struct Case {
    std::string fragment;
  };
  const std::vector<std::string> fragments = {
      // no tag: an empty list; no parameters member; empty description kept
      R"("/api/health":{"get":{"tags":[],"operationId":"health","responses":{"200":{"description":"Server is up"}}}})",
      R"("/api/server":{"get":{"tags":[],"operationId":"server_info","responses":{"200":{"description":"","content":)"
      R"({"application/json":{"schema":{"$ref":"#/components/schemas/ServerInfo"}}}}}}})",
      // get before delete in one path item; required written for path and query parameters
      R"("/api/flows/{id}":{"get":{"tags":["flows"],"operationId":"get_flow","parameters":[{"name":"id","in":"path",)"
      R"("required":true,"schema":{"type":"integer","format":"int64"}}],)",
      R"("delete":{"tags":["flows"],"operationId":"delete_flow",)",
      R"({"name":"project","in":"query","required":false,"schema":{"type":["string","null"]}},{"name":"group","in":)"
      R"("query","description":"The resolved group: the one the flow declared, else its project.","required":false,)",
      // "200" before "201" whatever the adding order
      R"("operationId":"create_run_for_flow","parameters":[{"name":"id","in":"path","required":true,"schema":{"type":)"
      R"("integer","format":"int64"}}],"requestBody":{"content":{"application/json":{"schema":{"$ref":)"
      R"("#/components/schemas/CreateRunForFlowBody"}}},"required":true},"responses":{"200":{"description":"A run)",
      // get, delete, patch in method order
      R"("/api/rules/{id}":{"get":{"tags":["observability"],"operationId":"get_rule")",
      R"("text/plain":{})",
      R"("minimum":0)",
      R"("/api/scheduler/resume":)",
  };
  // A fragment has to occur as one unbroken piece of text, so whitespace, an extra member or a
  // swapped pair inside it makes the search fail.
  for (const auto& f : fragments) EXPECT_NE(text.find(f), std::string::npos) << f;
  const auto rules = text.find(R"("/api/rules/{id}":)");
  // Both searches start at the path item, and the positions found stand for the order in which the
  // methods were written.
  const auto del = text.find(R"("delete":{"tags":["observability"],"operationId":"delete_rule")", rules);
  const auto patch = text.find(R"("patch":{"tags":["observability"],"operationId":"patch_rule")", rules);
  EXPECT_LT(del, patch);
  // Paths are in byte order: after the common "/api/runs/", `b` sorts before `{`, so "bulk" comes
  // before "{id}".
  EXPECT_LT(text.find(R"("/api/runs/bulk")"), text.find(R"("/api/runs/{id}")"));
  EXPECT_LT(text.find(R"("/api/stream")"), text.find(R"("/api/task-runs")"));
  // Component names are in byte order as well, where capitals come before small letters: `W` is
  // before `i`.
  EXPECT_LT(text.find(R"("WorkerView":)"), text.find(R"("i64":)"));
}

TEST(OpenApiDocument, MendedSchemas) {
  const auto& paths = at(doc_value(), {"paths"});
  // Optional bodies are not marked required.
  EXPECT_FALSE(at(paths, {"/api/scheduler/pause", "post", "requestBody", "required"}).as_bool());
  // `at()` throws on a missing key, so `required` has to be written out as false here; leaving the
  // member away would not pass. The samples test sends this request and the scheduler pause
  // without a body.
  EXPECT_FALSE(at(paths, {"/api/runs/{id}/retry", "post", "requestBody", "required"}).as_bool());
  EXPECT_TRUE(at(paths, {"/api/runs/bulk", "post", "requestBody", "required"}).as_bool());
  // The result store's bytes are binary content.
  const auto& put = at(paths, {"/api/results/{key}", "put", "requestBody", "content", "application/octet-stream", "schema"});
  EXPECT_EQ(at(put, {"type"}).as_string(), "string");
  EXPECT_EQ(at(put, {"contentMediaType"}).as_string(), "application/octet-stream");
  const auto& got =
      at(paths, {"/api/results/{key}", "get", "responses", "200", "content", "application/octet-stream", "schema"});
  EXPECT_EQ(at(got, {"type"}).as_string(), "string");

  const auto& schemas = at(doc_value(), {"components", "schemas"});
  // A variable's value and an artifact's data are any JSON value.
  EXPECT_EQ(at(schemas, {"VariableRow", "properties", "value"}).find("type"), nullptr);
  // Without a `type` member a schema puts no limit on the kind of JSON value. The samples test
  // depends on this: it stores an object as one artifact's data and a string as another's.
  EXPECT_EQ(at(schemas, {"ArtifactRow", "properties", "data"}).find("type"), nullptr);
  // The two kinds of upcoming entry tell themselves apart by `projected`: a run is never a fire.
  EXPECT_EQ(at(schemas, {"UpcomingRun", "allOf"}).as_array()[1].find("properties")->find("projected")->find("enum")->dump(),
            "[false]");
  // An enum with a single value fixes the member, so a validator can accept an entry as one of the
  // two kinds and reject it as the other.
  EXPECT_EQ(at(schemas, {"ProjectedFire", "properties", "projected", "enum"}).dump(), "[true]");
  // The member is looked up in the second element of `allOf`, so the order of the parts matters to
  // this test as well.
  const auto& raw = at(schemas, {"VariableWithRaw", "allOf"}).as_array()[1].find("properties")->find("raw");
  EXPECT_EQ(raw->find("type")->dump(), R"(["string","null"])");
  EXPECT_EQ(raw->find("description")->as_string(), "Ciphertext of a secret, present only when `raw=true` was requested.");
  // disable_after is a tuple.
  const auto& disable = at(schemas, {"FlowOptions", "properties", "disable_after"});
  EXPECT_EQ(at(disable, {"prefixItems"}).as_array().size(), 3u);
  // `prefixItems` describes the first three places but doesn't forbid more; `maxItems` closes the
  // tuple. The flow in the samples test uses the form `[3,null,600]`.
  EXPECT_EQ(at(disable, {"maxItems"}).as_int(), 3);
  // A work item for a run carries a null payload; a rule change drops `unless` and `at` with null.
  // A variable change leaves tags and the secret flag as they are with null.
  for (auto [record, prop] : {std::pair{"WorkItem", "payload"}, {"RulePatch", "unless"}, {"RulePatch", "at"},
                              {"VariablePatch", "tags"}, {"VariablePatch", "secret"}}) {
    // `type` is a list in these schemas, and taking its last element also pins the place of "null"
    // after the real type.
    const auto& types = at(schemas, {record, "properties", prop, "type"}).as_array();
    EXPECT_EQ(types.back().as_string(), "null") << record << '.' << prop;
  }
}

// The descriptions of the run-creation body and of the environment page's entries, word for word;
// the properties without one carry none.
TEST(OpenApiDocument, BodyAndEntryDescriptions) {
  const auto& schemas = at(doc_value(), {"components", "schemas"});
  struct Case {
    const char* schema;
    const char* property;  // empty: the schema itself
    const char* description;  // null: none
  };
  const Case cases[] = {
      {"CreateRunBody", "",
       "Create a run by flow key, registering the flow when the server does not\n"
       "know it yet (offline handoff from another project)."},
      {"CreateRunBody", "flow_group", "The flow's declared group; absent leaves the registered group as it is."},
      {"CreateRunBody", "scheduled_time", "Start at this time (microseconds since the epoch) instead of now."},
      {"CreateRunBody", "delay", "Start this many seconds from now instead of now; not with `scheduled_time`."},
      {"CreateRunBody", "idempotency_key",
       "The same key for this flow within `idempotency_ttl` answers with the run first created."},
      {"CreateRunBody", "idempotency_ttl", "Seconds the idempotency key stays valid (default 86400)."},
      {"CreateRunBody", "module", nullptr},
      {"ConfigEntry", "table", nullptr},
      {"ConfigEntry", "key", nullptr},
      {"ConfigEntry", "value", "The value in effect; null when nothing sets it or it is secret."},
      {"ConfigEntry", "source", "`flag`, `env`, `app`, `toml`, `settings`, or `default`."},
      {"ConfigEntry", "source_name", "The flag, variable, `app.serve()` argument, or table and key."},
      {"ConfigEntry", "secret", "True when the value is set and hidden."},
      {"EnvVariable", "name", nullptr},
      {"EnvVariable", "value", "Null when hidden."},
      {"EnvVariable", "hidden", nullptr},
  };
  for (const auto& c : cases) {
    const json::Value& schema = at(schemas, {c.schema});
    // An empty property name selects the schema itself, which is how the description of the whole
    // body is checked.
    const json::Value& where = *c.property ? at(schema, {"properties", c.property}) : schema;
    // Looked up with `find()` because a missing description is the expected result for some rows,
    // where `at()` would throw.
    const json::Value* got = where.find("description");
    // A null description is dealt with first, since the string comparison below can't take a null
    // pointer.
    if (!c.description) {
      EXPECT_EQ(got, nullptr) << c.schema << '.' << c.property;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.schema << '.' << c.property;
    EXPECT_EQ(got->as_string(), c.description) << c.schema << '.' << c.property;
  }
}

// Every record schema says what it holds: no component is left as a bare free-form object.
TEST(OpenApiDocument, NoComponentIsAPlaceholder) {
  for (const auto& [name, schema] : at(doc_value(), {"components", "schemas"}).as_object()) {
    // Bare means that the type is exactly "object" and neither `properties` nor
    // `additionalProperties` says more. `is_string()` is asked before `as_string()` because `type`
    // can also be a list; such a schema, or one without a type, doesn't count as bare.
    const bool bare = schema.find("type") && schema.find("type")->is_string() &&
                      schema.find("type")->as_string() == "object" && !schema.find("properties") &&
                      !schema.find("additionalProperties");
    EXPECT_FALSE(bare) << name;
  }
}

// Composes the document anew and compares it with the served text, so anything that varies from
// one build to the next, such as an unstable order, fails here.
TEST(OpenApiDocument, TwoBuildsWriteIdenticalBytes) { EXPECT_EQ(od::write(od::build()), od::served()); }

using OpenApiServed = ApiTest;

TEST_F(OpenApiServed, AnswersTheDocumentBehindTheTokenCheck) {
  // The token and the base path are set through the callback, and the requests below then need
  // both: the path prefix to reach the route and the bearer header to get past the 401.
  serve([](ServeConfig& c) {
    c.token = "s3cret";
    c.base_path = "/tools";
  });
  EXPECT_EQ(get("/tools/api/openapi.json").status, 401);
  auto a = call("GET", "/tools/api/openapi.json", "", {"Host: 127.0.0.1", "Authorization: Bearer s3cret"});
  auto b = call("GET", "/tools/api/openapi.json", "", {"Host: 127.0.0.1", "Authorization: Bearer s3cret"});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json");
  // Byte equality shows that the handler sends the text unchanged even though a base path is
  // configured.
  EXPECT_EQ(a.body, od::served());
  EXPECT_EQ(a.body, b.body);
  // The base path is not part of the documented paths.
  EXPECT_EQ(a.body.find("/tools"), std::string::npos);
}

// A server without a token refuses to reveal a secret, by a read or by making it plain.
TEST_F(ApiTest, ASecretsRefusalIsADocumentedStatus) {
  // Started without a configuration callback, so this test sets no token; that is the condition
  // for the two refusals.
  serve();
  const std::vector<std::string> json_headers{"Host: 127.0.0.1", "Content-Type: application/json"};
  // Both requests below work on this variable, so the test stops here when it could not be
  // created.
  ASSERT_EQ(call("POST", "/api/variables", R"({"name":"k","value":"v","secret":true})", json_headers).status, 201);
  for (const auto& [method, target, body] : {std::tuple{"GET", "/api/variables/k?decrypt=true", ""},
                                             std::tuple{"PATCH", "/api/variables/k", R"({"secret":false})"}}) {
    auto r = call(method, target, body, json_headers);
    EXPECT_EQ(r.status, 403) << method << ": " << r.body;
    // The documented route template is passed, not the target: the document's keys are templates
    // such as "/api/variables/{name}", without a concrete name or query.
    openapi_samples::expect_documented(method, "/api/variables/{name}", r.status);
  }
}

// Real answers of the main routes, written with the document for the npm validators.
class OpenApiSamples : public ApiTest {
 protected:
  // Runs SQL text directly on the store's connection, to put rows in place without a request. A
  // failed statement marks the test as failed but lets it continue.
  void sql(const std::string& text) {
    auto r = store->write([text](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
      char* err = nullptr;
      if (sqlite3_exec(c.handle(), text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // SQLite allocates the message and the caller has to free it, so it is copied before
        // `sqlite3_free`. The pointer may still be null, hence the substitute text.
        std::string m = err ? err : "?";
        sqlite3_free(err);
        return std::unexpected(tolvane_store::StoreError(tolvane_store::error::SqliteError{1, m}));
      }
      return {};
    });
    EXPECT_TRUE(r) << text;
  }
  // Sends the JSON content type along with the body, but records nothing; the caller passes the
  // reply to `sample()` or looks at it first.
  testhttp::Reply post(const std::string& target, const std::string& body) {
    return call("POST", target, body, {"Host: 127.0.0.1", "Content-Type: application/json"});
  }
  // `status` is the expected code and `r.status` the received one. On a mismatch the test fails
  // and the answer is left out of the list, so the validators don't see it.
  void sample(const std::string& method, const std::string& path, const std::string& target, int status,
              const testhttp::Reply& r) {
    openapi_samples::add(method, path, target, status, r.status, r.body);
  }
  // Sends `body` and records the answer together with the body sent.
  void sent(const std::string& method, const std::string& path, const std::string& target, int status,
            const std::string& body) {
    auto r = call(method, target, body, {"Host: 127.0.0.1", "Content-Type: application/json"});
    openapi_samples::add(method, path, target, status, r.status, r.body, body);
  }
};

TEST_F(OpenApiSamples, MainRoutesAnswerJson) {
  auto f = flow("p", "daily",
                R"({"retries":1,"disable_after":[3,null,600],"unique":{"key":"{day}","on_conflict":"skip"}})");
  // Declares `day` as a date, the parameter that the backfill below names together with its start
  // and end dates.
  sql("UPDATE flow SET parameter_schema = '{\"properties\":{\"day\":{\"format\":\"date\"}}}' WHERE id = " +
      std::to_string(f));
  auto r = run(f, StateType::Completed);
  // A second run that is still running, kept for the cancel request; the completed run `r` serves
  // the reads and the refused transition.
  const std::int64_t running = run(f, StateType::Running);
  sql("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at) VALUES "
      "(X'01900000000070008000000000000001', " +
      std::to_string(r) + ", 'load', 'tk', 'load-0', 100)");
  // The null task run makes this a log line of the run itself and not of its task `load-0`.
  sql("INSERT INTO log (run_id, task_run_id, level, logger, timestamp, message) VALUES (" + std::to_string(r) +
      ", NULL, 20, 'app', 7, 'hello')");
  {
    tolvane_core::schedule::ScheduleRow row;
    row.id = 7;
    row.flow_id = f;
    row.active = true;
    row.next_fire = 1'700'000'000'000'000;
    // The table of loaded schedules is guarded by this mutex. The enclosing block ends the lock
    // before the server is started.
    std::lock_guard lk(schedules->mu);
    // Replaces the flow's whole list with one entry. The schedule id, flow id and active flag are
    // given twice, in the entry and in the row turned into a value, and have to agree.
    schedules->rows[f] = {LoadedSchedule{7, f, true, "interval", tolvane_core::schedule::to_value(row)}};
  }
  serve();
  // The rules runtime keeps the rule set that the rule routes answer from.
  auto rules_runtime = tolvane_server::rules::install(*state);
  tolvane_server::rules::load(state);
  const std::string fs = std::to_string(f), rs = std::to_string(r);

  auto sched = post("/api/flows/" + fs + "/schedules", R"({"kind":"interval","interval":3600})");
  // An answer other than 201 is left out of the samples without failing the test.
  if (sched.status == 201) sample("POST", "/api/flows/{id}/schedules", "/api/flows/" + fs + "/schedules", 201, sched);
  auto bf = post("/api/flows/" + fs + "/backfill", R"({"parameter":"day","start":"2024-01-01","end":"2024-01-03"})");
  sample("POST", "/api/flows/{id}/backfill", "/api/flows/" + fs + "/backfill", 201, bf);

  sample("POST", "/api/variables", "/api/variables", 201,
         post("/api/variables", R"({"name":"limits","value":[1,{"a":null}],"tags":["ops"]})"));
  sample("POST", "/api/variables", "/api/variables", 201,
         post("/api/variables", R"({"name":"greeting","value":"hello"})"));
  sample("POST", "/api/artifacts", "/api/artifacts", 201,
         post("/api/artifacts", R"({"run_id":)" + rs + R"(,"kind":"table","key":"rows","data":{"n":3}})"));
  // A markdown artifact's data is a string; the run's artifact lists below carry it too.
  sent("POST", "/api/artifacts", "/api/artifacts", 201,
       R"({"run_id":)" + rs + R"(,"kind":"markdown","key":"notes","data":"# Done\n\nAll *three* rows."})");
  // Null leaves a variable's tags and secret flag as they are.
  sent("PATCH", "/api/variables/{name}", "/api/variables/greeting", 200,
       R"({"value":"hi","tags":null,"secret":null})");
  // Answered when the server holds a secrets key; its listing then shows the masked text.
  if (auto secret = post("/api/variables", R"({"name":"token","value":"abc","secret":true})"); secret.status == 201) {
    // Reached only after a 201, because the read that follows needs the stored secret. It asks for
    // `raw=true`, so that the answer can be held against the schema with the `raw` member.
    sample("POST", "/api/variables", "/api/variables", 201, secret);
    sample("GET", "/api/variables/{name}", "/api/variables/token?raw=true", 200, get("/api/variables/token?raw=true"));
  }

  // Run creation and run commands. The second creation with the same idempotency key answers the
  // run that holds it; the retry and the scheduler pause are sent without a body, which they take.
  const std::string create = R"({"project":"p","flow":"daily","parameters":{"day":"2024-01-02"},)"
                             R"("idempotency_key":"k1","tags":["t"]})";
  sample("POST", "/api/runs", "/api/runs", 201, post("/api/runs", create));
  sample("POST", "/api/runs", "/api/runs", 200, post("/api/runs", create));
  sample("POST", "/api/flows/{id}/runs", "/api/flows/" + fs + "/runs", 201,
         post("/api/flows/" + fs + "/runs", R"({"name":"by-id","delay":60.5})"));
  // The retry gets a failed run of its own, as the other two runs are completed and running.
  const std::string failed = std::to_string(run(f, StateType::Failed));
  sample("POST", "/api/runs/{id}/retry", "/api/runs/" + failed + "/retry", 201,
         call("POST", "/api/runs/" + failed + "/retry"));
  // Run `r` is already completed, so going back to Running is refused. The 409 is recorded like a
  // success and its body is checked against the documented answer.
  sample("POST", "/api/runs/{id}/transition", "/api/runs/" + rs + "/transition", 409,
         post("/api/runs/" + rs + "/transition", R"({"type":"Running"})"));
  // The filter names the flow that the runs above belong to, `running` among them; the single
  // cancel further down still expects 200.
  sample("POST", "/api/runs/bulk", "/api/runs/bulk", 200,
         post("/api/runs/bulk", R"({"filter":{"flow":"daily"},"action":"cancel"})"));
  sample("POST", "/api/scheduler/pause", "/api/scheduler/pause", 200, call("POST", "/api/scheduler/pause"));
  // Resuming directly after the pause leaves the scheduler running for the rest of the test.
  sample("POST", "/api/scheduler/resume", "/api/scheduler/resume", 200, call("POST", "/api/scheduler/resume"));

  sample("POST", "/api/runs/{id}/cancel", "/api/runs/" + std::to_string(running) + "/cancel", 200,
         call("POST", "/api/runs/" + std::to_string(running) + "/cancel"));
  {
    // A question that gave a schema: an answer that does not fit it is refused, one that fits taken.
    const std::int64_t asking = run(f, StateType::Running);
    auto ask = State::make(StateType::Paused);
    ask.details["index"] = 0;
    // The question accepts a boolean: the string "no" gives 422 below and `true` gives 200. The
    // refused answer goes first, because the accepted one ends the pause.
    ask.details["schema"] = json::Value::object({{"type", json::Value("boolean")}});
    ASSERT_TRUE(tolvane_store::transition_run(*store, asking, ask, true));
    // The run was paused directly in the store and not by a request, so the test calls the
    // indexing step itself.
    index_run(asking);
    const std::string target = "/api/runs/" + std::to_string(asking) + "/resume";
    sent("POST", "/api/runs/{id}/resume", target, 422, R"({"input":"no"})");
    sent("POST", "/api/runs/{id}/resume", target, 200, R"({"input":true})");
  }
  // Checked for its status but not recorded. It gives the following read an entry to return, under
  // the scope of the task `load-0` inserted above.
  EXPECT_EQ(post("/api/runs/" + rs + "/state", R"({"scope":"load-0","key":"rows","value":[1,2]})").status, 200);
  sample("GET", "/api/runs/{id}/state", "/api/runs/" + rs + "/state", 200, get("/api/runs/" + rs + "/state"));
  sample("PATCH", "/api/settings", "/api/settings", 200,
         call("PATCH", "/api/settings", R"({"title":"Ops","retain_days":30})",
              {"Host: 127.0.0.1", "Content-Type: application/json"}));

  // Event and rule bodies.
  sample("POST", "/api/events", "/api/events", 201,
         post("/api/events", R"({"name":"shop.restocked","payload":{"n":2},"run_id":)" + rs +
                                 R"(,"resource":{"kind":"run","id":"x"}})"));
  // The event `shop.restocked` fits the pattern `shop.*`, but it was posted before this rule
  // existed.
  auto rule = post("/api/rules", R"({"name":"on fail","when":{"events":["shop.*"]},"do":[{"kind":"run_flow","flow":"p/daily"}],"cooldown_seconds":5})");
  sample("POST", "/api/rules", "/api/rules", 201, rule);
  const json::Value created = parse(rule.body);
  const json::Value* rule_id = created.find("id");
  // The id is part of the targets below, so the test stops when the answer has none or it isn't an
  // integer. The null check has to come first.
  ASSERT_TRUE(rule_id && rule_id->is_int()) << rule.body;
  {
    const std::string rid = std::to_string(rule_id->as_int());
    // The null for `unless` exercises the nullable type that the schema of this patch body
    // declares.
    sample("PATCH", "/api/rules/{id}", "/api/rules/" + rid, 200,
           call("PATCH", "/api/rules/" + rid, R"({"enabled":false,"unless":null})",
                {"Host: 127.0.0.1", "Content-Type: application/json"}));
    sample("GET", "/api/rules/{id}/expectations", "/api/rules/" + rid + "/expectations", 200,
           get("/api/rules/" + rid + "/expectations"));
  }

  // Pairs of documented route and actual target; a route may appear more than once, as the counts
  // do with and without a project. The list is read after the writes above, so that the listings
  // have entries to validate.
  const std::vector<std::pair<std::string, std::string>> gets = {
      {"/api/counts", "/api/counts"},
      {"/api/counts", "/api/counts?project=p"},
      {"/api/settings/environment", "/api/settings/environment"},
      {"/api/projects/{name}", "/api/projects/p"},
      {"/api/vocabulary", "/api/vocabulary"},
      {"/api/variables", "/api/variables"},
      {"/api/variables/{name}", "/api/variables/limits"},
      {"/api/artifacts", "/api/artifacts"},
      {"/api/runs/{id}/artifacts", "/api/runs/" + rs + "/artifacts"},
      {"/api/queue", "/api/queue"},
      {"/api/scheduler", "/api/scheduler"},
      {"/api/workers", "/api/workers"},
      {"/api/events", "/api/events"},
      {"/api/rules", "/api/rules"},
      {"/api/settings", "/api/settings"},
      {"/api/projects", "/api/projects"},
      {"/api/server", "/api/server"},
      {"/api/flows", "/api/flows"},
      {"/api/flows/{id}", "/api/flows/" + fs},
      {"/api/runs", "/api/runs"},
      {"/api/runs/{id}", "/api/runs/" + rs},
      {"/api/runs/{id}/tasks", "/api/runs/" + rs + "/tasks"},
      {"/api/runs/{id}/graph", "/api/runs/" + rs + "/graph"},
      {"/api/task-runs", "/api/task-runs"},
      {"/api/runs/{id}/logs", "/api/runs/" + rs + "/logs"},
      {"/api/flows/{id}/schedules", "/api/flows/" + fs + "/schedules"},
      {"/api/flows/{id}/backfills", "/api/flows/" + fs + "/backfills"},
      {"/api/metrics/history", "/api/metrics/history"},
      {"/api/database", "/api/database"},
  };
  for (const auto& [path, target] : gets) sample("GET", path, target, 200, get(target));

  // Gives the rules runtime up to 20 seconds to finish its work before the samples are written and
  // the test ends.
  EXPECT_TRUE(rules_runtime->wait_idle(std::chrono::seconds(20))) << "the rules runtime did not settle";
  // Comes last so that the status checks above run with or without an output file. Writing covers
  // the whole shared list, including answers that other tests added earlier in the same process.
  if (!openapi_samples::write()) GTEST_SKIP() << "TOLVANE_OPENAPI_OUT is not set: answers checked for status only";
}

}  // namespace
