// Fixture of the run-lifecycle tests: a real store in a temporary home, an AppState around it
// with a fake engine pool that keeps resource pools and records what it is told.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "server/state.hpp"
#include "sql_helpers.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace lifecycle_test {

namespace fs = std::filesystem;
namespace json = tolvane_core::json;
namespace w = tolvane_store::writer;
using tolvane_core::Run;  // spelled out inside fixtures (testing::Test::Run)
using tolvane_core::State;
using tolvane_core::StateType;
using namespace tolvane_server;

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-life-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An engine pool stand-in: pools with totals and used units, a queue, and a log of calls.
class FakeSupervisor : public SupervisorPort {
 public:
  std::mutex mu;
  std::map<std::string, double> totals, used;
  std::vector<QueuedRun> queue;
  std::vector<std::int64_t> finished, dequeued;
  std::vector<std::int64_t> enqueued;  // every run handed to enqueue, duplicates included
  std::map<std::int64_t, std::vector<std::int64_t>> failures;
  std::vector<AdoptedEngine> adopted;
  std::vector<std::pair<std::int64_t, json::Value>> commands;
  std::vector<json::Value> jobs;
  std::map<std::string, std::int64_t> workers;
  int capacity_calls = 0;

  void enqueue(QueuedRun r) override {
    std::lock_guard lk(mu);
    enqueued.push_back(r.run_id);
    for (const auto& q : queue)
      if (q.run_id == r.run_id) return;
    queue.push_back(std::move(r));
  }
  void dequeue(std::int64_t id) override {
    std::lock_guard lk(mu);
    dequeued.push_back(id);
    std::erase_if(queue, [&](const QueuedRun& q) { return q.run_id == id; });
  }
  void run_finished(std::int64_t id) override {
    std::lock_guard lk(mu);
    finished.push_back(id);
  }
  void ensure_capacity() override {
    std::lock_guard lk(mu);
    ++capacity_calls;
  }
  void enqueue_job(EngineKey, json::Value job) override {
    std::lock_guard lk(mu);
    jobs.push_back(std::move(job));
  }
  void set_total(const std::string& pool, double t) override {
    std::lock_guard lk(mu);
    totals[pool] = t;
  }
  double free_units(const std::string& pool) override {
    std::lock_guard lk(mu);
    double t = totals.contains(pool) ? totals[pool] : 1.0;
    return t - used[pool];
  }
  bool pool_counts(const std::string& pool) override {
    std::lock_guard lk(mu);
    return totals.contains(pool);
  }
  std::size_t record_failure(std::int64_t flow, std::int64_t now, std::int64_t window) override {
    std::lock_guard lk(mu);
    auto& l = failures[flow];
    l.push_back(now);
    std::erase_if(l, [&](std::int64_t t) { return now - t > window; });
    return l.size();
  }
  void clear_failures(std::int64_t flow) override {
    std::lock_guard lk(mu);
    failures.erase(flow);
  }
  std::optional<std::int64_t> worker_by_name(std::string_view name) override {
    std::lock_guard lk(mu);
    auto it = workers.find(std::string(name));
    if (it == workers.end()) return std::nullopt;
    return it->second;
  }
  void command_worker(std::int64_t wid, json::Value cmd) override {
    std::lock_guard lk(mu);
    commands.emplace_back(wid, std::move(cmd));
  }
  void adopt_engine(AdoptedEngine e) override {
    std::lock_guard lk(mu);
    adopted.push_back(std::move(e));
  }

  std::vector<std::int64_t> queued_ids() {
    std::lock_guard lk(mu);
    std::vector<std::int64_t> out;
    for (const auto& q : queue) out.push_back(q.run_id);
    return out;
  }
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { open_state(); }
  // As a server's stop does, the state's threads (message deliveries, helpers) are finished and
  // joined here, so that none of them holds the last reference to the state or the store.
  void TearDown() override { close_state(); }
  void close_state() {
    if (state) {
      state->stopping.store(true);
      state->stop_threads();
    }
    state.reset();
  }

