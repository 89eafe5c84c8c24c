// The Python class `Client`: the engine processes' HTTP client. A thin wrapper over
// tolvane_client: arguments are converted and JSON parsed with the interpreter lock held,
// every network wait (requests, retries, sleeps, the reporter join) runs with it released, and results are
// built after it is taken back. The reporter thread never touches Python.
#include <Python.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/id.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "py/client.hpp"
#include "py/py.hpp"
#include "py/records.hpp"
#include "client/engine_client.hpp"

namespace tolvane_py {
namespace {

namespace ec = tolvane_client;
namespace json = tolvane_core::json;

// The instance layout. The Python header must come first, because the code casts between PyObject*
// and this struct. The handle is an owning raw pointer: client_new sets it before the object is
// handed out and client_dealloc deletes it, so the methods use it without a null check.
struct ClientObject {
  PyObject_HEAD
  ec::ClientHandle* handle;
};

// Borrowed access, for calls that keep the interpreter lock throughout. Work done with the lock
// released takes shared_of instead.
ec::Inner& inner_of(PyObject* self) { return reinterpret_cast<ClientObject*>(self)->handle->inner(); }
// A counted reference for calls that release the interpreter lock: it keeps the Inner alive for
// the whole wait, whatever happens to the handle meanwhile.
std::shared_ptr<ec::Inner> shared_of(PyObject* self) {
  return reinterpret_cast<ClientObject*>(self)->handle->shared();
}

// Lenient: absent text and text that does not parse both give nullopt, so a caller cannot tell
// them apart. Methods that must reject a bad id call parse_id themselves and raise ValueError.
std::optional<tolvane_core::Id> uuid_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto id = tolvane_core::parse_id(*text);
  if (!id) return std::nullopt;
  return *id;
}

// Keeps the field in the event as an explicit null when there is no id, rather than leaving it
// out.
json::Value id_or_null(const std::optional<tolvane_core::Id>& id) {
  return id ? json::Value(id->to_string()) : json::Value();
}

// The text is written anew from the parsed body, so its spacing and layout are this writer's and
// need not match what the server sent.
Ref status_and_json(std::uint16_t status, const json::Value& body) {
  return make_tuple({to_py_int(status), to_py_str(body.dump())});
}

}  // namespace

// Recurses once per level of nesting, with the interpreter lock held. An empty Ref from any step
// ends the conversion and is passed up through the levels, and the partly built containers are
// released by their own Refs on the way.
Ref py_of_json(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: return py_none();
    case json::Kind::Bool: return to_py_bool(value.as_bool());
    case json::Kind::Int: return to_py_int(value.as_int());
    case json::Kind::UInt: return to_py_uint(value.as_uint());
    case json::Kind::Float: {
      double d = value.as_float();
      // Infinity and NaN become None, since JSON has no number for them.
      return std::isfinite(d) ? to_py_float(d) : py_none();
    }
    case json::Kind::String: return to_py_str(value.as_string());
    case json::Kind::Array: {
      const json::Array& items = value.as_array();
      // The list is created at full size with empty slots, so each one must be filled before the
      // list is returned. On an early return it is dropped with the remaining slots still empty,
      // which its own cleanup accepts.
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return {};
      for (std::size_t i = 0; i < items.size(); ++i) {
        Ref item = py_of_json(items[i]);
        // PyList_SetItem takes over the reference even when it fails, hence release().
        // PyDict_SetItem below adds references of its own, so there k and v stay owned by their
        // Refs.
        if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) return {};
      }
      return list;
    }
    case json::Kind::Object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return {};
      for (const auto& [key, member] : value.as_object()) {
        Ref k = to_py_str(key);
        if (!k) return {};
        Ref v = py_of_json(member);
        if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return {};
      }
      return dict;
    }
  }
  // Reached only if kind() gives a value outside the cases above, as each of them returns.
  return py_none();
}

