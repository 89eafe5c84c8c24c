// The log, event, flow, rule and artifact methods of `Store`. Arguments are converted and checked
// with the interpreter lock held; the store work (one write command each, plus the run read of
// `append_event`) runs without it. Nothing here records an event of its own, publishes or tells
// a running server.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "core/model/model.hpp"
#include "core/model/rule_spec.hpp"
#include "py/errors.hpp"
#include "py/records.hpp"
#include "py/store.hpp"
#include "store/writes.hpp"

namespace tolvane_py {
namespace {

using tolvane_store::Store;
namespace wr = tolvane_store::writer;
namespace json = tolvane_core::json;

// The items of a sequence argument that must not be a `str` (nor bytes), copied into a list;
// null with TypeError naming the argument otherwise.
Ref sequence_arg(Params& p, std::size_t i, const char* expected) {
  // The pointer is only used during this call; what the caller gets is a new list that it owns.
  PyObject* v = p.get(i);
  // str and bytes pass PySequence_Check, so they have to be refused by name; otherwise "ab" would
  // be taken as the two items "a" and "b". Sets and generators fail the last test and are refused
  // as well.
  if (PyUnicode_Check(v) || PyBytes_Check(v) || !PySequence_Check(v)) {
    p.type_error(i, expected);
    return Ref();
  }
  // The copy fixes length and contents, so later changes to the caller's sequence cannot upset the
  // loops over it. If iterating the argument raises, the list is null with that exception set, and
  // callers return on the empty Ref.
  return Ref::steal(PySequence_List(v));
}

// One log line from its 6-tuple (run_id, task_run_id, level, logger, timestamp_micros, message).
bool log_line(Params& outer, Py_ssize_t index, PyObject* item, wr::NewLog& line) {
  // The index appears only in the message, counted from 0, so that a caller can find the bad entry
  // in a long batch.
  if (!PyTuple_Check(item)) {
    raise(PyExc_TypeError, std::string(outer.function()) + "() argument 'logs' item " + std::to_string(index) +
                               " must be tuple, not " + type_name(item));
    return false;
  }
  const Py_ssize_t n = PyTuple_Size(item);
  // Checked before Params sees the tuple, so that a wrong length is reported as a ValueError about
  // the tuple, not as a wrong call of append_logs.
  if (n != 6) {
    raise(PyExc_ValueError, "expected tuple of length 6, but got tuple of length " + std::to_string(n));
    return false;
  }
  // The tuple is treated as if it were the positional arguments of a call without keywords, which
  // reuses the type and range checks of Params. The names follow the tuple order, and the indexes
  // below depend on it.
  Params p(outer.function(), item, nullptr,
           {"run_id", "task_run_id", "level", "logger", "timestamp_micros", "message"}, 6);
  // Stops at the first bad field, leaving the line partly filled; append_logs then returns without
  // using it. Only task_run_id may be None.
  return p.ok() && p.i64(0, line.run_id) && p.opt_i64(1, line.task_run_id) && p.i32(2, line.level) &&
         p.str(3, line.logger) && p.i64(4, line.timestamp) && p.str(5, line.message);
}

// append_logs(logs) -> the number of lines written (all of them, or none on failure).
PyObject* append_logs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("append_logs", args, kwargs, {"logs"}, 1);
    if (!p.ok()) return nullptr;
    Ref seq = sequence_arg(p, 0, "a sequence of tuples");
    if (!seq) return nullptr;
    const Py_ssize_t n = PyList_Size(seq.get());
    // All lines are converted before the store is called, so one bad item anywhere in the batch
    // means that nothing is written. An empty sequence still reaches the store, with an empty
    // vector.
    std::vector<wr::NewLog> lines(static_cast<std::size_t>(n));
    // PyList_GetItem returns a borrowed reference, valid here because seq owns the list for the
    // whole loop.
    for (Py_ssize_t k = 0; k < n; ++k)
      if (!log_line(p, k, PyList_GetItem(seq.get(), k), lines[static_cast<std::size_t>(k)]))
        return nullptr;
    auto written = with_store(self, [&](Store& s) { return tolvane_store::append_logs(s, std::move(lines)); });
    if (!written) return raise_store_error(written.error());
    return to_py_uint(*written).release();
  });
}

