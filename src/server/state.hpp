// AppState: the one shared state of a running server (configuration, store, active-run index,
// engine pool, timer queue, stream broadcaster, rules and scheduler ports, caches, run-time
// settings), with the operations every run state change goes through: the run transition with
// its consequences and follow-ups, event recording and live publishing, the flow dependency
// graph, start-up reconciliation and the discovery file.
//
// Every field is immutable after construction, atomic, or guarded by its own lock; there is no
// lock around the whole state. Built once, wrapped in a shared pointer, then `set_self`.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/event.hpp"
#include "core/model/flow.hpp"
#include "core/model/run.hpp"
#include "core/state.hpp"
#include "server/config.hpp"
#include "server/runs/index.hpp"
#include "server/runs/lifecycle_ports.hpp"
#include "server/runs/run_names.hpp"
#include "server/stream.hpp"
#include "server/threads.hpp"
#include "server/engines/supervisor_port.hpp"
#include "server/timer.hpp"
#include "server/upkeep/samples.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store {
class Store;
namespace writer {
struct CreateRun;
}
}

namespace tolvane_server {

class RouteDispatcher;
class Authenticator;

// The address the TCP listener bound.
struct BoundAddr {
  std::string ip;  // text form without brackets: "127.0.0.1", "::1", "0.0.0.0"
  std::uint16_t port = 0;
};

// True for 127.0.0.0/8 and ::1 (also written as an IPv4-mapped address).
bool is_loopback_ip(const std::string& ip);

namespace state {

// The flows that run after one upstream flow.
struct Dependents {
  std::vector<std::int64_t> downstream;
  std::int64_t inherited_priority = 0;  // never below 0
};
using DepGraph = std::unordered_map<std::int64_t, std::shared_ptr<const Dependents>>;

class DepGraphCache {
 public:
  void invalidate();

 private:
  friend class tolvane_server::AppState;
  std::mutex build_lock;
  std::shared_mutex mu;
  std::shared_ptr<const DepGraph> graph;
  std::atomic<std::uint64_t> generation{0};
};

// The backfills waiting for their prefilter answer, shared with the threads that bound the wait
// (so that those never hold the server state while they wait).
struct PrefilterWaits {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::int64_t> waiting;
  // The engine that took a waiting backfill's bulk_complete job: when it ends without an
  // answer, the wait ends too.
  std::map<std::int64_t, std::string> takers;
};

class ResetList;

// A cache that a database reset empties. It cannot be built without the state's reset list,
// which it joins, so that no reset leaves it out: a new cache of run-time marks derives from it.
class ResetCache {
 public:
  virtual void reset() = 0;

 protected:
  explicit ResetCache(ResetList& list);
  ~ResetCache() = default;
  ResetCache(const ResetCache&) = delete;
  ResetCache& operator=(const ResetCache&) = delete;
};

// The caches a database reset empties, in the order they joined: the order of their fields. They
// join while the state is built; `reset_all` runs afterwards only.
class ResetList {
 public:
  void reset_all();

 private:
  friend class ResetCache;
  std::vector<ResetCache*> caches_;
};

// Marks kept under run or backfill ids, behind their own lock. A database reset deletes the runs
// and backfills they name, and backfill ids start again from 1 after it (a mark kept under an old
// id would silence the new backfill that takes it), so the reset forgets them all.
class IdMarks final : public ResetCache {
 public:
  explicit IdMarks(ResetList& list) : ResetCache(list) {}
  // Marks `id`; false when it was marked already.
  bool insert(std::int64_t id);
  // Marks `id` unless it is marked or `refuse` (called under the lock) answers true; true when
  // this call marked it.
  bool insert_unless(std::int64_t id, const std::function<bool()>& refuse);
  // Forgets the marks of the ids not in `ids`.
  void keep_only(const std::set<std::int64_t>& ids);
  // The ids marked now.
  std::set<std::int64_t> marked() const;
  bool empty() const;
  void reset() override;