namespace {

// At interpreter exit, clients still alive are closed so no reporter thread outlives the process's
// orderly shutdown.
void close_clients_at_exit() { ec::close_all_clients(std::chrono::milliseconds(2000)); }

// ---------------------------------------------------------------- construction

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The number after the names says how many of them, from the left, must be given. The indexes
    // in the reads below are positions in this list, so inserting or reordering a name means
    // renumbering the reads.
    Params p("Client", args, kwargs, {"base_url", "engine_id", "token"}, 2);
    std::string base_url, engine_id;
    std::optional<std::string> token;
    if (!p.ok() || !p.str(0, base_url) || !p.str(1, engine_id) || !p.opt_str(2, token)) return nullptr;
    // A token goes into a request header verbatim; line breaks would let it add headers of its own.
    if (token && token->find_first_of("\r\n", 0) != std::string::npos)
      return raise(PyExc_ValueError, "token must not contain line breaks");
    if (token && token->find('\0') != std::string::npos)
      return raise(PyExc_ValueError, "token must not contain NUL characters");
    // Reading the certificate files runs without the interpreter lock.
    std::shared_ptr<ec::Inner> inner = without_gil([&] {
      // The strings are moved from here, so base_url, engine_id and token must not be read
      // afterwards. They are plain C++ objects, so using them without the interpreter lock is
      // allowed.
      return std::make_shared<ec::Inner>(std::move(base_url), std::move(engine_id), std::move(token));
    });
    std::unique_ptr<ec::ClientHandle> handle;
    try {
      handle = std::make_unique<ec::ClientHandle>(inner);
    } catch (const std::system_error& e) {
      // The standard library throws system_error when a thread cannot be started, for example.
      // Python gets the system's message as a RuntimeError, and no Python object exists yet that
      // would need cleaning up.
      return raise(PyExc_RuntimeError, e.code().message());
    }
    // PyType_GetSlot fetches the allocator without reading the type's fields, which the limited
    // API hides. For a heap type the allocator also takes a reference to the type, given back at
    // the end of client_dealloc.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (!obj) {
      // Closes before the unique_ptr deletes the handle, so the reporter thread is joined and not
      // left detached. The join is a wait, hence the released lock. The exception set by the
      // failed allocation stays pending for the null return.
      without_gil([&] { handle->close(); });
      return nullptr;
    }
    // Ownership passes to the object only now that nothing further can fail; from here on
    // client_dealloc is what deletes the handle.
    reinterpret_cast<ClientObject*>(obj)->handle = handle.release();
    return obj;
  });
}

void client_dealloc(PyObject* self) {
  // Saved first, because self cannot be read once free_fn has run and the type is still needed
  // after that.
  PyTypeObject* type = Py_TYPE(self);
  // Without close the reporter thread is detached and keeps its own reference until it sees `closed`.
  delete reinterpret_cast<ClientObject*>(self)->handle;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type holds a reference to it. Without this step every freed Client would
  // leave the type's count one too high, and the type could never be released.
  Py_DECREF(type);
}

// ---------------------------------------------------------------- network methods

PyObject* client_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("get", args, kwargs, {"path"}, 1);
    std::string path;
    if (!p.ok() || !p.str(0, path)) return nullptr;
    auto inner = shared_of(self);
    // Capturing path by reference is fine, since this thread stays inside without_gil until the
    // request ends. No Python object may be touched within the lambda.
    ec::Outcome out = without_gil([&] { return inner->get(path); });
    // An Outcome without a value raises; one with a value hands its status on unchanged, so the
    // Python caller has to look at the status itself.
    if (!out) return raise(PyExc_RuntimeError, out.error());
    return status_and_json(out->status, out->body).release();
  });
}

