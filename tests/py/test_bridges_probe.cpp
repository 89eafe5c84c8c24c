// A small extension module built by test_bridges.py: it calls the three Python bridges directly,
// the way server threads do.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <thread>

#include "core/json/parse.hpp"
#include "py/bridges.hpp"
#include "py/py.hpp"

using namespace tolvane_py;
namespace json = tolvane_core::json;

namespace {

// Runs `f` on a thread of its own without the interpreter lock, as a server thread would.
template <class F>
void off_thread(F&& f) {
  // The lock is given up before the thread starts and taken back only after the join, when
  // `release` goes out of scope. Joining with the lock held would deadlock as soon as `f` waited
  // for it. The join also lets `f` capture the caller's locals by reference.
  GilRelease release;
  std::thread t(std::forward<F>(f));
  t.join();
}

// Must run with the interpreter lock held. The items and their members are borrowed references, so
// nothing is released here; the texts are copied, so the result can be read without the lock. Each
// item has to be a tuple of two strings.
std::vector<std::pair<std::string, std::string>> pairs(PyObject* list) {
  std::vector<std::pair<std::string, std::string>> out;
  Py_ssize_t n = PyList_Size(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* t = PyList_GetItem(list, i);
    out.emplace_back(*utf8_of(PyTuple_GetItem(t, 0)), *utf8_of(PyTuple_GetItem(t, 1)));
  }
  return out;
}

// dispatch(callable, route, method, path, params, query, headers, body) -> (status, headers, body)
PyObject* dispatch_fn(PyObject*, PyObject* args) {
  PyObject *callable, *params, *headers;
  unsigned long long route;
  const char *method, *path, *query;
  const char* body;
  Py_ssize_t body_len;
  // `O!` raises TypeError unless params and headers are lists, which `pairs` relies on. `y#`
  // writes the length as a Py_ssize_t, which needs PY_SSIZE_T_CLEAN defined before Python.h.
  if (!PyArg_ParseTuple(args, "OKssO!sO!y#", &callable, &route, &method, &path, &PyList_Type, &params, &query,
                        &PyList_Type, &headers, &body, &body_len))
    return nullptr;
  tolvane_server::DispatchRequest req;
  req.route = route;
  req.method = method;
  req.path = path;
  req.params = pairs(params);
  req.query = query;
  req.headers = pairs(headers);
  // Copying by length keeps a NUL byte inside the body.
  req.body.assign(body, static_cast<std::size_t>(body_len));
  auto bridge = make_route_bridge(callable);
  tolvane_server::DispatchResponse res;
  off_thread([&] { res = bridge->dispatch(req); });
  // The bridge goes first, so that a release which its destruction queues is still covered by the
  // drain below.
  bridge.reset();
  drain_pending_releases();
  return make_tuple({to_py_int(res.status), to_py_str_pairs(res.headers), to_py_bytes(res.body)}).release();
}

// authenticate(callable, credential) -> user or None
PyObject* authenticate_fn(PyObject*, PyObject* args) {
  PyObject* callable;
  const char* credential;
  if (!PyArg_ParseTuple(args, "Os", &callable, &credential)) return nullptr;
  auto bridge = make_auth_bridge(callable);
  std::optional<std::string> user;
  std::string cred = credential;
  off_thread([&] { user = bridge->authenticate(cred); });
  bridge.reset();
  drain_pending_releases();
  if (!user) Py_RETURN_NONE;
  return to_py_str(*user).release();
}

// rule_call(callable, callable_text, event_json, run_json) -> (ok, json text or error text)
PyObject* rule_call_fn(PyObject*, PyObject* args) {
  PyObject* callable;
  const char *name, *event, *run;
  if (!PyArg_ParseTuple(args, "Osss", &callable, &name, &event, &run)) return nullptr;
  auto ev = json::parse(event);
  auto rn = json::parse(run);
  if (!ev || !rn) return raise(PyExc_ValueError, "bad JSON");
  auto bridge = make_rule_bridge(callable);
  std::expected<json::Value, std::string> out;
  std::string callable_text = name;
  off_thread([&] { out = bridge->call(callable_text, *ev, *rn); });
  bridge.reset();
  drain_pending_releases();
  // A failed call is an ordinary result, false with the error text, not an exception as for bad
  // JSON above.
  if (out) return make_tuple({to_py_bool(true), to_py_str(out->dump())}).release();
  return make_tuple({to_py_bool(false), to_py_str(out.error())}).release();
}

PyMethodDef methods[] = {
    {"dispatch", dispatch_fn, METH_VARARGS, nullptr},
    {"authenticate", authenticate_fn, METH_VARARGS, nullptr},
    {"rule_call", rule_call_fn, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_bridges_probe", "", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The import looks up PyInit_ plus the module's name; that name starts with an underscore, hence
// the two in a row.
PyMODINIT_FUNC PyInit__bridges_probe() { return PyModule_Create(&definition); }
