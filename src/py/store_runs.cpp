// The run-write methods of `Store`: creating runs (also under a unique key), deleting them,
// proposing run and task-run states, creating task runs, merging run attributes and setting a
// flow's error. Each ends in one write command, committed before the method returns; none
// records an event or tells a running server.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/id.hpp"
#include "core/json/read.hpp"
#include "core/model/flow_options.hpp"
#include "core/model/unique_spec.hpp"
#include "core/time.hpp"
#include "core/unique.hpp"
#include "py/errors.hpp"
#include "py/records.hpp"
#include "py/store.hpp"
#include "store/writes.hpp"

namespace tolvane_py {
namespace {

using tolvane_store::Store;
namespace wr = tolvane_store::writer;
namespace json = tolvane_core::json;

// The integer is the row id that the other methods take; the external id goes out in its text
// form.
Ref created_pair(std::int64_t id, const tolvane_core::Id& external) {
  return make_tuple({to_py_int(id), to_py_str(external.to_string())});
}

// create_run(flow_id, name, parameters="{}", tags="[]")
PyObject* create_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Parameters and tags that are omitted keep the values `wr::CreateRun` starts with. Both go to
  // the store as text and are not parsed here.
  return guarded([&]() -> PyObject* {
    Params p("create_run", args, kwargs, {"flow_id", "name", "parameters", "tags"}, 2);
    wr::CreateRun run;
    if (!p.ok() || !p.i64(0, run.flow_id) || !p.str(1, run.name) || !p.str(2, run.parameters) ||
        !p.str(3, run.tags))
      return nullptr;
    run.created_by = "script";
    // The run is moved into the write, so nothing may read it after this call. with_store runs the
    // lambda once.
    auto made = with_store(self, [&](Store& s) { return tolvane_store::create_run_full(s, std::move(run)); });
    if (!made) return raise_store_error(made.error());
    return created_pair(made->first, made->second).release();
  });
}

// create_run_unique(flow_id, name, parameters, tags, unique)
PyObject* create_run_unique(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // All five are required, unlike in create_run, so a caller has to pass parameters and tags
    // even when it has none to give.
    Params p("create_run_unique", args, kwargs, {"flow_id", "name", "parameters", "tags", "unique"}, 5);
    wr::CreateRun run;
    std::string unique_text;
    if (!p.ok() || !p.i64(0, run.flow_id) || !p.str(1, run.name) || !p.str(2, run.parameters) ||
        !p.str(3, run.tags) || !p.str(4, unique_text))
      return nullptr;
    auto spec = json::read_text<tolvane_core::UniqueSpec>(unique_text);
    if (!spec) return raise(PyExc_ValueError, "bad unique spec: " + spec.error().to_string());
    // Parameters that are not a JSON object render the key from no parameters; the run keeps
    // the text as given.
    json::Object params;
    if (auto read = json::read_text<json::Object>(run.parameters)) params = std::move(*read);
    std::string key = tolvane_core::render_key(spec->key, params);
    run.created_by = "script";
    // The key is built from the flow id, the rendered key, the period and the present time, and
    // has to be ready before the run is moved into the write below. The clock is read here, so the
    // key reflects the moment of the call and not that of the commit.
    run.unique = wr::UniqueCheck{tolvane_core::unique_key(run.flow_id, key, spec->period, tolvane_core::now_micros()),
                                 spec->counting_states(), std::nullopt};
    auto made = with_store(self, [&](Store& s) { return tolvane_store::create_run_full(s, std::move(run)); });
    if (!made) {
      // A held key is an answer and not an exception, so it is looked for before the general error
      // path. If run 42 holds the key, the result starts with 42 and ends with True; a new run 43
      // gives 43, its external id and False. Callers have to read the flag before they use the
      // second element.
      if (const auto* held = made.error().get<tolvane_store::error::UniqueConflict>())
        return make_tuple({to_py_int(held->existing), to_py_str(""), to_py_bool(true)}).release();
      return raise_store_error(made.error());
    }
    return make_tuple({to_py_int(made->first), to_py_str(made->second.to_string()), to_py_bool(false)}).release();
  });
}