PyObject* client_post(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("post", args, kwargs, {"path", "body"}, 2);
    std::string path, body;
    if (!p.ok() || !p.str(0, path) || !p.str(1, body)) return nullptr;
    // Parsed before anything is sent, so text that is not JSON raises ValueError without making a
    // request. What gets posted is the parsed value, not the caller's text.
    auto value = json::parse(body);
    if (!value) return raise(PyExc_ValueError, value.error().to_string());
    auto inner = shared_of(self);
    ec::Outcome out = without_gil([&] { return inner->post_once(path, *value); });
    if (!out) return raise(PyExc_RuntimeError, out.error());
    return status_and_json(out->status, out->body).release();
  });
}

// The work long poll, its answer as JSON text (get_work) or as the objects json.loads makes of
// that text (_get_work_answer).
PyObject* work_poll(PyObject* self, PyObject* args, PyObject* kwargs, const char* name, bool as_objects) {
  return guarded([&]() -> PyObject* {
    Params p(name, args, kwargs, {"pid", "source_dir", "module", "isolated", "wait_ms", "nice"}, 3);
    std::uint32_t pid = 0;
    std::string source_dir, module;
    // These initial values are the defaults for omitted arguments and must agree with the
    // signatures in client_methods, where wait_ms is also 30000.
    bool isolated = false;
    std::uint64_t wait_ms = 30000;
    std::uint8_t nice = 0;
    if (!p.ok() || !p.u32(0, pid) || !p.str(1, source_dir) || !p.str(2, module) || !p.boolean(3, isolated) ||
        !p.u64(4, wait_ms) || !p.u8(5, nice))
      return nullptr;
    auto inner = shared_of(self);
    // The lock stays free for the whole long poll, so other Python threads of the process can run
    // meanwhile.
    auto out = without_gil([&] { return inner->get_work_value(pid, source_dir, module, isolated, wait_ms, nice); });
    if (!out) return raise(PyExc_RuntimeError, out.error());
    // Both forms come from the same value. Building the objects directly saves writing text that
    // the caller would only parse again.
    return (as_objects ? py_of_json(*out) : to_py_str(out->dump())).release();
  });
}

PyObject* client_get_work(PyObject* self, PyObject* args, PyObject* kwargs) {
  return work_poll(self, args, kwargs, "get_work", false);
}

PyObject* client_get_work_answer(PyObject* self, PyObject* args, PyObject* kwargs) {
  return work_poll(self, args, kwargs, "_get_work_answer", true);
}

PyObject* client_begin_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("begin_run", args, kwargs, {"run_id", "start_seq"}, 1);
    std::int64_t run_id = 0, start_seq = 0;
    if (!p.ok() || !p.i64(0, run_id) || !p.i64(1, start_seq)) return nullptr;
    // An omitted start_seq goes in as 0, which suits a run the store has no reports for. This only
    // sets up the buffer, so the lock is kept.
    inner_of(self).begin_run(run_id, start_seq);
    return py_none().release();
  });
}

PyObject* client_flush(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("flush", args, kwargs, {"run_id"}, 1);
    std::int64_t run_id = 0;
    if (!p.ok() || !p.i64(0, run_id)) return nullptr;
    auto inner = shared_of(self);
    auto out = without_gil([&] { return inner->flush(run_id); });
    if (!out) return raise(PyExc_RuntimeError, out.error());
    // False is an ordinary answer here, distinct from a failure, which has already raised above.
    return to_py_bool(*out).release();
  });
}

PyObject* client_end_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("end_run", args, kwargs, {"run_id"}, 1);
    std::int64_t run_id = 0;
    if (!p.ok() || !p.i64(0, run_id)) return nullptr;
    auto inner = shared_of(self);
    // Ending a run sends what is still buffered and may therefore wait on the network, so the lock
    // is released. It gives no result to test.
    without_gil([&] { inner->end_run(run_id); });
    return py_none().release();
  });
}

