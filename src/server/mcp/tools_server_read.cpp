// Read-only MCP tools for the server, workers, resources, variables, rules, schedules, backfills
// and flows, with the worker, processor and source views they share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "core/expected.hpp"
#include "core/model/artifact.hpp"
#include "core/model/flow_options.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "server/backfill/backfill.hpp"
#include "server/engines/engine_host.hpp"
#include "server/engines/fingerprint.hpp"
#include "server/engines/supervisor.hpp"
#include "server/mcp/reads.hpp"
#include "server/mcp/tool.hpp"
#include "server/rules/runtime.hpp"
#include "server/schedule/schedule_ops.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/workers.hpp"

namespace tolvane_server::mcp {

namespace fs = std::filesystem;
using tolvane_core::Flow;

namespace {

// An empty optional still yields a value, the default json::Value(), so the callers keep the key
// in their answer rather than leaving it out.
json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }
json::Value opt_int(const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(); }

// Bytes as text, each invalid UTF-8 sequence (also one cut off at the end) replaced by U+FFFD.
std::string utf8_text(std::string_view bytes) {
  // The output holds at least as many bytes as clean input needs. It can grow beyond that, because
  // one bad byte becomes the three bytes of U+FFFD.
  std::string out;
  out.reserve(bytes.size());
  // The loop ends only because decode_utf8 moves pos past what it decoded; nothing else here
  // advances it.
  std::size_t pos = 0;
  while (pos < bytes.size()) tolvane_core::append_utf8(out, tolvane_core::decode_utf8(bytes, pos));
  return out;
}

// Looks the flow up by name together with the call's optional "project" argument, and turns a
// failed lookup into a tool error that carries the lookup's own message.
std::expected<Flow, ToolError> resolve_flow(const ToolCall& call, const std::string& name) {
  auto flow = rules::find_flow(call.state, name, arg_str(call.args, "project"));
  if (!flow) return std::unexpected(ToolError::message(std::move(flow.error())));
  return std::move(*flow);
}

// Whether `path` is `dir` or lies below it, compared component by component.
bool inside(const fs::path& dir, const fs::path& path) {
  // Comparing components matters for siblings with a common prefix: for dir /srv/app and path
  // /srv/app2/x.py the third components, "app" and "app2", differ and the answer is false, where a
  // plain string prefix test would accept it. The comparison is purely lexical, so both paths have
  // to be canonical beforehand; a ".." or a link would not be resolved here.
  auto d = dir.begin(), p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *d != *p) return false;
  }
  return true;
}