// append_event(name, payload="{}", run_id=None, flow_id=None, resource=None,
//              task_run_external_id=None) -> the event's row id.
PyObject* append_event(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("append_event", args, kwargs,
             {"name", "payload", "run_id", "flow_id", "resource", "task_run_external_id"}, 1);
    wr::NewEvent event;
    // Also the default for an omitted argument, so the parse below has valid JSON to read.
    std::string payload = "{}";
    std::optional<std::string> resource_text, task_run_external_id;
    if (!p.ok() || !p.str(0, event.name) || !p.str(1, payload) || !p.opt_i64(2, event.run_id) ||
        !p.opt_i64(3, event.flow_id) || !p.opt_str(4, resource_text) || !p.opt_str(5, task_run_external_id))
      return nullptr;
    // Parsed before with_store, so malformed payload text raises ValueError without any store
    // work.
    auto value = json::read_text<json::Value>(payload);
    if (!value) return raise(PyExc_ValueError, "payload is not JSON: " + value.error().to_string());
    event.payload = std::move(*value);
    if (resource_text) {
      auto resource = json::read_text<tolvane_core::Resource>(*resource_text);
      if (!resource) return raise(PyExc_ValueError, "resource is not JSON: " + resource.error().to_string());
      event.resource = std::move(*resource);
    } else {
      // A placeholder of kind "custom" carrying the event's name. The run lookup below recognises
      // that kind and puts the run in its place; without a readable run the placeholder is what
      // gets stored.
      event.resource = tolvane_core::Resource{"custom", "", event.name};
    }

    auto recorded = with_store(self, [&](Store& s) {
      if (event.run_id) {
        // A run that cannot be read leaves the event as it is.
        auto run = s.get_run(*event.run_id);
        // Two layers again: run is false when the read failed, *run when no such run exists. Both
        // skip the enrichment, and the event is still appended with the caller's run_id.
        if (run && *run) {
          const tolvane_core::Run& r = **run;
          if (event.resource.kind == "custom")
            event.resource = tolvane_core::Resource{"run", r.external_id.to_string(), r.name};
          // The flow's identifier joins project and name: project "etl" and flow "load" give
          // {"flow", "etl/load", "load"}. Each tag of the run then adds one more entry, so a run
          // with two tags contributes three related resources.
          event.related.push_back(tolvane_core::Resource{"flow", r.project + "/" + r.flow_name, r.flow_name});
          for (const std::string& tag : r.tags) event.related.push_back(tolvane_core::Resource{"tag", tag, tag});
          // A flow_id given by the caller wins; the run's flow only fills the gap.
          if (!event.flow_id) event.flow_id = r.flow_id;
        }
      }
      // Outside the run branch on purpose of order: the task run is appended after the flow and
      // tags, and it is added even when there is no run to read.
      if (task_run_external_id)
        event.related.push_back(tolvane_core::Resource{"task_run", *task_run_external_id, ""});
      // The move is the last use of event, so every change to it has to come before this line.
      return tolvane_store::append_event(s, std::move(event));
    });
    if (!recorded) return raise_store_error(recorded.error());
    // The store's answer holds more than the event row; only the row's id goes back to Python.
    return to_py_int(recorded->first.id).release();
  });
}