// A proposed run state: (accepted, the answer's JSON text) from transition_run, or from
// _transition_run_refusal (accepted_text false) None in place of an accepted answer's text, which
// is then not read at all: the engine looks only at a refusal.
PyObject* transition(PyObject* self, PyObject* args, PyObject* kwargs, const char* method, bool accepted_text) {
  return guarded([&]() -> PyObject* {
    Params p(method, args, kwargs, {"run_id", "state_type", "name", "message", "details", "force"}, 2);
    std::int64_t run_id = 0;
    std::string state_type;
    std::optional<std::string> name, message, details;
    bool force = false;
    if (!p.ok() || !p.i64(0, run_id) || !p.str(1, state_type) || !p.opt_str(2, name) || !p.opt_str(3, message) ||
        !p.opt_str(4, details) || !p.boolean(5, force))
      return nullptr;
    // Checked before any request, so a state that cannot be built raises without proposing
    // anything. name and message are moved from and must not be used after this; details is only
    // read.
    std::optional<tolvane_core::State> state = parse_state(state_type, std::move(name), std::move(message), details);
    if (!state) return nullptr;
    auto inner = shared_of(self);
    auto out = without_gil([&] { return inner->transition_run(run_id, *state, force, accepted_text); });
    // A refusal is not an error: it comes back as (False, text). Only a proposal that got no
    // verdict raises.
    if (!out) return raise(PyExc_RuntimeError, out.error());
    // None replaces the text only when the state was accepted and the caller did not ask for the
    // text. A refusal carries its text in both variants.
    Ref text = out->accepted && !accepted_text ? py_none() : to_py_str(out->json);
    return make_tuple({to_py_bool(out->accepted), std::move(text)}).release();
  });
}

PyObject* client_transition_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return transition(self, args, kwargs, "transition_run", true);
}

PyObject* client_transition_run_refusal(PyObject* self, PyObject* args, PyObject* kwargs) {
  return transition(self, args, kwargs, "_transition_run_refusal", false);
}

PyObject* client_heartbeat(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("heartbeat", args, kwargs, {"run_id"}, 1);
    std::int64_t run_id = 0;
    if (!p.ok() || !p.i64(0, run_id)) return nullptr;
    auto inner = shared_of(self);
    // Unlike cancel_requested below, a heartbeat is a request to the server, so it runs with the
    // lock released and can raise RuntimeError.
    auto out = without_gil([&] { return inner->heartbeat(run_id); });
    if (!out) return raise(PyExc_RuntimeError, out.error());
    return to_py_bool(*out).release();
  });
}

PyObject* client_cancel_requested(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("cancel_requested", args, kwargs, {"run_id"}, 1);
    std::int64_t run_id = 0;
    if (!p.ok() || !p.i64(0, run_id)) return nullptr;
    // Answered with the lock held, so this call into the Inner must never wait on the network, or
    // it would stall the other Python threads. The same goes for dropped_logs.
    return to_py_bool(inner_of(self).cancel_requested(run_id)).release();
  });
}

PyObject* client_dropped_logs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("dropped_logs", args, kwargs, {"run_id"}, 1);
    std::int64_t run_id = 0;
    if (!p.ok() || !p.i64(0, run_id)) return nullptr;
    return to_py_uint(inner_of(self).dropped_logs(run_id)).release();
  });
}

PyObject* client_report_failed(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("report_failed", args, kwargs, {"source_dir", "module", "isolated", "traceback", "nice"}, 4);
    std::string source_dir, module, traceback;
    bool isolated = false;
    std::uint8_t nice = 0;
    if (!p.ok() || !p.str(0, source_dir) || !p.str(1, module) || !p.boolean(2, isolated) ||
        !p.str(3, traceback) || !p.u8(4, nice))
      return nullptr;
    auto inner = shared_of(self);
    auto out = without_gil([&] { return inner->report_failed(source_dir, module, isolated, traceback, nice); });
    // Only failure reaches Python; the value of a successful answer is not used.
    if (!out) return raise(PyExc_RuntimeError, out.error());
    return py_none().release();
  });
}

PyObject* client_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("close", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    ec::ClientHandle* handle = reinterpret_cast<ClientObject*>(self)->handle;
    // Goes through the handle, which owns the reporter thread's shutdown, and not through the
    // Inner. Joining the thread can take time, so the lock is released. The caller's reference to
    // self keeps the handle pointer valid until this returns.
    without_gil([&] { handle->close(); });
    return py_none().release();
  });
}