std::string system_error(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// ---- Shared views ----

std::expected<json::Value, ToolError> workers_summary(const AppState& state) {
  // Live figures by worker id. Without a pool the map stays empty, and each worker below is
  // reported from its stored row alone.
  std::unordered_map<std::int64_t, WorkerRow> slots;
  if (auto pool = pool_of(state))
    for (auto& r : pool->workers_snapshot()) slots.emplace(r.worker_id, std::move(r));
  auto stored = tolvane_store::workers::list_workers(*state.store);
  if (!stored) return std::unexpected(from_store(stored.error()));
  json::Array out;
  out.reserve(stored->size());
  for (const auto& w : *stored) {
    // The stored state is only the starting point: a worker with a slot in the pool gets the
    // slot's state and counts instead. A worker stored but absent from the pool keeps its stored
    // state with running and idle at 0.
    std::string status = w.state;
    std::uint64_t running = 0, idle = 0;
    if (auto it = slots.find(w.id); it != slots.end()) {
      status = it->second.state;
      running = it->second.running;
      idle = it->second.idle;
    }
    auto drift = w.meta.find("drift");
    out.push_back(json::Value::object({
        {"cpus", w.cpus},
        {"drift", drift == w.meta.end() ? json::Value() : drift->second},
        {"idle", idle},
        {"labels", json::Value(w.labels)},
        {"last_seen", w.last_seen_at},
        {"name", w.name},
        {"processors", w.processors},
        {"running", running},
        {"status", std::move(status)},
        {"version", w.version},
    }));
  }
  return json::Value(std::move(out));
}

// Counts engines by status, with "starting" reported as idle. Engines in states running, starting,
// idle and draining on the server plus one running on a worker give running 1, idle 2, draining 1.
// A server engine in another status is counted nowhere, so the three numbers need not add up to
// count, which is passed in and not derived here.
json::Value processors_value(const std::vector<EngineView>& engines, unsigned count, unsigned cap,
                             std::string_view source) {
  std::uint64_t running = 0, idle = 0, draining = 0;
  for (const auto& e : engines) {
    if (e.host != "server") continue;  // a worker's engines are its own processors
    if (e.status == "running")
      ++running;
    else if (e.status == "idle" || e.status == "starting")
      ++idle;
    else if (e.status == "draining")
      ++draining;
  }
  return json::Value::object({{"cap", cap},
                              {"count", count},
                              {"draining", draining},
                              {"idle", idle},
                              {"running", running},
                              {"source", source}});
}

json::Value processors(const AppState& state) {
  std::vector<EngineView> engines;
  // Without a pool the engine list stays empty and the three counts are 0, while count and cap
  // still come from the supervisor.
  if (auto pool = pool_of(state)) engines = pool->queue_snapshot(0).engines;
  const auto sources = state.setting_sources();
  // Tells the caller where the engine limit was set; a setting with no recorded source is reported
  // as "default".
  auto it = sources.find("server.max_engines");
  const std::string source = it == sources.end() ? "default" : it->second.source;
  return processors_value(engines, state.supervisor->max_engines(), state.supervisor->cpu_cap(), source);
}

// Answers the text of the flow's module file. The path is resolved and checked against the source
// directory, the file is opened and checked again through its descriptor, and only then read. Each
// step relies on the one before, so the order has to stay.
std::expected<json::Value, ToolError> flow_source(const Flow& flow) {
  std::error_code ec;
  const fs::path dir = fs::canonical(fs::path(flow.source_dir), ec);
  if (ec) return std::unexpected(ToolError::message("source directory " + flow.source_dir + ": " + ec.message()));
  const fs::path found = fingerprint::module_file(dir, flow.module);
  // Resolving links on both sides lets inside() compare real locations: a module that is a link to
  // a file elsewhere resolves to that other place and is refused below.
  const fs::path file = fs::canonical(found, ec);
  if (ec) return std::unexpected(ToolError::message(found.string() + ": " + ec.message()));
  const auto outside = [] { return std::unexpected(ToolError::message("the flow's module is outside its source directory")); };
  if (!inside(dir, file)) return outside();

  // Open without following a link in the last place, then make sure the file opened is still the
  // one checked above: a link swapped in between must not lead out of the directory.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(ToolError::message(file.string() + ": " + system_error(errno)));
  // Owns the descriptor from here on, so each of the returns below closes it, as does an
  // exception.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // On Linux this link names the file the descriptor refers to. When it can be read, the
  // containment test is repeated on that name and not on the path used for opening.
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (!ec && !inside(dir, opened)) return outside();
  struct stat st {};
  // Asking the descriptor and not the path makes the type and size belong to the very file that is
  // read below.
  if (::fstat(fd, &st) != 0) return std::unexpected(ToolError::message(file.string() + ": " + system_error(errno)));
  // Opening a directory with O_RDONLY succeeds, so the usual "is a directory" error has to be
  // produced by hand.
  if (S_ISDIR(st.st_mode)) return std::unexpected(ToolError::message(file.string() + ": " + system_error(EISDIR)));
  // A FIFO can get this far, since O_NONBLOCK lets its open return without waiting for a writer.
  // It is turned away here, before the read loop.
  if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError::message(file.string() + ": not a regular file"));

  // Only the part that is answered is read.
  std::string bytes(kMaxSourceBytes, '\0');
  std::size_t got = 0;
  // A single read may return fewer bytes than asked for, so the loop goes on until the buffer is
  // full or read returns 0 at the end of the file. A read interrupted by a signal is simply
  // repeated.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ToolError::message(file.string() + ": " + system_error(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the unused zero bytes of the buffer; otherwise a short file would be answered with a
  // tail of NUL characters.
  bytes.resize(got);
  // "bytes" is the size of the whole file, not of the returned text. A file of exactly
  // kMaxSourceBytes is not truncated, one byte more is. A cut in the middle of a multi-byte
  // character shows up as U+FFFD at the end of "source".
  const auto size = static_cast<std::int64_t>(st.st_size);
  return json::Value::object({
      {"bytes", size},
      {"flow", flow.name},
      {"module", flow.module},
      {"path", utf8_text(file.string())},
      {"project", flow.project},
      {"source", utf8_text(bytes)},
      {"truncated", size > static_cast<std::int64_t>(kMaxSourceBytes)},
  });
}