PyObject* delete_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("delete_run", args, kwargs, {"run_id"}, 1);
    std::int64_t id = 0;
    if (!p.ok() || !p.i64(0, id)) return nullptr;
    auto deleted = with_store(self, [&](Store& s) { return tolvane_store::delete_run(s, id); });
    if (!deleted) return raise_store_error(deleted.error());
    // Either answer of a completed delete is returned, True or False; just a store error raises.
    return to_py_bool(*deleted).release();
  });
}

// transition / transition_task_run: (row id, state_type, name=None, message=None, details=None,
// force=False) -> the recorded state as JSON.
template <class Write>
PyObject* propose_state(const char* fn, const char* id_name, PyObject* self, PyObject* args, PyObject* kwargs,
                        Write write) {
  // Both transition methods share these steps. They differ in the keyword name of the id and in
  // the store function they pass as `write`.
  return guarded([&]() -> PyObject* {
    Params p(fn, args, kwargs, {id_name, "state_type", "name", "message", "details", "force"}, 2);
    std::int64_t id = 0;
    std::string type;
    std::optional<std::string> name, message, details;
    bool force = false;
    if (!p.ok() || !p.i64(0, id) || !p.str(1, type) || !p.opt_str(2, name) || !p.opt_str(3, message) ||
        !p.opt_str(4, details) || !p.boolean(5, force))
      return nullptr;
    // Built before with_store because a failure sets a Python exception, which needs the
    // interpreter lock. That exception is already set when nothing comes back, so the null return
    // adds no other. The timestamp is taken here too, ahead of any wait in the store.
    std::optional<tolvane_core::State> state = parse_state(type, std::move(name), std::move(message), details);
    if (!state) return nullptr;
    auto recorded = with_store(self, [&](Store& s) { return write(s, id, std::move(*state), force); });
    if (!recorded) return raise_store_error(recorded.error());
    // This writes the state the store handed back, not the proposal, so callers should read the
    // outcome from it.
    return record_json(*recorded).release();
  });
}

PyObject* transition(PyObject* self, PyObject* args, PyObject* kwargs) {
  return propose_state("transition", "run_id", self, args, kwargs,
                       [](Store& s, std::int64_t id, tolvane_core::State st, bool force) {
                         return tolvane_store::transition_run(s, id, std::move(st), force);
                       });
}

PyObject* transition_task_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return propose_state("transition_task_run", "task_run_id", self, args, kwargs,
                       [](Store& s, std::int64_t id, tolvane_core::State st, bool force) {
                         return tolvane_store::transition_task_run(s, id, std::move(st), force);
                       });
}

// create_task_run(run_id, name, task_key, dynamic_key, parents=None, pass_=0)
PyObject* create_task_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The keyword is `pass_` because `pass` is a reserved word in Python; its value goes to the
    // field `pass`.
    Params p("create_task_run", args, kwargs, {"run_id", "name", "task_key", "dynamic_key", "parents", "pass_"},
             4);
    wr::CreateTaskRun t;
    // Parents that are omitted or None add nothing, and neither does an empty list. Unreadable
    // entries are dropped without an error: of three texts with a bad second one, the first and
    // third are kept, so the caller cannot count on the lengths matching.
    std::optional<std::vector<std::string>> parents;
    if (!p.ok() || !p.i64(0, t.run_id) || !p.str(1, t.name) || !p.str(2, t.task_key) ||
        !p.str(3, t.dynamic_key) || !p.opt_str_list(4, parents) || !p.i64(5, t.pass))
      return nullptr;
    // Parents that are not UUIDs are left out; the others keep their order.
    if (parents)
      for (const std::string& text : *parents)
        if (auto id = tolvane_core::parse_id(text)) t.parents.push_back(*id);
    auto made = with_store(self, [&](Store& s) { return tolvane_store::create_task_run(s, std::move(t)); });
    if (!made) return raise_store_error(made.error());
    return created_pair(made->first, made->second).release();
  });
}