PyObject* client_hold(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("hold", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    inner_of(self).hold();
    return py_none().release();
  });
}

PyObject* client_retarget(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("retarget", args, kwargs, {"base_url", "token"}, 1);
    std::string base_url;
    std::optional<std::string> token;
    if (!p.ok() || !p.str(0, base_url) || !p.opt_str(1, token)) return nullptr;
    // A refused target counts as a bad argument and so gives ValueError, not the RuntimeError of a
    // failed request. An omitted token goes in as nullopt; the one given at construction is not
    // filled in here.
    if (auto r = inner_of(self).retarget(std::move(base_url), std::move(token)); !r)
      return raise(PyExc_ValueError, r.error());
    return py_none().release();
  });
}

// Asks the Inner on each access and keeps no copy in the object, so there is no second address to
// update on retarget. The second parameter is the closure from client_getset, null and unused.
PyObject* client_base_url(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return to_py_str(inner_of(self).base_url()).release(); });
}

// ---------------------------------------------------------------- report-event methods

PyObject* client_log(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // All six are required, task_run_external_id included: a line that belongs to no task run
    // passes None there.
    Params p("log", args, kwargs, {"run_id", "task_run_external_id", "level", "logger", "timestamp", "message"}, 6);
    ec::LogLine line;
    std::optional<std::string> task_run;
    if (!p.ok() || !p.i64(0, line.run_id) || !p.opt_str(1, task_run) || !p.i32(2, line.level) ||
        !p.str(3, line.logger) || !p.i64(4, line.timestamp) || !p.str(5, line.message))
      return nullptr;
    // An id that does not parse is dropped and the line is logged without it, so a bad id does not
    // cost the message.
    line.task_run_external_id = uuid_of(task_run);
    inner_of(self).log(std::move(line));
    return py_none().release();
  });
}

PyObject* client_task_run_created(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("task_run_created", args, kwargs,
             {"run_id", "external_id", "name", "task_key", "dynamic_key", "parents", "pass_"}, 5);
    std::int64_t run_id = 0, pass = 0;
    std::string external_id, name, task_key, dynamic_key;
    std::optional<std::vector<std::string>> parents;
    if (!p.ok() || !p.i64(0, run_id) || !p.str(1, external_id) || !p.str(2, name) || !p.str(3, task_key) ||
        !p.str(4, dynamic_key) || !p.opt_str_list(5, parents) || !p.i64(6, pass))
      return nullptr;
    // The task run's own id must parse, because later transitions and replays name the task run by
    // it. A bad one raises before anything is queued.
    auto id = tolvane_core::parse_id(external_id);
    if (!id) return raise(PyExc_ValueError, "bad external id");
    // Parents are treated more loosely: an id that does not parse is left out, so the result may
    // be shorter than the list given. Without any parents the event carries an empty array, not
    // null.
    json::Array parent_ids;
    if (parents)
      for (const std::string& text : *parents)
        if (auto pid = tolvane_core::parse_id(text)) parent_ids.emplace_back(pid->to_string());
    json::Object fields;
    // Written from the parsed id and not from the argument, so that one id has one spelling in the
    // events.
    fields.emplace("external_id", id->to_string());
    fields.emplace("name", std::move(name));
    fields.emplace("task_key", std::move(task_key));
    fields.emplace("dynamic_key", std::move(dynamic_key));
    fields.emplace("parents", json::Value(std::move(parent_ids)));
    // The event field is called pass; the Python argument needs the underscore because pass is a
    // keyword there.
    fields.emplace("pass", pass);
    inner_of(self).queue_event(run_id, "task_run_created", std::move(fields));
    return py_none().release();
  });
}