 private:
  mutable std::mutex mu_;
  std::set<std::int64_t> ids_;
};

// The backfills whose registration (index, queueing or the bulk-completion job) still runs on a
// helper thread after their creation answer; a cancel of one waits for it to end. Shared with
// those threads, which may end after the state is gone.
struct BackfillRegistrations {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::int64_t> running;
};

}  // namespace state

// The result of a run transition that the store answered.
struct Applied {
  tolvane_core::Run run;
};
struct Rejected {
  std::optional<tolvane_core::State> current;
  std::string reason;
  // Set when the transition carried a lease and the run holds another one (reason "stale_lease").
  std::optional<std::int64_t> stored_lease;
};
using TransitionResult = std::variant<Applied, Rejected>;

// Optional collaborators handed to the constructor.
struct AppParts {
  std::shared_ptr<SupervisorPort> supervisor;  // NullSupervisor when absent
  std::shared_ptr<SchedulerPort> scheduler;    // NullScheduler when absent
  std::shared_ptr<RulesSink> rules;            // NullRules when absent
  std::shared_ptr<RouteDispatcher> dispatcher;
  std::shared_ptr<Authenticator> authenticator;
  std::shared_ptr<std::atomic<bool>> shutdown;  // the shutdown signal; a fresh false flag when absent
};

struct TransitionWrite;

class AppState {
 public:
  AppState(ServeConfig config, std::shared_ptr<tolvane_store::Store> store, BoundAddr addr, AppParts parts = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const ServeConfig config;
  const std::shared_ptr<tolvane_store::Store> store;
  ActiveIndex index;
  runs::TakenPairs taken_names;  // word pairs of generated run names known to be in use
  Broadcaster stream;
  const std::shared_ptr<SupervisorPort> supervisor;
  const std::shared_ptr<SchedulerPort> scheduler;
  Timer timer;
  const std::shared_ptr<RouteDispatcher> dispatcher;
  const std::shared_ptr<Authenticator> authenticator;
  const std::shared_ptr<std::atomic<bool>> shutdown;
  const BoundAddr addr;
  const std::int64_t started_at;

  std::atomic<std::int64_t> retain_days, retain_runs_days, retain_failed_runs_days, keep_last_runs_per_flow,
      backup_every, backup_keep, retain_checkpoints_days, crash_retries;
  std::atomic<bool> stopping{false};
  std::atomic<bool> resetting{false};

  state::DepGraphCache dep_graph_cache;

 private:
  // Every cache a database reset empties is built with it, so it comes before them.
  state::ResetList reset_list_;

 public:
  // Runs flagged overdue by the health sweep, while they stay active.
  state::IdMarks overdue_flagged{reset_list_};
  // Backfills whose "backfill.completed" event has been recorded.
  state::IdMarks completed_backfills{reset_list_};
  // Empties the caches of the reset list, in the order of their fields (the database reset).
  void reset_caches();

  metrics::Samples samples;  // the dashboard's load history
  // Backfills whose runs wait for the engine's bulk-completion answer (the prefilter request).
  const std::shared_ptr<state::PrefilterWaits> prefilter_waits = std::make_shared<state::PrefilterWaits>();
  const std::shared_ptr<state::BackfillRegistrations> backfill_registrations =
      std::make_shared<state::BackfillRegistrations>();
  // The threads the state starts besides the rules runtime: deliveries of queued messages to
  // waiting runs, and short-lived helpers (backfill prefilter waits, the end of a cancelled run's
  // engine). The server closes both when it stops (`stop_threads`).
  WorkQueue deliveries{"tolvane-deliver", 4};
  ThreadSet helpers;

  // Finishes the queued deliveries (each a short store command: a message already there is not
  // left behind) and joins every thread of `deliveries` and `helpers`; nothing new starts on
  // them afterwards.
  void stop_threads();

  // ---- Small accessors ----
  void set_self(const std::shared_ptr<AppState>& shared);
  std::shared_ptr<AppState> self_ref() const;
  std::string title() const;
  void set_title(std::string title);
  std::string public_url() const;
  bool is_live(std::int64_t flow_id) const;
  void mark_edited(const std::string& key);
  std::map<std::string, SettingSource, std::less<>> setting_sources() const;
  void set_rules(std::shared_ptr<RulesSink> rules);
  std::shared_ptr<RulesSink> rules() const;
  // The discovery file <home>/server.json (written through a temporary file and a rename).
  std::expected<void, std::string> write_discovery_file() const;
  // Its text.
  std::string discovery_json() const;

  // ---- Run transition ----
  // With a lease (an engine's transition), the store applies the change only while the run still
  // carries that lease, compared inside the write; otherwise the result is Rejected "stale_lease".
  std::expected<TransitionResult, tolvane_store::StoreError> transition_run(
      std::int64_t run_id, tolvane_core::State state, bool force, std::optional<std::int64_t> lease = std::nullopt);

  // A transition decided from an earlier look at the run: applied only while the stored run, read
  // inside the write, still passes `still`; otherwise Rejected "changed" with the stored state.
  using RunCheck = std::function<bool(const tolvane_core::Run&)>;
  std::expected<TransitionResult, tolvane_store::StoreError> transition_run_while(std::int64_t run_id,
                                                                                  tolvane_core::State state,
                                                                                  RunCheck still);
  // A transition whose state is chosen from the stored run, read inside the write: for a decision
  // that must see what an engine did to the run after the caller looked at it (claimed it, started
  // it).
  using ChooseState = std::function<tolvane_core::State(const tolvane_core::Run&)>;
  std::expected<TransitionResult, tolvane_store::StoreError> transition_run_as(std::int64_t run_id,
                                                                               ChooseState choose);
  // A transition (force off) whose applied change writes `also` in the same command, so that one
  // commit holds both (a wake's answer and the run's resume); a failure of `also` undoes the
  // transition. A refused change writes nothing.
  using AlsoWrite = std::function<std::expected<void, tolvane_store::StoreError>(tolvane_store::Connection&)>;
  std::expected<TransitionResult, tolvane_store::StoreError> transition_run_writing(std::int64_t run_id,
                                                                                    tolvane_core::State state,
                                                                                    AlsoWrite also);
  // `transition_run_while` for each (run, state), in order: every write command is queued before
  // the first answer is awaited, so that they share the writer's batches and commits. The results
  // come in the same order.
  std::vector<std::expected<TransitionResult, tolvane_store::StoreError>> transition_runs_while(
      std::vector<std::pair<std::int64_t, tolvane_core::State>> moves, const RunCheck& still);

  // Moves the runs to `state` (force off) in one write command, passing over refused and missing
  // ones, and brings the index up to date under one lock as the run transition does: the counts
  // move from the state each run had as the store moved it, and the entry follows unless a later
  // change reached it first. Nothing else of the run transition follows (no publishing, no event,
  // no release): that is the caller's. Answers the ids that moved, in the order given.
  std::expected<std::vector<std::int64_t>, tolvane_store::StoreError> transition_many(
      const std::vector<std::int64_t>& run_ids, tolvane_core::State state);

  // The same transition without a thread waiting for the store: the write command is queued at
  // once, and after its commit `post` is given the rest of the transition (index, pool, publishing,
  // follow-ups, then `done` with the result, as `transition_run` returns it). `post` decides the
  // thread; the result never comes before the commit, and a failed commit comes as its error.
  using Post = std::function<void(std::function<void()>)>;
  using TransitionDone = std::function<void(std::expected<TransitionResult, tolvane_store::StoreError>)>;
  void transition_run_then(std::int64_t run_id, tolvane_core::State state, bool force,
                           std::optional<std::int64_t> lease, Post post, TransitionDone done);

  // ---- Run creation ----
  // A run as its creating command stored it, with its creation under way in the index: it joins
  // the index with `index.insert_created(run, key, created)` and is published with
  // `publish_run(run, created.move)`.
  struct NewRun {
    tolvane_core::Run run;
    ActiveIndex::Created created;
  };
  // Stores the run and reads it back in one write command, which begins the run's creation in
  // the index; the store's refusals (a unique conflict) as they come.
  std::expected<NewRun, tolvane_store::StoreError> create_run(tolvane_store::writer::CreateRun cr);

  // ---- Events and live publishing ----
  std::expected<std::int64_t, tolvane_store::StoreError> record_event(std::string_view name,
                                                                      std::optional<std::int64_t> run_id,
                                                                      std::optional<std::int64_t> flow_id,
                                                                      tolvane_core::json::Value payload);
  void after_event(tolvane_core::Event event);
  // The run as read after a change of it: nothing once its deletion has been published (a run
  // read before its deletion and published after it would show on the stream as existing).
  void publish_run(const tolvane_core::Run& run);
  // The run as a change of it left it, published while that change (`move`, a creation's too) is
  // under way in the index: nothing when the run or its flow was removed meanwhile. Serialised
  // per run with `publish_deleted`: once a run's deletion is published, no change written before
  // it publishes the run as existing.
  void publish_run(const tolvane_core::Run& run, const ActiveIndex::Move& move);
  // The run's deletion on the stream ({"deleted": true, "id": id}), after its removal from the
  // index.
  void publish_deleted(std::int64_t run_id);
  void publish_schedule(std::int64_t schedule_id);
  void publish_logs(std::int64_t run_id, std::int64_t last_id, std::uint64_t count);
  // Records the run.* event of the run's current state (through record_event).
  void emit_run_event(const tolvane_core::Run& run);
  // Stores the run.* events of the run's current state on `c`, inside a write command that has
  // just written that state (best effort: an event that fails to store is left out). Publishing
  // them (after_event) is the caller's, after the commit.
  static std::vector<tolvane_core::Event> store_run_events(tolvane_store::Connection& c, const tolvane_core::Run& run);
  // Stores one event like record_event, on `c` inside a write command; none when it failed.
  static std::optional<tolvane_core::Event> store_event(tolvane_store::Connection& c, std::string_view name,
                                                        std::optional<std::int64_t> run_id,
                                                        std::optional<std::int64_t> flow_id,
                                                        tolvane_core::json::Value payload);

  // ---- Dependency graph ----
  std::shared_ptr<const state::DepGraph> dep_graph();

  // ---- Start-up reconciliation ----
  static std::expected<void, tolvane_store::StoreError> reconcile(const std::shared_ptr<AppState>& state);

  // The lock that serialises downstream triggering of one flow (held recursively, so a flow
  // that names itself does not deadlock).
  std::shared_ptr<std::recursive_mutex> downstream_lock(std::int64_t flow_id);

 private:
  // What follows a transition's write command (its commit included).
  TransitionResult after_transition_write(std::int64_t run_id, TransitionWrite written, ActiveIndex::Move move);
  void follow_ups(const std::shared_ptr<AppState>& self, const tolvane_core::Flow& flow,
                  const std::optional<tolvane_core::State>& previous, const tolvane_core::Run& run);

  mutable std::shared_mutex weak_self_mu_;
  std::weak_ptr<AppState> weak_self_;
  mutable std::shared_mutex rules_mu_;
  std::shared_ptr<RulesSink> rules_;
  std::set<std::int64_t> live_flows_;
  mutable std::shared_mutex title_mu_;
  std::string title_;
  mutable std::shared_mutex sources_mu_;
  std::map<std::string, SettingSource, std::less<>> setting_sources_;
  std::mutex downstream_mu_;
  std::unordered_map<std::int64_t, std::shared_ptr<std::recursive_mutex>> downstream_locks_;
  // Serialise a run's publications with its deletion's, by run id. Each stripe also keeps the
  // runs of its ids whose deletion has been published, the latest kDeletedKept of them (run ids
  // are never given again), oldest first in its ring, read and written under its lock.
  struct PublishStripe {
    static constexpr std::size_t kDeletedKept = 1'024;
    std::mutex mu;
    std::vector<std::int64_t> ring;
    std::size_t next = 0;
    std::unordered_set<std::int64_t> deleted;
    void add_deleted(std::int64_t run_id);
  };
  std::array<PublishStripe, 64> publish_stripes_;
  PublishStripe& publish_stripe(std::int64_t run_id) {
    return publish_stripes_[static_cast<std::uint64_t>(run_id) % publish_stripes_.size()];
  }
  void stream_run(const tolvane_core::Run& run);
};

// A console title: trimmed; empty gives "tolvane"; more than 80 characters is refused.
std::expected<std::string, std::string> normalize_title(const std::optional<std::string>& title);

namespace flows {
// The flow as the API shows it: `live` from the server's live-flow set, an unset group becomes
// the project.
tolvane_core::Flow decorate(const AppState& state, tolvane_core::Flow flow);
}  // namespace flows

}  // namespace tolvane_server
