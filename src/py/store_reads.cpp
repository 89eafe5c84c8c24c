// The read methods of `Store`: runs, flows, task runs, checkpoints, artifacts, run names, log
// lines and events. Arguments and filters are read with the interpreter lock held; the one store
// read runs without it; the result comes back as one compact JSON text (or None / a bool).
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/model.hpp"
#include "py/errors.hpp"
#include "py/records.hpp"
#include "py/store.hpp"
#include "store/read/read.hpp"

namespace tolvane_py {
namespace {

using tolvane_store::Store;
namespace rd = tolvane_store::read;

// ValueError "bad filter: {reader's message}" and null.
PyObject* bad_filter(const std::string& message) { return raise(PyExc_ValueError, "bad filter: " + message); }

// A found record as JSON text, None when absent, or the store error raised.
template <class T>
PyObject* found_json(const Store::Found<T>& found) {
  // Two layers are unwrapped: the outer one holds a store error or an answer, the inner one a
  // record or nothing. Testing the outer one first keeps a failed read from looking like a missing
  // row.
  if (!found) return raise_store_error(found.error());
  if (!*found) return py_none().release();
  return record_json(**found).release();
}

// An empty list is a normal answer and comes back as `[]`, unlike the None of a missing single
// record.
template <class T>
PyObject* listed_json(const Store::Listed<T>& listed) {
  if (!listed) return raise_store_error(listed.error());
  return records_json(*listed).release();
}

// The methods that take one row id and read one list of records.
template <class Read>
PyObject* list_by_id(const char* fn, const char* arg, PyObject* self, PyObject* args, PyObject* kwargs,
                     Read read) {
  // The read runs inside with_store without the interpreter lock, and the lock is back before
  // listed_json builds the Python string. `read` must therefore not touch Python objects.
  return guarded([&]() -> PyObject* {
    Params p(fn, args, kwargs, {arg}, 1);
    std::int64_t id = 0;
    if (!p.ok() || !p.i64(0, id)) return nullptr;
    return listed_json(with_store(self, [&](Store& s) { return read(s, id); }));
  });
}

// list_runs(filter="{}")
PyObject* list_runs(PyObject* self, PyObject* args, PyObject* kwargs) {
  // An omitted filter leaves the text at the empty object, which goes through the same reader as a
  // given one. A filter the reader refuses raises ValueError before the store is touched.
  return guarded([&]() -> PyObject* {
    Params p("list_runs", args, kwargs, {"filter"}, 0);
    std::string text = "{}";
    if (!p.ok() || !p.str(0, text)) return nullptr;
    auto filter = rd::list_runs_filter_from_json(text);
    if (!filter) return bad_filter(filter.error());
    auto page = with_store(self, [&](Store& s) { return s.list_runs(*filter); });
    if (!page) return raise_store_error(page.error());
    // The page is written as one object, so the caller gets `next_cursor` beside the items and can
    // ask for the next page with it.
    return record_json(*page).release();
  });
}

PyObject* get_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("get_run", args, kwargs, {"run_id"}, 1);
    std::int64_t id = 0;
    if (!p.ok() || !p.i64(0, id)) return nullptr;
    return found_json(with_store(self, [&](Store& s) { return s.get_run(id); }));
  });
}

PyObject* get_flow(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("get_flow", args, kwargs, {"flow_id"}, 1);
    std::int64_t id = 0;
    if (!p.ok() || !p.i64(0, id)) return nullptr;
    return found_json(with_store(self, [&](Store& s) { return s.get_flow(id); }));
  });
}

PyObject* task_runs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return list_by_id("task_runs", "run_id", self, args, kwargs,
                    [](Store& s, std::int64_t id) { return s.task_runs_by_run(id, std::nullopt); });
}

PyObject* checkpoints(PyObject* self, PyObject* args, PyObject* kwargs) {
  return list_by_id("checkpoints", "run_id", self, args, kwargs,
                    [](Store& s, std::int64_t id) { return s.checkpoints(id); });
}

PyObject* artifacts(PyObject* self, PyObject* args, PyObject* kwargs) {
  return list_by_id("artifacts", "run_id", self, args, kwargs,
                    [](Store& s, std::int64_t id) { return s.artifacts_by_run(id); });
}

// list_flows(project=None)
PyObject* list_flows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("list_flows", args, kwargs, {"project"}, 0);
    std::optional<std::string> project;
    if (!p.ok() || !p.opt_str(0, project)) return nullptr;
    return listed_json(with_store(self, [&](Store& s) {
      // None stays an absent filter, while a given string, even an empty one, is passed on as a
      // filter. The view points into `project`, which outlives the read.
      std::optional<std::string_view> proj;
      if (project) proj = *project;
      return s.list_flows_filtered(proj, std::nullopt);
    }));
  });
}

PyObject* run_name_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("run_name_exists", args, kwargs, {"name"}, 1);
    std::string name;
    if (!p.ok() || !p.str(0, name)) return nullptr;
    auto exists = with_store(self, [&](Store& s) { return s.run_name_exists(name); });
    // This tests whether the read worked, not what it answered: `exists` wraps a bool, so a name
    // that is not found passes here and returns False below.
    if (!exists) return raise_store_error(exists.error());
    return to_py_bool(*exists).release();
  });
}