PyObject* client_task_run_transition(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Unlike transition_run, this asks the server for no verdict: it queues the state and returns
  // the JSON text of that same state.
  return guarded([&]() -> PyObject* {
    Params p("task_run_transition", args, kwargs,
             {"run_id", "external_id", "state_type", "name", "message", "details", "force"}, 3);
    std::int64_t run_id = 0;
    std::string external_id, state_type;
    std::optional<std::string> name, message, details;
    bool force = false;
    if (!p.ok() || !p.i64(0, run_id) || !p.str(1, external_id) || !p.str(2, state_type) || !p.opt_str(3, name) ||
        !p.opt_str(4, message) || !p.opt_str(5, details) || !p.boolean(6, force))
      return nullptr;
    auto id = tolvane_core::parse_id(external_id);
    if (!id) return raise(PyExc_ValueError, "bad external id");
    std::optional<tolvane_core::State> state = parse_state(state_type, std::move(name), std::move(message), details);
    if (!state) return nullptr;
    // One State object is written twice, as text for the caller here and as a JSON value for the
    // event below, so the two describe the same state.
    std::string text = json::write_to_string([&](json::Writer& w) { write_json(w, *state); });
    // The return value is made before the event is queued. If this conversion fails, the caller
    // gets an exception and no transition has been queued; the other way round it could raise for
    // a transition that is still sent.
    Ref result = to_py_str(text);
    if (!result) return nullptr;
    json::Object fields;
    fields.emplace("external_id", id->to_string());
    fields.emplace("state", json::build_value([&](json::ValueBuilder& b) { write_json(b, *state); }));
    fields.emplace("force", force);
    inner_of(self).queue_event(run_id, "task_run_transition", std::move(fields));
    return result.release();
  });
}

PyObject* client_task_run_replayed(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("task_run_replayed", args, kwargs, {"run_id", "external_id", "pass_"}, 2);
    std::int64_t run_id = 0, pass = 0;
    std::string external_id;
    if (!p.ok() || !p.i64(0, run_id) || !p.str(1, external_id) || !p.i64(2, pass)) return nullptr;
    auto id = tolvane_core::parse_id(external_id);
    if (!id) return raise(PyExc_ValueError, "bad external id");
    // Sends no replay count, only which task run was replayed and by which pass.
    json::Object fields;
    fields.emplace("external_id", id->to_string());
    fields.emplace("pass", pass);
    inner_of(self).queue_event(run_id, "task_run_replayed", std::move(fields));
    return py_none().release();
  });
}

PyObject* client_emit_event(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("emit_event", args, kwargs, {"run_id", "name", "payload", "task_run_external_id"}, 2);
    std::int64_t run_id = 0;
    // An omitted payload is an empty JSON object, as the signature shows, and passes through the
    // parser like any other text.
    std::string name, payload = "{}";
    std::optional<std::string> task_run;
    if (!p.ok() || !p.i64(0, run_id) || !p.str(1, name) || !p.str(2, payload) || !p.opt_str(3, task_run))
      return nullptr;
    // Parsing here lets the event hold a JSON value instead of a string with JSON inside, and
    // makes bad text raise at the call that passed it.
    auto value = json::parse(payload);
    if (!value) return raise(PyExc_ValueError, "payload is not JSON: " + value.error().to_string());
    json::Object fields;
    fields.emplace("name", std::move(name));
    fields.emplace("payload", std::move(*value));
    // A task run id that does not parse is sent as null, just like one that was not given.
    fields.emplace("task_run_external_id", id_or_null(uuid_of(task_run)));
    // The event type is fixed as "custom" and the caller's name travels in a field, so an event
    // named "artifact" is not mistaken for the built-in type.
    inner_of(self).queue_event(run_id, "custom", std::move(fields));
    return py_none().release();
  });
}