// ---- Tools ----

ToolResult tool_server_health(const ToolCall& call) {
  // Gathers one snapshot from the supervisor, the store and the scheduler. The parts are read one
  // after another, so they can differ slightly in age, and a failing read of workers or schedules
  // fails the whole call.
  const AppState& st = *call.state;
  const ServeConfig& cfg = st.config;
  json::Array engines;
  for (auto& e : st.supervisor->engines_json()) engines.push_back(std::move(e));
  json::Value procs = processors(st);
  TV_LET(auto workers, workers_summary(st));
  const auto queued = static_cast<std::uint64_t>(st.supervisor->queue_len());
  json::Value resources = st.supervisor->resources_snapshot();
  auto schedules = st.store->list_schedules(std::nullopt);
  if (!schedules) return std::unexpected(from_store(schedules.error()));
  const bool auth = cfg.token.has_value();
  const bool exposed = !is_loopback_ip(st.addr.ip) && !auth;
  auto paused = st.scheduler->global_pause();
  return json::Value::object({
      {"as_of", tolvane_core::now_micros()},
      {"auth", auth},
      {"engines", json::Value(std::move(engines))},
      {"exposed", exposed},
      {"paused", paused ? std::move(*paused) : json::Value()},
      {"processors", std::move(procs)},
      {"queued", queued},
      {"read_only", cfg.mcp_read_only},
      {"resources", std::move(resources)},
      {"schedules", static_cast<std::uint64_t>(schedules->size())},
      {"served_dir", cfg.served_dir ? json::Value(utf8_text(*cfg.served_dir)) : json::Value()},
      {"version", cfg.version},
      {"workers", std::move(workers)},
  });
}

ToolResult tool_list_workers(const ToolCall& call) {
  TV_LET(auto workers, workers_summary(*call.state));
  return json::Value::object({{"workers", std::move(workers)}});
}

ToolResult tool_list_resources(const ToolCall& call) {
  return json::Value::object({{"resources", call.state->supervisor->resources_snapshot()}});
}

ToolResult tool_list_variables(const ToolCall& call) {
  auto rows = call.state->store->list_variables();
  if (!rows) return std::unexpected(from_store(rows.error()));
  json::Array items;
  items.reserve(rows->size());
  // The "secret" flag is part of each item, so a caller can tell why an item has no "value" key.
  for (const auto& v : *rows) {
    json::Value item = json::Value::object({{"created_at", v.created_at},
                                            {"name", v.name},
                                            {"secret", v.secret},
                                            {"tags", to_value(v.tags)},
                                            {"updated_at", v.updated_at}});
    // A secret's item carries no value at all, not even the mask.
    if (!v.secret) item["value"] = v.value;
    items.push_back(std::move(item));
  }
  return json::Value::object({{"variables", json::Value(std::move(items))}});
}

ToolResult tool_list_rules(const ToolCall& call) {
  json::Array items;
  // Without a rules runtime the answer is an empty list, not an error. Rules leave only in their
  // masked form.
  if (auto* rs = rules::rules_of(*call.state))
    for (const auto& r : *rs->all()) items.push_back(rules::masked_rule_json(*r));
  return json::Value::object({{"rules", json::Value(std::move(items))}});
}

