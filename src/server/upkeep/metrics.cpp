/*
 * Produces two views of the server's condition: a metrics page in the Prometheus text format and a
 * short in-memory history of samples for the dashboard. `render` passes one string through a
 * series of writers, which read the index, the supervisor or engine pool, and the store, and
 * append a header followed by sample lines. The history works separately: `sample` takes a point,
 * `Samples` keeps a bounded run of them under its mutex, and `history_json` formats a copy. The
 * page's values are read one after another with no common lock, so families can reflect slightly
 * different moments.
 */
#include "server/upkeep/metrics.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>

#include "core/json/write.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "server/engines/engine_host.hpp"
#include "server/state.hpp"
#include "core/model/rule_spec.hpp"
#include "core/schedule/records.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"

namespace tolvane_server::metrics {

namespace {

using Label = std::pair<std::string_view, std::string_view>;

// Opens a metric family, so it goes before that family's samples. The help text is written
// unescaped and must therefore contain no line break or backslash.
void head(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Writes everything up to the value, for example `tolvane_runs{state="Running"} ` with its
// trailing space; the caller adds the number and the newline. Label values are escaped here, so
// callers pass them raw, but label names are copied as they are.
void labels_of(std::string& out, std::string_view name, Labels labels) {
  out += name;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += escape(v);
    out += '"';
  }
  out += "} ";
}

// Writes a sample without labels. The signed and unsigned overloads keep the full range of both
// types; an `int` argument would be ambiguous between them, so callers pass or cast to one of the
// two exactly.
void bare(std::string& out, std::string_view name, std::int64_t v) {
  out += name;
  out += ' ';
  append_int(out, v);
  out += '\n';
}

void bare(std::string& out, std::string_view name, std::uint64_t v) {
  out += name;
  out += ' ';
  append_uint(out, v);
  out += '\n';
}

// A flow key of the counts view: optional sign, then digits only.
std::optional<std::int64_t> parse_key(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // `from_chars` accepts a leading minus but not a plus, so the plus is dropped: "+12" gives 12
  // and "-3" gives -3. "", "+" and "1a" were turned away above, and a number outside the 64-bit
  // range fails below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The engines of the pool and how many of them hold a run.
std::pair<std::uint64_t, std::uint64_t> engines_busy_total(const AppState& st) {
  std::uint64_t busy = 0, total = 0;
  // The pool is the source when there is one; otherwise the supervisor's JSON list is read. In
  // both branches `busy` grows only together with `total`, so it can never exceed it.
  if (auto pool = pool_of(st)) {
    for (const auto& e : pool->engines_snapshot()) {
      ++total;
      if (e.current_run) ++busy;
    }
    return {busy, total};
  }
  for (const auto& v : st.supervisor->engines_json()) {
    ++total;
    // An entry that is not an object still counts as an engine, just not as a busy one.
    if (!v.is_object()) continue;
    auto it = v.as_object().find("current_run");
    if (it != v.as_object().end() && !it->second.is_null()) ++busy;
  }
  return {busy, total};
}

}  // namespace

void Samples::push(Sample s) {
  std::lock_guard lk(mu_);
  // Dropping the oldest point before adding keeps the history at no more than CAPACITY points, in
  // the order they were pushed.
  if (points_.size() >= CAPACITY) points_.pop_front();
  points_.push_back(s);
}

// Hands out a copy, oldest first, so the caller can format it without holding the lock that `push`
// needs.
std::vector<Sample> Samples::copy() const {
  std::lock_guard lk(mu_);
  return {points_.begin(), points_.end()};
}

Sample sample(const AppState& st) {
  Sample s;
  const auto counts = st.index.counts(std::nullopt);
  // When the counts have no "Running" entry, the field keeps its default.
  if (auto it = counts.runs.find("Running"); it != counts.runs.end()) s.running = it->second;
  s.at = tolvane_core::now_micros();
  s.queued = st.supervisor->queue_len();
  s.engines_busy = engines_busy_total(st).first;
  return s;
}

// The field names and number types here are repeated by hand in `history_components`; change both
// together.
std::string history_json(const std::vector<Sample>& samples) {
  return tolvane_core::json::write_to_string([&](tolvane_core::json::Writer& w) {
    w.begin_object();
    w.field("interval_secs", Samples::INTERVAL_SECS);
    w.key("samples");
    w.begin_array();
    for (const auto& s : samples) {
      w.begin_object();
      w.field("at", s.at);
      w.field("queued", s.queued);
      w.field("running", s.running);
      w.field("engines_busy", s.engines_busy);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  });
}

tolvane_core::openapi::NamedSchemas history_components() {
  using tolvane_core::openapi::required;
  using tolvane_core::openapi::Schema;
  Schema sample = Schema::object();
  sample.describe("One point of the dashboard's history.");
  sample.prop("at", std::move(Schema::int64().describe("Microseconds since the epoch.")), required)
      .prop("queued", Schema::uint64(), required)
      .prop("running", Schema::int64(), required)
      .prop("engines_busy", Schema::uint64(), required);
  Schema history = Schema::object();
  history.prop("interval_secs", Schema::uint64(), required).prop("samples", Schema::array(Schema::ref("Sample")), required);
  return {{"MetricsHistory", history}, {"Sample", sample}};
}

// Escapes the three characters that would end or break a quoted label value, so `a"b` becomes
// `a\"b`. Working byte by byte does not damage UTF-8, because these ASCII bytes never occur inside
// a multi-byte character.
std::string escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void append_int(std::string& out, std::int64_t v) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion cannot
  // run out of room and its error code needs no check. `to_chars` writes no terminator; `r.ptr`
  // marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_float(std::string& out, double v) {
  // NaN and the infinities are spelled out here, so only finite values reach the digit conversion
  // and its buffer size.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Positional shortest round-trip digits: at most 309 integer digits and 1074 fractional ones.
  char buf[1100];
  // Fixed notation never yields an exponent: 0.25 is written as "0.25" and 3.0 as "3".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The overloads of `line` differ only in how the value is printed, and the type of the argument
// selects one.
void line(std::string& out, std::string_view name, Labels labels, std::int64_t value) {
  labels_of(out, name, labels);
  append_int(out, value);
  out += '\n';
}

void line(std::string& out, std::string_view name, Labels labels, std::uint64_t value) {
  labels_of(out, name, labels);
  append_uint(out, value);
  out += '\n';
}

void line(std::string& out, std::string_view name, Labels labels, double value) {
  labels_of(out, name, labels);
  append_float(out, value);
  out += '\n';
}

// Writes one `_bucket` line per bound, then the `+Inf` bucket, `_sum` and `_count`. Bucket counts
// are printed as given, with no adding up here, so they must already be cumulative, with bounds
// ascending and no infinite bound among them.
void histogram(std::string& out, std::string_view name, std::string_view help,
               std::span<const std::pair<double, std::uint64_t>> buckets, std::uint64_t count, double sum) {
  head(out, name, help, "histogram");
  const std::string bucket = std::string(name) + "_bucket";
  std::string le;
  for (const auto& [bound, n] : buckets) {
    le.clear();
    // Whole bounds are printed as integers. The 9.2e18 limit lies just under the largest signed
    // 64-bit value, about 9.22e18, so the cast stays in range; larger or fractional bounds go to
    // `append_float`.
    if (std::isfinite(bound) && bound == std::trunc(bound) && std::fabs(bound) < 9.2e18)
      append_int(le, static_cast<std::int64_t>(bound));
    else
      append_float(le, bound);
    // The label only views `le`, so its line must be written before the next turn clears that
    // string.
    const std::array<Label, 1> l{{{"le", le}}};
    line(out, bucket, l, n);
  }
  const std::array<Label, 1> inf{{{"le", "+Inf"}}};
  // The last bucket takes `count` itself, which makes it equal to the `_count` line, as the format
  // demands.
  line(out, bucket, inf, count);
  out += name;
  out += "_sum ";
  append_float(out, sum);
  out += '\n';
  out += name;
  out += "_count ";
  append_uint(out, count);
  out += '\n';
}

namespace {

// Build information and uptime.
void write_server(std::string& out, const AppState& st) {
  head(out, "tolvane_info", "Build information.", "gauge");
  const std::array<Label, 1> l{{{"version", st.config.version}}};
  // The value is a constant 1; the information is in the version label. The braces pick the signed
  // overload.
  line(out, "tolvane_info", l, std::int64_t{1});

  head(out, "tolvane_uptime_seconds", "Seconds since the server started.", "gauge");
  // Integer division drops the fraction: 2,900,000 microseconds of uptime are written as 2.
  bare(out, "tolvane_uptime_seconds", tolvane_core::sat_sub(tolvane_core::now_micros(), st.started_at) / 1'000'000);
}

// The run, flow, task-run and active families from one counts view of the index, then the queue.
// A failed read of the flow labels leaves the flow family without samples.
void write_run_families(std::string& out, const AppState& st) {
  const auto counts = st.index.counts(std::nullopt);
  // Holds pointers into `flow_labels`, which must therefore stay alive and unchanged until the
  // flow family has been written.
  std::unordered_map<std::int64_t, const tolvane_store::read::FlowLabel*> labels;
  auto flow_labels = st.store->flow_labels();
  if (flow_labels)
    for (const auto& l : *flow_labels) labels.emplace(l.id, &l);

  head(out, "tolvane_runs", "Runs by state type.", "gauge");
  std::map<std::string, std::int64_t> runs;
  // Starting each known state at 0 keeps its series on the page even when no run is in that state.
  // The counts then overwrite these zeros and can add names that are not in the list.
  for (auto t : tolvane_core::ALL_STATE_TYPES) runs[std::string(tolvane_core::as_str(t))] = 0;
  for (const auto& [name, n] : counts.runs) runs[name] = n;
  for (const auto& [name, n] : runs) {
    const std::array<Label, 1> l{{{"state", name}}};
    line(out, "tolvane_runs", l, n);
  }

  head(out, "tolvane_flow_runs", "Runs by flow and state type.", "gauge");
  for (const auto& [key, states] : counts.flows) {  // keys in byte order: "10" before "9"
    auto id = parse_key(key);
    // Flows with an unreadable key or no label in the store are left out, since their project and
    // name cannot be filled in.
    if (!id || labels.empty()) continue;
    auto it = labels.find(*id);
    if (it == labels.end()) continue;
    for (const auto& [state, n] : states) {
      const std::array<Label, 3> l{{{"project", it->second->project}, {"flow", it->second->name}, {"state", state}}};
      line(out, "tolvane_flow_runs", l, n);
    }
  }

  head(out, "tolvane_task_runs", "Task runs by state type.", "gauge");
  // Unlike the runs above, these are not seeded with zeros, so a state appears only once the
  // counts have an entry for it.
  for (const auto& [state, n] : counts.task_runs) {
    const std::array<Label, 1> l{{{"state", state}}};
    line(out, "tolvane_task_runs", l, n);
  }

  head(out, "tolvane_active_runs", "Non-terminal runs held in memory.", "gauge");
  bare(out, "tolvane_active_runs", counts.active);

  head(out, "tolvane_queue_depth", "Runs waiting for an engine.", "gauge");
  bare(out, "tolvane_queue_depth", static_cast<std::uint64_t>(st.supervisor->queue_len()));
}

// The engine processes, the pool's size and its resources.
void write_engine_families(std::string& out, const AppState& st) {
  head(out, "tolvane_engines", "Engine processes by status.", "gauge");
  // Busy and idle come from a single read, so the two samples add up to the number of engines
  // seen; 2 busy of 5 gives 3 idle. The subtraction cannot wrap, because `busy` never exceeds
  // `total`.
  auto [busy, total] = engines_busy_total(st);
  const std::array<Label, 1> b{{{"status", "busy"}}};
  line(out, "tolvane_engines", b, busy);
  const std::array<Label, 1> i{{{"status", "idle"}}};
  line(out, "tolvane_engines", i, total - busy);

  const auto pool = pool_of(st);
  head(out, "tolvane_engines_max", "Size of the engine pool.", "gauge");
  // Without a pool, the configured limit is reported instead.
  bare(out, "tolvane_engines_max",
       static_cast<std::uint64_t>(pool ? pool->max_engines() : st.config.max_engines));

  head(out, "tolvane_resource_total", "Resource totals from [resources].", "gauge");
  head(out, "tolvane_resource_used", "Resource units in use by running runs.", "gauge");
  if (pool) {
    for (const auto& r : pool->resource_rows()) {
      const std::array<Label, 1> l{{{"resource", r.name}}};
      line(out, "tolvane_resource_total", l, r.total);
      line(out, "tolvane_resource_used", l, r.used);
    }
  }
}

// The rules' fire counts, the schedules, the database files and the writer.
void write_store_families(std::string& out, tolvane_store::Store& store) {
  // The stored rules in rule order, with the fire counts their firings keep up to date.
  head(out, "tolvane_rule_firings_total", "Times each rule has fired.", "counter");
  // If the rules cannot be read, the family keeps its header but has no samples, and the rest of
  // the page is still written.
  if (auto rules = store.list_rules()) {
    for (const auto& r : *rules) {
      const std::array<Label, 1> l{{{"rule", r.name}}};
      line(out, "tolvane_rule_firings_total", l, r.fire_count);
    }
  }

  head(out, "tolvane_schedules", "Schedules across every flow.", "gauge");
  auto schedules = store.list_schedules(std::nullopt);
  // A failed read is written as 0, so this sample is present either way.
  bare(out, "tolvane_schedules", static_cast<std::uint64_t>(schedules ? schedules->size() : 0));

  const auto sizes = store.file_sizes();
  head(out, "tolvane_database_bytes", "Size of db.sqlite.", "gauge");
  bare(out, "tolvane_database_bytes", sizes.database);
  head(out, "tolvane_wal_bytes", "Size of the write-ahead log.", "gauge");
  bare(out, "tolvane_wal_bytes", sizes.wal);

  head(out, "tolvane_store_commits_total", "Writer transactions committed.", "counter");
  bare(out, "tolvane_store_commits_total", static_cast<std::uint64_t>(store.commits()));
  head(out, "tolvane_store_write_queue", "Writes waiting for the writer thread.", "gauge");
  bare(out, "tolvane_store_write_queue", static_cast<std::uint64_t>(store.write_queue()));
}

// A histogram kept with fixed bounds (the index's, the writer's commit latency), in seconds.
template <class H>
void snapshot_histogram(std::string& out, std::string_view name, std::string_view help, const H& h) {
  const auto snap = h.snapshot();
  std::array<std::pair<double, std::uint64_t>, H::BOUNDS.size()> b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = {H::BOUNDS[i], snap.buckets[i]};
  // The sum is kept in microseconds and converted here, so 2,500,000 becomes 2.5. The bounds are
  // passed on unscaled and must already be in seconds.
  histogram(out, name, help, b, snap.count, static_cast<double>(snap.sum_micros) / 1e6);
}

// The start delays and resource waits that the index keeps, and the writer's commit latency.
void write_histograms(std::string& out, const AppState& st) {
  snapshot_histogram(out, "tolvane_schedule_start_delay_seconds", "Seconds from a run's scheduled time to its start.",
                     st.index.schedule_start_delay);
  snapshot_histogram(out, "tolvane_resource_wait_seconds", "Seconds runs spent waiting for a resource.",
                     st.index.resource_wait);
  snapshot_histogram(out, "tolvane_store_commit_seconds", "Writer commit latency.", st.store->commit_latency());
}

}  // namespace

// Each writer only appends, so the order of these calls is the order of the families on the page.
// The reserved 4096 bytes are a starting size, not a limit.
std::string render(const AppState& st) {
  std::string out;
  out.reserve(4096);
  write_server(out, st);
  write_run_families(out, st);
  write_engine_families(out, st);
  write_store_families(out, *st.store);
  write_histograms(out, st);
  return out;
}

}  // namespace tolvane_server::metrics