// logs(run_id, after_id=0, limit=1000): the page's lines only; the caller reads on from the
// last id it got.
PyObject* logs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("logs", args, kwargs, {"run_id", "after_id", "limit"}, 1);
    // The start values double as the Python defaults: `logs(7)` reads run 7 with after_id 0 and
    // limit 1000. If the last line received has id 1250, `logs(7, 1250)` asks for the ones after
    // it.
    std::int64_t run_id = 0, after_id = 0;
    std::uint64_t limit = 1000;
    if (!p.ok() || !p.i64(0, run_id) || !p.i64(1, after_id) || !p.u64(2, limit)) return nullptr;
    rd::LogFilter filter;
    filter.run_id = run_id;
    filter.after_id = after_id;
    filter.limit = limit;
    auto page = with_store(self, [&](Store& s) { return s.logs(filter); });
    if (!page) return raise_store_error(page.error());
    // Just the items are written, as a bare array. query_logs goes through the same store read but
    // returns the whole page object.
    return records_json(page->items).release();
  });
}

// query_logs(filter="{}") and query_events(filter="{}"): a filter text read strictly, one page.
template <class ReadFilter, class Query>
PyObject* filtered_page(const char* fn, PyObject* self, PyObject* args, PyObject* kwargs, ReadFilter read_filter,
                        Query query) {
  // `read_filter` turns the text into a filter with the interpreter lock held; `query` runs
  // without the lock and must stay off Python objects. The filter type is whatever `read_filter`
  // yields, so the two callables of a wrapper have to agree on it.
  return guarded([&]() -> PyObject* {
    Params p(fn, args, kwargs, {"filter"}, 0);
    std::string text = "{}";
    if (!p.ok() || !p.str(0, text)) return nullptr;
    auto filter = read_filter(text);
    if (!filter) return bad_filter(filter.error());
    auto page = with_store(self, [&](Store& s) { return query(s, *filter); });
    if (!page) return raise_store_error(page.error());
    return record_json(*page).release();
  });
}

PyObject* query_logs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return filtered_page(
      "query_logs", self, args, kwargs, [](std::string_view t) { return rd::log_filter_from_json(t); },
      [](Store& s, const rd::LogFilter& f) { return s.logs(f); });
}

PyObject* query_events(PyObject* self, PyObject* args, PyObject* kwargs) {
  return filtered_page(
      "query_events", self, args, kwargs, [](std::string_view t) { return rd::event_filter_from_json(t); },
      [](Store& s, const rd::EventFilter& f) { return s.query_events(f); });
}

}  // namespace

// Appends to the table that store_methods builds, after `open` and the upkeep entries. The null
// sentinel is pushed there, after the last family; one added here would hide the run, write and
// variable methods that follow.
void add_store_read_methods(std::vector<PyMethodDef>& t) {
  // The part of a doc text before `--` is the signature Python shows through `inspect`, so it has
  // to be kept in step with the arguments and defaults read above. The entries keep the pointers
  // they are given, which string literals satisfy for the life of the process.
  t.push_back(store_method(
      "list_runs", &list_runs,
      "list_runs($self, filter=\"{}\")\n--\n\n"
      "List runs. `filter` is a JSON object with optional project, flow, flow_id,\n"
      "state_type, state_name, name, limit, cursor. Returns {\"items\": [...], \"next_cursor\": ...}."));
  t.push_back(store_method("get_run", &get_run,
                           "get_run($self, run_id)\n--\n\nGet one run by integer id; returns JSON or None."));
  t.push_back(store_method("get_flow", &get_flow, "get_flow($self, flow_id)\n--\n\n"));
  t.push_back(store_method("task_runs", &task_runs, "task_runs($self, run_id)\n--\n\n"));
  t.push_back(store_method("list_flows", &list_flows, "list_flows($self, project=None)\n--\n\n"));
  t.push_back(store_method(
      "checkpoints", &checkpoints,
      "checkpoints($self, run_id)\n--\n\nThe checkpoint map a new attempt of `run_id` replays from, as JSON."));
  t.push_back(store_method("artifacts", &artifacts, "artifacts($self, run_id)\n--\n\n"));
  t.push_back(store_method("run_name_exists", &run_name_exists, "run_name_exists($self, name)\n--\n\n"));
  t.push_back(store_method("logs", &logs, "logs($self, run_id, after_id=0, limit=1000)\n--\n\n"));
  t.push_back(store_method(
      "query_logs", &query_logs,
      "query_logs($self, filter=\"{}\")\n--\n\n"
      "Query logs with a JSON filter (run_id, task_run_id, after_id, min_level, search, limit)."));
  t.push_back(store_method(
      "query_events", &query_events,
      "query_events($self, filter=\"{}\")\n--\n\n"
      "Query events with a JSON filter (see EventFilter). Returns a page as JSON."));
}

}  // namespace tolvane_py