PyObject* client_artifact(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("artifact", args, kwargs, {"run_id", "kind", "data", "key", "task_run_external_id", "external_id"}, 3);
    std::int64_t run_id = 0;
    std::string kind, data;
    std::optional<std::string> key, task_run, external_id;
    if (!p.ok() || !p.i64(0, run_id) || !p.str(1, kind) || !p.str(2, data) || !p.opt_str(3, key) ||
        !p.opt_str(4, task_run) || !p.opt_str(5, external_id))
      return nullptr;
    auto value = json::parse(data);
    if (!value) return raise(PyExc_ValueError, "data is not JSON: " + value.error().to_string());
    // The caller may choose the id, but when it is omitted or does not parse a new one is made.
    // Callers should go on with the returned text, which may differ from what they passed.
    std::optional<tolvane_core::Id> id = uuid_of(external_id);
    if (!id) id = tolvane_core::new_id();
    std::string id_text = id->to_string();
    // Converted before queuing, for the same reason as in client_task_run_transition.
    Ref result = to_py_str(id_text);
    if (!result) return nullptr;
    json::Object fields;
    fields.emplace("external_id", id_text);
    fields.emplace("task_run_external_id", id_or_null(uuid_of(task_run)));
    fields.emplace("artifact_kind", std::move(kind));
    // Without a key the field is null, which keeps an empty string distinct from no key.
    fields.emplace("key", key ? json::Value(*key) : json::Value());
    fields.emplace("data", std::move(*value));
    inner_of(self).queue_event(run_id, "artifact", std::move(fields));
    return result.release();
  });
}

// ---------------------------------------------------------------- the type

constexpr int kw = METH_VARARGS | METH_KEYWORDS;