// upsert_flow(project, name, module, source_dir, description=None, tags="[]",
//             parameter_schema="{}", options="{}", group=None) -> the flow's row id.
PyObject* upsert_flow(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("upsert_flow", args, kwargs,
             {"project", "name", "module", "source_dir", "description", "tags", "parameter_schema", "options",
              "group"},
             4);
    wr::UpsertFlow flow;
    // Set here so that an omitted options argument means an empty object. tags and
    // parameter_schema get no value here, so when omitted they keep whatever wr::UpsertFlow
    // initialises them to.
    flow.options = "{}";
    if (!p.ok() || !p.str(0, flow.project) || !p.str(1, flow.name) || !p.str(2, flow.module) ||
        !p.str(3, flow.source_dir) || !p.opt_str(4, flow.description) || !p.str(5, flow.tags) ||
        !p.str(6, flow.parameter_schema) || !p.str(7, flow.options) || !p.opt_str(8, flow.group))
      return nullptr;
    // tags, parameter_schema and options are passed on as text; unlike the payload in
    // append_event, they are not parsed before the store call.
    auto id = with_store(self, [&](Store& s) { return tolvane_store::upsert_flow_full(s, std::move(flow)); });
    if (!id) return raise_store_error(id.error());
    return to_py_int(*id).release();
  });
}

// upsert_rule(name, spec, source="code", module=None, id=None, enabled=True) -> the row id.
PyObject* upsert_rule(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("upsert_rule", args, kwargs, {"name", "spec", "source", "module", "id", "enabled"}, 2);
    wr::RuleWrite rule;
    // These two assignments must come before the conversions, which overwrite them only when the
    // caller gives the argument. The source matters later: prune_code_rules deletes among rules
    // whose source is "code".
    rule.source = "code";
    rule.enabled = true;
    if (!p.ok() || !p.str(0, rule.name) || !p.str(1, rule.spec) || !p.str(2, rule.source) ||
        !p.opt_str(3, rule.module) || !p.opt_i64(4, rule.id) || !p.boolean(5, rule.enabled))
      return nullptr;
    // The spec is handed over as the caller's text and is not parsed here, so any complaint about
    // it comes back as a store error.
    auto id = with_store(self, [&](Store& s) { return tolvane_store::upsert_rule(s, std::move(rule)); });
    if (!id) return raise_store_error(id.error());
    return to_py_int(*id).release();
  });
}

// Takes no arguments, and hands over the rows as JSON built after the store read has finished.
PyObject* list_rules(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("list_rules", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    auto rules = with_store(self, [](Store& s) { return s.list_rules(); });
    if (!rules) return raise_store_error(rules.error());
    return records_json(*rules).release();
  });
}

// prune_code_rules(keep) -> how many rules of source "code" outside `keep` were deleted.
PyObject* prune_code_rules(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("prune_code_rules", args, kwargs, {"keep"}, 1);
    if (!p.ok()) return nullptr;
    Ref seq = sequence_arg(p, 0, "a sequence of int");
    if (!seq) return nullptr;
    const Py_ssize_t n = PyList_Size(seq.get());
    std::vector<std::int64_t> keep;
    // An empty sequence is accepted and gives an empty keep list, which protects no rule of source
    // "code" from deletion.
    keep.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* item = PyList_GetItem(seq.get(), k);
      // Python's bool is a subclass of int, so True passes this test and counts as id 1. Floats
      // and numeric strings are refused.
      if (!PyLong_Check(item))
        return raise(PyExc_TypeError, "prune_code_rules() argument 'keep' item " + std::to_string(k) +
                                          " must be int, not " + type_name(item));
      int overflow = 0;
      // A number outside the long long range sets overflow to 1 or -1 and raises nothing by
      // itself, so the OverflowError is raised by hand.
      long long id = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow != 0) return raise(PyExc_OverflowError, kOutOfRange);
      // -1 is both a possible id and the error value of the conversion; only a pending exception
      // tells them apart, so a real -1 is kept.
      if (id == -1 && PyErr_Occurred()) return nullptr;
      keep.push_back(static_cast<std::int64_t>(id));
    }
    // Reached only when every item has been converted. Pruning with a partial list would delete
    // rules that the caller asked to keep.
    auto pruned = with_store(self, [&](Store& s) { return tolvane_store::prune_code_rules(s, std::move(keep)); });
    if (!pruned) return raise_store_error(pruned.error());
    return to_py_uint(*pruned).release();
  });
}