  // What a fixture adds to the state's configuration and parts before the state is made.
  virtual void configure(ServeConfig&, AppParts&) {}

  void open_state() {
    if (!store) {
      auto s = tolvane_store::Store::open(home.path());
      ASSERT_TRUE(s) << s.error().message();
      store = *s;
    }
    sup = std::make_shared<FakeSupervisor>();
    ServeConfig cfg;
    cfg.home = home.path().string();
    cfg.version = "3.3.1";
    AppParts parts;
    parts.supervisor = sup;
    parts.rules = rules;
    configure(cfg, parts);
    state = std::make_shared<AppState>(cfg, store, BoundAddr{"127.0.0.1", 4200}, parts);
    state->set_self(state);
  }

  // Closes the state and the store, then opens both again in the same home (a server restart).
  void restart() {
    close_state();
    store.reset();
    open_state();
  }

  std::int64_t flow(const std::string& name, const std::string& options = "{}", const std::string& schema = "{}",
                    const std::string& project = "p") {
    auto f = testsql::flow_record(project, name, options);
    f.parameter_schema = schema;
    const std::int64_t id = testsql::add_flow(*store, std::move(f));
    state->dep_graph_cache.invalidate();
    return id;
  }

  // A new run, registered in the index like run creation does.
  tolvane_core::Run run(std::int64_t flow_id, const std::string& params = "{}", std::int64_t priority = 0,
          std::optional<State> first = std::nullopt) {
    w::CreateRun r;
    r.flow_id = flow_id;
    r.name = "run";
    r.parameters = params;
    r.priority = priority;
    r.state = first ? std::move(first) : std::optional<State>(State::make(StateType::Scheduled));
    auto id = tolvane_store::create_run_full(*store, r);
    EXPECT_TRUE(id) << id.error().message();
    auto got = load(id->first);
    auto f = store->get_flow(flow_id);
    state->index.insert_run(got, EngineKey::from_flow(**f));
    return got;
  }

  tolvane_core::Run load(std::int64_t run_id) {
    auto r = store->get_run(run_id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : tolvane_core::Run{};
  }

  tolvane_core::Flow load_flow(std::int64_t id) { return **store->get_flow(id); }

  static State st(StateType t, std::string name = {}) {
    State s = State::make(t);
    if (!name.empty()) s.name = std::move(name);
    return s;
  }

  // Moves a run along (forced, so any path is allowed) and expects it to apply.
  tolvane_core::Run move(std::int64_t run_id, State s, bool force = true) {
    auto r = state->transition_run(run_id, std::move(s), force);
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r && std::holds_alternative<Applied>(*r));
    return load(run_id);
  }

  // Column values of one query as text.
  std::vector<std::vector<std::string>> rows(const std::string& text) {
    auto r = testsql::rows(*store, text);
    EXPECT_TRUE(r);
    return r.value_or(testsql::Rows{});
  }

  void sql(const std::string& text) {
    auto r = testsql::exec(*store, text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
  }

  // The names of the events recorded for a run, oldest first.
  std::vector<std::string> event_names(std::int64_t run_id) {
    std::vector<std::string> out;
    for (auto& row : rows("SELECT kind FROM event WHERE run_id = " + std::to_string(run_id) + " ORDER BY id"))
      out.push_back(row[0]);
    return out;
  }

  std::vector<TimerEvent> timers() {
    std::vector<TimerEvent> out;
    for (auto& [due, ev] : state->timer.pop_due(std::numeric_limits<std::int64_t>::max())) out.push_back(ev);
    return out;
  }

  TempHome home;
  std::shared_ptr<tolvane_store::Store> store;
  std::shared_ptr<FakeSupervisor> sup;
  std::shared_ptr<RulesSink> rules;
  std::shared_ptr<AppState> state;
};

}  // namespace lifecycle_test