// Each docstring opens with a signature ended by "--" and a blank line, which CPython splits off
// as __text_signature__ for help and inspect. It is only text, so names, order and defaults must
// be kept in step with the Params lists by hand. as_method adapts the functions, which take three
// arguments where the table's pointer type has two. The null entry ends the table.
PyMethodDef client_methods[] = {
    {"get", as_method(&client_get), kw,
     "get($self, path)\n--\n\nGET a JSON endpoint; returns (status, json text)."},
    {"post", as_method(&client_post), kw,
     "post($self, path, body)\n--\n\nPOST JSON; returns (status, json text). No retry."},
    {"get_work", as_method(&client_get_work), kw,
     "get_work($self, pid, source_dir, module, isolated=False, wait_ms=30000, nice=0)\n--\n\n"
     "Long-poll for work. Returns the JSON response text; on prolonged\n"
     "server absence returns {\"exit\": true}."},
    {"_get_work_answer", as_method(&client_get_work_answer), kw,
     "_get_work_answer($self, pid, source_dir, module, isolated=False, wait_ms=30000, nice=0)\n--\n\n"
     "get_work, its answer as objects: what json.loads of get_work's text gives."},
    {"begin_run", as_method(&client_begin_run), kw,
     "begin_run($self, run_id, start_seq=0)\n--\n\n"
     "Start buffering for a run, continuing from the sequence the store has\n"
     "already recorded. A report at or below that number is treated as a\n"
     "redelivery and skipped, so an engine that began at zero for a run\n"
     "someone else reported on would have its whole report discarded."},
    {"flush", as_method(&client_flush), kw,
     "flush($self, run_id)\n--\n\nSend everything buffered for a run now, waiting through outages."},
    {"end_run", as_method(&client_end_run), kw, "end_run($self, run_id)\n--\n\nFlush and forget a run's buffer."},
    {"transition_run", as_method(&client_transition_run), kw,
     "transition_run($self, run_id, state_type, name=None, message=None, details=None, force=False)\n--\n\n"
     "Propose a run state through the server. Flushes buffered events first.\n"
     "Returns (accepted, json) where json is the run on success or the\n"
     "rejection body (with `current`) on 409."},
    {"_transition_run_refusal", as_method(&client_transition_run_refusal), kw,
     "_transition_run_refusal($self, run_id, state_type, name=None, message=None, details=None, force=False)\n--\n\n"
     "transition_run, where an accepted answer is not read: (True, None) when accepted."},
    {"heartbeat", as_method(&client_heartbeat), kw, "heartbeat($self, run_id)\n--\n\n"},
    {"cancel_requested", as_method(&client_cancel_requested), kw, "cancel_requested($self, run_id)\n--\n\n"},
    {"dropped_logs", as_method(&client_dropped_logs), kw, "dropped_logs($self, run_id)\n--\n\n"},
    {"report_failed", as_method(&client_report_failed), kw,
     "report_failed($self, source_dir, module, isolated, traceback, nice=0)\n--\n\n"},
    {"close", as_method(&client_close), kw, "close($self)\n--\n\n"},
    {"hold", as_method(&client_hold), kw,
     "hold($self)\n--\n\nSend nothing until retarget: every request fails at once, reports stay buffered."},
    {"retarget", as_method(&client_retarget), kw,
     "retarget($self, base_url, token=None)\n--\n\nSend to another server address (the same scheme) and end a hold."},
    {"log", as_method(&client_log), kw,
     "log($self, run_id, task_run_external_id, level, logger, timestamp, message)\n--\n\n"
     "Buffer one log record. Never blocks on the network."},
    {"task_run_created", as_method(&client_task_run_created), kw,
     "task_run_created($self, run_id, external_id, name, task_key, dynamic_key, parents=None, pass_=0)\n--\n\n"},
    {"task_run_transition", as_method(&client_task_run_transition), kw,
     "task_run_transition($self, run_id, external_id, state_type, name=None, message=None, details=None, "
     "force=False)\n--\n\n"},
    {"task_run_replayed", as_method(&client_task_run_replayed), kw,
     "task_run_replayed($self, run_id, external_id, pass_=0)\n--\n\n"
     "Buffer one replay of a completed task run of the run by pass `pass_`: its count of replays goes up."},
    {"emit_event", as_method(&client_emit_event), kw,
     "emit_event($self, run_id, name, payload=\"{}\", task_run_external_id=None)\n--\n\n"
     "Buffer a custom event for the run."},
    {"artifact", as_method(&client_artifact), kw,
     "artifact($self, run_id, kind, data, key=None, task_run_external_id=None, external_id=None)\n--\n\n"
     "Buffer an artifact (JSON data) for the run; returns its external id."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no setter, so assigning base_url from Python raises AttributeError; the address is
// changed through retarget.
PyGetSetDef client_getset[] = {
    {"base_url", &client_base_url, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kClientDoc[] =
    "Client(base_url, engine_id, token=None)\n--\n\n"
    "HTTP client for engine children: work requests, run transitions, batched\n"
    "task reports and logs, heartbeats.";

// There is no Py_tp_init: client_new does all the setup, so an object is complete as soon as it
// exists, and a second call of __init__ cannot replace its handle. The zero entry ends the list.
PyType_Slot client_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&client_dealloc)},
    {Py_tp_methods, client_methods},
    {Py_tp_getset, client_getset},
    {Py_tp_doc, const_cast<char*>(kClientDoc)},
    {0, nullptr},
};

// The part of the name before the dot becomes the type's __module__. Without Py_TPFLAGS_BASETYPE
// Python code cannot subclass Client, and the immutable flag stops it from replacing the type's
// attributes. No garbage collection flag is needed, as an instance holds a C++ handle and no
// references to Python objects.
PyType_Spec client_spec = {
    "_core.Client",
    static_cast<int>(sizeof(ClientObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    client_slots,
};

// Registers the exit hook only if the type was created; otherwise null goes back with the
// exception still set. Python runs Py_AtExit callbacks when finalization is over, so the hook must
// not use the Python API, and it only closes C++ clients.
PyObject* make_client_type() {
  PyObject* type = PyType_FromSpec(&client_spec);
  if (type && Py_AtExit(&close_clients_at_exit) != 0) {
    // No slot left for the exit hook: clients closed by their owners are still fine.
  }
  return type;
}

ProcessCell client_cell(&make_client_type);

}  // namespace

PyObject* client_type() { return client_cell.get(); }

}  // namespace tolvane_py
