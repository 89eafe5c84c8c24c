/*
 * Builds the difference between two loaded runs and describes its JSON shape. The comparison pairs
 * up parameters, attributes, tasks and artifacts by an identity (key, dynamic key, or kind and
 * position), giving one entry per left item followed by the items found only on the right. The
 * first divergence and the summary are read off those finished lists, so they have to be computed
 * after them. Lookups borrow pointers and string views from the two bundles and from local id
 * lists, while the result holds its own values. The second half builds the OpenAPI schemas, whose
 * field names have to follow the write_json templates in the header by hand.
 */
#include "server/runs/compare.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/json/write.hpp"
#include "core/model/schemas.hpp"

namespace tolvane_server::compare {

using tolvane_core::ArtifactRow;
using tolvane_core::StateType;
using tolvane_core::TaskRun;

namespace {

bool failed_or_crashed(StateType t) { return t == StateType::Failed || t == StateType::Crashed; }

TaskSide side_of(const TaskRun& t) { return TaskSide{t.id, t.state, t.total_run_time}; }

// right - left without overflow; none when either is absent or the difference does not fit.
std::optional<int64_t> minus(std::optional<int64_t> right, std::optional<int64_t> left) {
  if (!right || !left) return std::nullopt;
  int64_t out;
  if (__builtin_sub_overflow(*right, *left, &out)) return std::nullopt;
  return out;
}

// A task whose duration moved by more than a second and by more than a tenth of the baseline.
bool duration_moved(const TaskDiff& d) {
  // Without a duration on both sides there is nothing to measure, so a task on one side only never
  // counts as moved.
  if (!d.left || !d.right || !d.left->duration || !d.right->duration) return false;
  // Subtracting as doubles avoids the integer overflow that two extreme values could cause.
  const double diff = std::abs(static_cast<double>(*d.right->duration) - static_cast<double>(*d.left->duration));
  // Keeps the relative threshold positive for a zero or negative baseline. Durations are in
  // microseconds: 5,000,000 to 6,500,000 moves by 1,500,000, above both 1,000,000 and 500,000, so
  // it counts; 20,000,000 to 21,500,000 does not, since a tenth of the baseline is 2,000,000.
  const double base = *d.left->duration < 1 ? 1.0 : static_cast<double>(*d.left->duration);
  return diff > 1'000'000.0 && diff > 0.1 * base;
}

}  // namespace

std::vector<ValueDiff> value_diffs(const json::Object& left, const json::Object& right) {
  // Both maps iterate in byte order: a merge walk lists every key once, in order.
  std::vector<ValueDiff> out;
  // With left keys a, c and right keys a, b the walk yields a from both, b from the right, then c
  // from the left. The end checks come before each key comparison, so an exhausted iterator is
  // never dereferenced.
  auto l = left.begin();
  auto r = right.begin();
  while (l != left.end() || r != right.end()) {
    ValueDiff d;
    if (r == right.end() || (l != left.end() && l->first < r->first)) {
      d.key = l->first;
      d.left = l->second;
      ++l;
    } else if (l == left.end() || r->first < l->first) {
      d.key = r->first;
      d.right = r->second;
      ++r;
    } else {
      d.key = l->first;
      d.left = l->second;
      d.right = r->second;
      ++l, ++r;
    }
    // The side that lacks the key is still null here, so a key holding null on one side and
    // missing on the other counts as unchanged.
    d.changed = !(d.left == d.right);
    out.push_back(std::move(d));
  }
  return out;
}

// The pointers refer to elements of the argument, which must outlive the result and must not be
// resized meanwhile.
std::vector<const TaskRun*> latest_pass(const std::vector<TaskRun>& task_runs) {
  std::vector<const TaskRun*> out;
  if (task_runs.empty()) return out;
  // Starts from a real element, which the empty check above guarantees. Passes 1, 2, 2 give 2, and
  // the run of pass 1 is left out.
  int64_t pass = task_runs.front().pass;
  for (const auto& t : task_runs) pass = std::max(pass, t.pass);
  for (const auto& t : task_runs)
    if (t.pass == pass) out.push_back(&t);
  std::stable_sort(out.begin(), out.end(), [](const TaskRun* a, const TaskRun* b) {
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    return a->id < b->id;
  });
  return out;
}

std::vector<std::pair<std::string, const ArtifactRow*>> artifact_ids(const std::vector<ArtifactRow>& artifacts) {
  std::vector<std::pair<std::string, const ArtifactRow*>> out;
  out.reserve(artifacts.size());
  std::unordered_map<std::string_view, uint64_t> keyless;
  for (const auto& a : artifacts) {
    if (a.key) {
      out.emplace_back("key:" + *a.key, &a);
    } else {
      // Numbering starts at 0 and is separate for each kind: keyless kinds x, y, x become x#0,
      // y#0, x#1. Keyed artifacts do not advance it, so adding one leaves the other identities as
      // they were.
      uint64_t n = keyless[a.kind]++;
      out.emplace_back(a.kind + "#" + std::to_string(n), &a);
    }
  }
  return out;
}

RunComparison compare(const RunBundle& left, const RunBundle& right) {
  RunComparison c;
  c.parameters = value_diffs(left.run.parameters, right.run.parameters);
  c.attributes = value_diffs(left.run.attributes, right.run.attributes);
  c.duration.left = left.run.total_run_time;
  c.duration.right = right.run.total_run_time;
  c.duration.delta = minus(c.duration.right, c.duration.left);

  // Tasks: the left latest pass in its order, then the tasks that ran only on the right.
  const auto left_tasks = latest_pass(left.task_runs);
  const auto right_tasks = latest_pass(right.task_runs);
  // The views borrow the dynamic keys stored in the right bundle, which stays untouched during the
  // call.
  std::unordered_map<std::string_view, const TaskRun*> by_key;
  for (const TaskRun* t : right_tasks) by_key[t->dynamic_key] = t;  // a later one wins
  std::unordered_set<std::string_view> seen;
  for (const TaskRun* t : left_tasks) {
    // Recorded whether or not a match follows, so the second loop adds only keys the left never
    // had. A key repeated on the left gives one entry per repeat, each paired with the same right
    // task.
    seen.insert(t->dynamic_key);
    TaskDiff d;
    d.key = t->dynamic_key;
    d.name = t->name;
    d.left = side_of(*t);
    if (auto it = by_key.find(t->dynamic_key); it != by_key.end()) {
      const TaskRun* r = it->second;
      d.right = side_of(*r);
      // Only the state type decides; two states of one type with different messages are equal
      // here.
      d.state_changed = r->state.type != t->state.type;
      d.delta = minus(r->total_run_time, t->total_run_time);
    } else {
      // Missing on the right counts as a state change; the right side and the delta stay empty.
      d.state_changed = true;
    }
    c.tasks.push_back(std::move(d));
  }
  for (const TaskRun* r : right_tasks) {
    if (seen.contains(r->dynamic_key)) continue;
    TaskDiff d;
    d.key = r->dynamic_key;
    d.name = r->name;
    d.right = side_of(*r);
    d.state_changed = true;
    c.tasks.push_back(std::move(d));
  }
  for (const auto& d : c.tasks)
    if (d.state_changed) {
      // Tasks found only on the right sit at the end of the list, so one of them is reported only
      // when no left task diverged, even if it was created earlier.
      c.first_divergence = d.key;
      break;
    }

  // New errors: distinct messages of the right that the left never logged, then the right's own
  // failure message unless the left failed with the same text.
  std::unordered_set<std::string_view> left_messages;
  for (const auto& l : left.errors) left_messages.insert(l.message);
  // A linear search is enough, because the list it scans never grows beyond kMaxNewErrors.
  auto listed = [&](const std::string& m) {
    return std::find(c.new_errors.begin(), c.new_errors.end(), m) != c.new_errors.end();
  };
  for (const auto& l : right.errors) {
    if (c.new_errors.size() >= kMaxNewErrors) break;
    if (left_messages.contains(l.message) || listed(l.message)) continue;
    c.new_errors.push_back(l.message);
  }
  const auto& rs = right.run.state;
  // The failure message comes after the log lines and takes a slot only if they left one free.
  if (failed_or_crashed(rs.type) && rs.message && c.new_errors.size() < kMaxNewErrors) {
    const auto& ls = left.run.state;
    // Failed and crashed are treated alike, so the same text under either state is not new. Only
    // the left's state message is checked here: a text the left merely logged can still be listed
    // as the right's failure.
    const bool same_as_left = failed_or_crashed(ls.type) && ls.message && *ls.message == *rs.message;
    if (!same_as_left && !listed(*rs.message)) c.new_errors.push_back(*rs.message);
  }

  // Artifacts: matched by identity; of two right artifacts with one identity the later wins.
  const auto left_ids = artifact_ids(left.artifacts);
  const auto right_ids = artifact_ids(right.artifacts);
  // These views point into the strings of right_ids, so that vector must stay unchanged while the
  // map is in use.
  std::unordered_map<std::string_view, const ArtifactRow*> right_by_id;
  for (const auto& [id, a] : right_ids) right_by_id[id] = a;
  std::unordered_set<std::string_view> seen_ids;
  for (const auto& [id, a] : left_ids) {
    seen_ids.insert(id);
    ArtifactDiff d;
    d.key = a->key;
    d.kind = a->kind;
    d.left = a->id;
    if (auto it = right_by_id.find(id); it != right_by_id.end()) {
      d.right = it->second->id;
      // Keyed artifacts match on the key alone, so their kinds may differ; the left kind is
      // reported and only the data decides whether the entry changed.
      d.changed = !(it->second->data == a->data);
    } else {
      d.changed = true;
    }
    c.artifacts.push_back(std::move(d));
  }
  for (const auto& [id, a] : right_ids) {
    if (seen_ids.contains(id)) continue;
    c.artifacts.push_back(ArtifactDiff{a->key, a->kind, std::nullopt, a->id, true});
  }

  auto& s = c.summary;
  // Each flag adds 0 or 1, so flags true, false, true give 2.
  for (const auto& d : c.parameters) s.parameters_changed += d.changed;
  for (const auto& d : c.attributes) s.attributes_changed += d.changed;
  for (const auto& d : c.tasks) {
    s.tasks_state_changed += d.state_changed;
    s.tasks_duration_changed += duration_moved(d);
  }
  // Counts the listed messages, so it stops at kMaxNewErrors even when the right has more.
  s.new_errors = c.new_errors.size();
  for (const auto& d : c.artifacts) s.artifacts_changed += d.changed;

  c.left = left.run;
  c.right = right.run;
  c.same_flow = left.run.flow_id == right.run.flow_id;
  return c;
}

// Both this and to_value go through the same write_json templates, so a field added there reaches
// both forms.
std::string to_json(const RunComparison& c) {
  return json::write_to_string([&](json::Writer& w) { write_json(w, c); });
}

json::Value to_value(const RunComparison& c) {
  return json::build_value([&](json::ValueBuilder& b) { write_json(b, c); });
}

namespace {

namespace openapi = tolvane_core::openapi;
using openapi::required;
using openapi::Schema;

// In the schemas below, the fields that may be null are the ones not marked required.
Schema opt_int() { return Schema::nullable(Schema::int64()); }

// Adds at the end without merging by name, so a name present in both lists appears twice.
void append(openapi::NamedSchemas& out, openapi::NamedSchemas more) {
  for (auto& p : more) out.push_back(std::move(p));
}

// Parameters and attributes can hold any JSON value, so both sides are left untyped.
Schema value_diff_schema() {
  Schema s = Schema::object();
  s.prop("key", Schema::string(), required)
      .prop("left", Schema::any(), required)
      .prop("right", Schema::any(), required)
      .prop("changed", Schema::boolean(), required);
  return s;
}

Schema duration_diff_schema() {
  Schema s = Schema::object();
  s.prop("left", opt_int())
      .prop("right", opt_int())
      .prop("delta", std::move(opt_int().describe("right \u2212 left, microseconds, when both are known.")));
  return s;
}

Schema task_side_schema() {
  Schema s = Schema::object();
  s.prop("id", Schema::int64(), required).prop("state", Schema::ref("State"), required).prop("duration", opt_int());
  return s;
}

Schema artifact_diff_schema() {
  Schema s = Schema::object();
  s.prop("key", Schema::nullable(Schema::string()))
      .prop("kind", Schema::string(), required)
      .prop("left", opt_int())
      .prop("right", opt_int())
      .prop("changed", std::move(Schema::boolean().describe("Present on one side only, or `data` differs.")), required);
  return s;
}

Schema summary_schema() {
  Schema s = Schema::object();
  for (const char* k : {"parameters_changed", "attributes_changed", "tasks_state_changed"})
    s.prop(k, Schema::uint64(), required);
  // The wording repeats the thresholds in duration_moved; change the two together.
  s.prop("tasks_duration_changed",
         std::move(Schema::uint64().describe(
             "Tasks whose duration moved by more than 10 percent and more than a second.")),
         required);
  s.prop("new_errors", Schema::uint64(), required).prop("artifacts_changed", Schema::uint64(), required);
  return s;
}

}  // namespace

// Outside the unnamed namespace because the header offers it for use without the whole comparison.
openapi::Schema task_diff_schema() {
  Schema s = Schema::object();
  s.prop("key", std::move(Schema::string().describe("The dynamic key, `step-0`, matched across the two runs.")),
         required)
      .prop("name", Schema::string(), required)
      .prop("left", Schema::nullable(Schema::ref("TaskSide")))
      .prop("right", Schema::nullable(Schema::ref("TaskSide")))
      .prop("state_changed", Schema::boolean(), required)
      .prop("delta", std::move(opt_int().describe("right \u2212 left duration, microseconds, when both ran.")));
  return s;
}

// Leaves out TaskDiff itself, so a caller has to register that schema under its own name.
openapi::NamedSchemas task_diff_components() {
  openapi::NamedSchemas out{{"TaskSide", task_side_schema()}, {"State", tolvane_core::state_schema()}};
  append(out, tolvane_core::state_components());
  return out;
}

openapi::Schema run_comparison_schema() {
  Schema s = Schema::object();
  s.prop("left", Schema::ref("Run"), required)
      .prop("right", Schema::ref("Run"), required)
      .prop("same_flow", Schema::boolean(), required)
      .prop("parameters", Schema::array(Schema::ref("ValueDiff")), required)
      .prop("attributes", Schema::array(Schema::ref("ValueDiff")), required)
      .prop("duration", Schema::ref("DurationDiff"), required)
      .prop("tasks", Schema::array(Schema::ref("TaskDiff")), required)
      .prop("first_divergence",
            std::move(Schema::nullable(Schema::string())
                          .describe("The first task, in the left run's order, whose state differs or that exists "
                                    "on one side only.")))
      .prop("new_errors",
            std::move(Schema::array(Schema::string())
                          .describe("Error-level log lines and the failure message present only on the right.")),
            required)
      .prop("artifacts", Schema::array(Schema::ref("ArtifactDiff")), required)
      .prop("summary", Schema::ref("CompareSummary"), required);
  return s;
}

// Each name here has to equal the one used in a Schema::ref, or that reference points at nothing.
// Run and TaskDiff bring further components of their own, which are appended right after them.
openapi::NamedSchemas run_comparison_components() {
  openapi::NamedSchemas out{{"Run", tolvane_core::run_schema()}};
  append(out, tolvane_core::run_components());
  out.emplace_back("ValueDiff", value_diff_schema());
  out.emplace_back("DurationDiff", duration_diff_schema());
  out.emplace_back("TaskDiff", task_diff_schema());
  append(out, task_diff_components());
  out.emplace_back("ArtifactDiff", artifact_diff_schema());
  out.emplace_back("CompareSummary", summary_schema());
  return out;
}

}  // namespace tolvane_server::compare