ToolResult tool_list_schedules(const ToolCall& call) {
  // Left unset when no flow is named, which asks the store for the schedules of all flows. A name
  // that cannot be resolved is an error and not an empty list.
  std::optional<std::int64_t> flow_id;
  if (auto name = arg_str(call.args, "flow")) {
    TV_LET(auto flow, resolve_flow(call, *name));
    flow_id = flow.id;
  }
  const auto project = arg_str(call.args, "project");
  auto& store = *call.state->store;
  auto rows = store.list_schedules(flow_id);
  if (!rows) return std::unexpected(from_store(rows.error()));
  // One read of the flows serves both the project filter and the names in the answer, instead of a
  // lookup per schedule.
  auto flows = store.list_flows_filtered(std::nullopt, std::nullopt);
  if (!flows) return std::unexpected(from_store(flows.error()));
  // The pointers refer to elements of flows, so that list must stay alive and unchanged until the
  // items are built.
  std::unordered_map<std::int64_t, const Flow*> by_id;
  for (const auto& f : *flows)
    if (!project || f.project == *project) by_id.emplace(f.id, &f);
  // Drops schedules of other projects, and also those whose flow is missing from the second read
  // because it changed between the two. With project "a", flow 1 in "a" and flow 2 in "b", a
  // schedule with flow_id 2 goes. This is also what lets the at() below find its flow.
  std::erase_if(*rows, [&](const auto& r) { return !by_id.contains(r.flow_id); });
  // Runs after the filter, so only the schedules that will be answered are decorated.
  auto decorated = schedules::decorate_all(*call.state, std::move(*rows));

  json::Array items;
  items.reserve(decorated.size());
  for (const auto& r : decorated) {
    const Flow& f = *by_id.at(r.flow_id);
    items.push_back(json::Value::object({
        {"active", r.active},
        {"catchup", to_value(r.catchup)},
        {"catchup_max", r.catchup_max},
        {"flow", f.name},
        {"id", r.id},
        {"loop_state", opt_text(r.loop_state)},
        {"next_fire", opt_int(r.next_fire)},
        {"paused_reason", opt_text(r.paused_reason)},
        {"paused_until", opt_int(r.paused_until)},
        {"project", f.project},
        {"schedule", to_value(r.schedule)},
        {"source", r.source},
    }));
  }
  return json::Value::object({{"schedules", json::Value(std::move(items))}});
}

ToolResult tool_list_backfills(const ToolCall& call) {
  // As for schedules, no name means the backfills of all flows, and an unknown name is an error.
  std::optional<std::int64_t> flow_id;
  if (auto name = arg_str(call.args, "flow")) {
    TV_LET(auto flow, resolve_flow(call, *name));
    flow_id = flow.id;
  }
  auto list = backfill::list_statuses(*call.state, flow_id);
  if (!list) return std::unexpected(from_api(list.error()));
  json::Array items;
  items.reserve(list->size());
  for (const auto& s : *list) items.push_back(backfill::to_value(s));
  return json::Value::object({{"backfills", json::Value(std::move(items))}});
}

ToolResult tool_get_backfill(const ToolCall& call) {
  TV_LET(auto id, arg_i64(call.args, "backfill_id"));
  auto status = backfill::status_of(*call.state, id);
  if (!status) return std::unexpected(from_api(status.error()));
  return json::Value::object({{"backfill", backfill::to_value(*status)}});
}

ToolResult tool_get_flow_source(const ToolCall& call) {
  TV_LET(auto name, arg_required(call.args, "flow", "flow is required"));
  TV_LET(auto flow, resolve_flow(call, name));
  return flow_source(flow);
}

// Looks at dependencies in both directions. The upstreams stand in the flow's own options; the
// triggers are found by scanning the other flows for an "after" that names this one. If B runs
// after A, asking for B gives upstreams ["A"], and asking for A gives triggers ["B"].
ToolResult tool_flow_dependencies(const ToolCall& call) {
  TV_LET(auto name, arg_required(call.args, "flow", "flow is required"));
  TV_LET(auto flow, resolve_flow(call, name));
  const auto options = tolvane_core::FlowOptions::from_map(flow.options);
  json::Array upstreams;
  // Keeps its default value when the flow has no "after" or its "after" has no key.
  json::Value batch_key;
  if (options.after) {
    for (auto& u : options.after->upstreams()) upstreams.emplace_back(std::move(u));
    if (options.after->key) batch_key = *options.after->key;
  }
  auto flows = call.state->store->list_flows_filtered(std::nullopt, std::nullopt);
  if (!flows) return std::unexpected(from_store(flows.error()));
  json::Array triggers;
  for (const auto& f : *flows) {
    // Upstreams are matched by bare name, so the project has to be compared separately: a flow of
    // the same name in another project must not produce a trigger.
    if (f.project != flow.project || f.id == flow.id) continue;
    // A flow whose options do not parse is passed over, so one bad flow does not spoil the answer
    // for the others.
    auto o = tolvane_core::FlowOptions::try_from_map(f.options);
    if (!o || !o->after) continue;
    const auto ups = o->after->upstreams();
    if (std::find(ups.begin(), ups.end(), flow.name) != ups.end()) triggers.emplace_back(f.name);
  }
  return json::Value::object({{"batch_key", std::move(batch_key)},
                              {"flow", flow.name},
                              {"project", flow.project},
                              {"triggers", json::Value(std::move(triggers))},
                              {"upstreams", json::Value(std::move(upstreams))}});
}

}  // namespace tolvane_server::mcp