// set_run_attributes(run_id, patch): an RFC 7396 merge of a JSON object into the attributes.
PyObject* set_run_attributes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("set_run_attributes", args, kwargs, {"run_id", "patch"}, 2);
    std::int64_t id = 0;
    std::string patch;
    if (!p.ok() || !p.i64(0, id) || !p.str(1, patch)) return nullptr;
    // The patch is parsed just to check it; the original text is what goes to the store. The check
    // matters because under RFC 7396 a patch that is not an object replaces the whole target. By
    // the same rules, `{"b":null,"c":3}` merged into `{"a":1,"b":2}` gives `{"a":1,"c":3}`.
    if (auto check = json::read_text<json::Object>(patch); !check)
      return raise(PyExc_ValueError, "attributes must be a JSON object: " + check.error().to_string());
    auto merged = with_store(self, [&](Store& s) { return tolvane_store::merge_run_attributes(s, id, patch); });
    if (!merged) return raise_store_error(merged.error());
    return to_py_bool(*merged).release();
  });
}

// set_flow_error(flow_id, error): `error` must be given; None clears it.
PyObject* set_flow_error(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Both arguments are required although None is allowed, so forgetting `error` fails instead of
    // clearing the stored one.
    Params p("set_flow_error", args, kwargs, {"flow_id", "error"}, 2);
    std::int64_t id = 0;
    std::optional<std::string> error;
    if (!p.ok() || !p.i64(0, id) || !p.opt_str(1, error)) return nullptr;
    auto done = with_store(self, [&](Store& s) {
      // An absent view stands for None and is distinct from an empty string. A present one points
      // into `error`, which lives until with_store has returned.
      std::optional<std::string_view> text;
      if (error) text = *error;
      return tolvane_store::set_flow_error(s, id, text);
    });
    if (!done) return raise_store_error(done.error());
    return py_none().release();
  });
}

}  // namespace

// These entries land between the read methods and the write methods in the table. The argument
// names in the signature texts are repeated by hand from the Params lists above. Python shows the
// text but does not check calls against it, so a changed argument has to be edited in both places.
void add_store_run_methods(std::vector<PyMethodDef>& t) {
  t.push_back(store_method("create_run", &create_run,
                           "create_run($self, flow_id, name, parameters=..., tags=...)\n--\n\n"
                           "Returns (run_id, external_id)."));
  t.push_back(store_method("create_run_unique", &create_run_unique,
                           "create_run_unique($self, flow_id, name, parameters, tags, unique)\n--\n\n"
                           "Create a run under a flow's `unique` declaration (JSON of the\n"
                           "UniqueSpec). Returns (id, external_id, conflict): with `conflict` true\n"
                           "the id is the run that already holds the key and nothing was created."));
  t.push_back(store_method("delete_run", &delete_run, "delete_run($self, run_id)\n--\n\n"));
  t.push_back(store_method(
      "transition", &transition,
      "transition($self, run_id, state_type, name=None, message=None, details=None, force=False)\n--\n\n"
      "Propose a run state. Returns the accepted state as JSON or raises TransitionRejected."));
  t.push_back(store_method("transition_task_run", &transition_task_run,
                           "transition_task_run($self, task_run_id, state_type, name=None, message=None, "
                           "details=None, force=False)\n--\n\n"));
  t.push_back(store_method("create_task_run", &create_task_run,
                           "create_task_run($self, run_id, name, task_key, dynamic_key, parents=None, "
                           "pass_=0)\n--\n\nReturns (task_run_id, external_id)."));
  t.push_back(store_method("set_run_attributes", &set_run_attributes,
                           "set_run_attributes($self, run_id, patch)\n--\n\n"
                           "Merge a JSON object into a run's searchable attributes."));
  t.push_back(store_method("set_flow_error", &set_flow_error, "set_flow_error($self, flow_id, error)\n--\n\n"));
}

}  // namespace tolvane_py