// record_firing(rule_id, event_id=None, run_id=None, outcomes="[]") -> the firing's row id.
PyObject* record_firing(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("record_firing", args, kwargs, {"rule_id", "event_id", "run_id", "outcomes"}, 1);
    std::int64_t rule_id = 0;
    // Empty optionals stand for None: a firing may be recorded without an event, without a run, or
    // without both.
    std::optional<std::int64_t> event_id, run_id;
    std::string outcomes = "[]";
    if (!p.ok() || !p.i64(0, rule_id) || !p.opt_i64(1, event_id) || !p.opt_i64(2, run_id) ||
        !p.str(3, outcomes))
      return nullptr;
    auto id = with_store(
        self, [&](Store& s) { return tolvane_store::record_firing(s, rule_id, event_id, run_id, outcomes); });
    if (!id) return raise_store_error(id.error());
    return to_py_int(*id).release();
  });
}

// upsert_artifact(run_id, kind, data, key=None, task_run_id=None) -> the artifact's row id.
PyObject* upsert_artifact(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("upsert_artifact", args, kwargs, {"run_id", "kind", "data", "key", "task_run_id"}, 3);
    // key and task_run_id are optional and stay empty when omitted; run_id, kind and data are
    // required, as the count 3 above says.
    wr::UpsertArtifact a;
    if (!p.ok() || !p.i64(0, a.run_id) || !p.str(1, a.kind) || !p.str(2, a.data) || !p.opt_str(3, a.key) ||
        !p.opt_i64(4, a.task_run_id))
      return nullptr;
    auto id = with_store(self, [&](Store& s) { return tolvane_store::upsert_artifact(s, std::move(a)); });
    if (!id) return raise_store_error(id.error());
    return to_py_int(*id).release();
  });
}

}  // namespace

// Adds this group's entries to the table it is given and leaves existing ones alone. Each entry
// pairs a Python name with a function private to this namespace, so a method that is not listed
// here cannot be reached from Python.
void add_store_write_methods(std::vector<PyMethodDef>& t) {
  t.push_back(store_method("append_logs", &append_logs,
                           "append_logs($self, logs)\n--\n\n"
                           "Append log records given as (run_id, task_run_id, level, logger, timestamp_micros, "
                           "message)."));
  t.push_back(store_method("append_event", &append_event,
                           "append_event($self, name, payload=\"{}\", run_id=None, flow_id=None, resource=None, "
                           "task_run_external_id=None)\n--\n\n"
                           "Record an event. `resource` and `related` are JSON; the run's resource is\n"
                           "filled in when `run_id` is given and `resource` is None."));
  t.push_back(store_method("upsert_flow", &upsert_flow,
                           "upsert_flow($self, project, name, module, source_dir, description=None, tags=..., "
                           "parameter_schema=..., options=..., group=None)\n--\n\n"));
  t.push_back(store_method("upsert_rule", &upsert_rule,
                           "upsert_rule($self, name, spec, source=\"code\", module=None, id=None, "
                           "enabled=True)\n--\n\nInsert or update a rule row; `spec` is the JSON RuleSpec."));
  t.push_back(store_method("list_rules", &list_rules, "list_rules($self)\n--\n\n"));
  t.push_back(store_method("prune_code_rules", &prune_code_rules, "prune_code_rules($self, keep)\n--\n\n"));
  t.push_back(store_method("record_firing", &record_firing,
                           "record_firing($self, rule_id, event_id=None, run_id=None, outcomes=\"[]\")\n--\n\n"));
  t.push_back(store_method("upsert_artifact", &upsert_artifact,
                           "upsert_artifact($self, run_id, kind, data, key=None, task_run_id=None)\n--\n\n"));
}

}  // namespace tolvane_py
