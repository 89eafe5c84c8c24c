// The Python class `Server`: starts the orchestration server inside the calling interpreter,
// reports its URL and port, waits for it and stops it. The server runs on its own threads; `start`,
// `wait` and `stop` never hold the interpreter lock while they block.
#include <Python.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "py/bridges.hpp"
#include "py/store.hpp"
#include "server/config.hpp"
#include "server/server.hpp"
#include "server/state.hpp"

namespace tolvane_py {
namespace {

// ---- The class ----

struct ServerObject {
  PyObject_HEAD
  PyObject* url;
  unsigned port;
  // Guards the shared_ptr that `handle` points to. It is held just long enough to copy or empty
  // that pointer, so a long wait cannot keep a stop from getting in.
  std::mutex* mu;
  std::shared_ptr<tolvane_server::Server>* handle;  // empty after the first stop
};

PyObject* server_type();

// Runs when the last Python reference goes. The handle is moved to a local first and its holder
// deleted, so the blocking release below works on a plain C++ value. After a stop the holder still
// exists but is empty, and the release is skipped.
void server_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ServerObject*>(self);
  std::shared_ptr<tolvane_server::Server> handle;
  if (o->handle) {
    handle = std::move(*o->handle);
    delete o->handle;
    o->handle = nullptr;
  }
  if (handle) {
    // Dropping the handle ends the server: stop the listeners, drain and join the serving
    // thread, without the interpreter lock so that nothing it runs can wait for it.
    Py_BEGIN_ALLOW_THREADS
    handle.reset();
    Py_END_ALLOW_THREADS
  }
  delete o->mu;
  o->mu = nullptr;
  Py_CLEAR(o->url);
  drain_pending_releases();
  // An instance of a heap type owns a reference to its type, so the type is read before the memory
  // is freed and that reference is given back last.
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* optional_arg(PyObject* o) { return (o && o != Py_None) ? o : nullptr; }

PyObject* server_start(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"store", "config", "dispatcher", "rule_dispatcher", "authenticator", nullptr};
  PyObject *store = nullptr, *config = nullptr, *dispatcher = nullptr, *rule_dispatcher = nullptr,
           *authenticator = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO:start", const_cast<char**>(kw), &store, &config,
                                   &dispatcher, &rule_dispatcher, &authenticator))
    return nullptr;
  drain_pending_releases();
  // This has to come before store_of, which casts the object without checking its type.
  if (!is_store(store)) {
    PyErr_SetString(PyExc_TypeError, "argument 'store' must be a Store");
    return nullptr;
  }
  if (!PyUnicode_Check(config)) {
    PyErr_SetString(PyExc_TypeError, "argument 'config' must be str");
    return nullptr;
  }
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(config, &n);
  if (!text) return nullptr;
  auto cfg = tolvane_server::read_serve_config(std::string_view(text, static_cast<std::size_t>(n)));
  if (!cfg) {
    PyErr_Format(PyExc_ValueError, "invalid server config: %s", cfg.error().c_str());
    return nullptr;
  }

  std::shared_ptr<tolvane_store::Store> handle = store_of(store);
  std::shared_ptr<tolvane_server::RouteDispatcher> routes;
  std::shared_ptr<tolvane_server::RuleDispatcher> rules;
  std::shared_ptr<tolvane_server::Authenticator> auth;
  if (PyObject* d = optional_arg(dispatcher)) routes = make_route_bridge(d);
  if (PyObject* r = optional_arg(rule_dispatcher)) rules = make_rule_bridge(r);
  if (PyObject* a = optional_arg(authenticator)) auth = make_auth_bridge(a);
  install_exit_guard();

  // Declared outside the unlocked region because the macro pair opens and closes a C++ block. The
  // optional lets the result be built inside that block and read after it.
  std::optional<std::expected<std::unique_ptr<tolvane_server::Server>, tolvane_server::ServerError>> result;
  Py_BEGIN_ALLOW_THREADS
  result.emplace(tolvane_server::Server::start_with(std::move(*cfg), std::move(handle), std::move(routes), std::move(rules),
                                                    std::move(auth)));
  Py_END_ALLOW_THREADS
  drain_pending_releases();
  auto& started = *result;
  if (!started) {
    PyErr_SetString(PyExc_RuntimeError, started.error().text().c_str());
    return nullptr;
  }
  std::shared_ptr<tolvane_server::Server> srv(std::move(*started));

  auto* tp = reinterpret_cast<PyTypeObject*>(server_type());
  if (!tp) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) {
    Py_BEGIN_ALLOW_THREADS
    srv.reset();
    Py_END_ALLOW_THREADS
    return nullptr;
  }
  auto* o = reinterpret_cast<ServerObject*>(obj);
  o->port = srv->addr().port;
  std::string url = srv->state() ? srv->state()->public_url() : std::string();
  o->url = PyUnicode_FromStringAndSize(url.data(), static_cast<Py_ssize_t>(url.size()));
  o->mu = new std::mutex();
  o->handle = new std::shared_ptr<tolvane_server::Server>(std::move(srv));
  // Checked after the mutex and the handle are in place, so that dropping the object runs the full
  // dealloc and shuts down the server that has already started.
  if (!o->url) {
    Py_DECREF(obj);
    return nullptr;
  }
  return obj;
}

PyObject* server_port(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(reinterpret_cast<ServerObject*>(self)->port);
}

PyObject* server_url(PyObject* self, void*) {
  PyObject* u = reinterpret_cast<ServerObject*>(self)->url;
  Py_INCREF(u);
  return u;
}

// Returns a reference of the caller's own, or an empty pointer after a stop. With `take` the
// object's handle is emptied in the same locked step, so when two threads call stop at once, one
// gets the server and the other gets nothing.
std::shared_ptr<tolvane_server::Server> copy_handle(ServerObject* o, bool take) {
  std::lock_guard lock(*o->mu);
  if (!o->handle) return nullptr;
  if (take) return std::exchange(*o->handle, nullptr);
  return *o->handle;
}

PyObject* server_wait(PyObject* self, PyObject* timeout) {
  // -1.0 is both a legal value and the error mark of PyFloat_AsDouble, so PyErr_Occurred decides.
  // Whatever the conversion raised is replaced by one TypeError.
  double secs = PyFloat_AsDouble(timeout);
  if (secs == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "argument 'timeout' must be a number");
    return nullptr;
  }
  auto* o = reinterpret_cast<ServerObject*>(self);
  std::shared_ptr<tolvane_server::Server> h;
  // This value stands when the handle is already empty: a wait that starts after a stop returns
  // True at once.
  bool done = true;
  Py_BEGIN_ALLOW_THREADS
  h = copy_handle(o, false);
  if (h) done = h->wait(secs);
  h.reset();
  Py_END_ALLOW_THREADS
  drain_pending_releases();
  return PyBool_FromLong(done ? 1 : 0);
}

PyObject* server_stop(PyObject* self, PyObject*) {
  auto* o = reinterpret_cast<ServerObject*>(self);
  std::shared_ptr<tolvane_server::Server> h;
  // The handle is taken before the server is stopped, so a second stop finds nothing and returns
  // at once, even while the first is still running. A waiting thread holds its own copy, which
  // keeps the server object alive until both have let go.
  Py_BEGIN_ALLOW_THREADS
  h = copy_handle(o, true);
  if (h) h->stop();
  h.reset();
  Py_END_ALLOW_THREADS
  drain_pending_releases();
  Py_RETURN_NONE;
}

// `start` takes three parameters, unlike a PyCFunction. The cast by way of `void (*)()` lets it
// sit in the table, and METH_KEYWORDS makes Python call it with its true signature.
PyMethodDef server_methods[] = {
    {"start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(server_start)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "start(store, config, dispatcher=None, rule_dispatcher=None, authenticator=None)\n--\n\n"
     "Start serving. `config` is the JSON form of ServeConfig; `dispatcher`\nis a callable handling custom routes."},
    {"wait", server_wait, METH_O,
     "wait($self, timeout)\n--\n\nWait up to `timeout` seconds; returns True once the server has stopped."},
    {"stop", server_stop, METH_NOARGS,
     "stop($self)\n--\n\nGraceful shutdown: stop accepting work, drain, checkpoint, remove\nthe discovery file. "
     "Engines keep running."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef server_getset[] = {
    {"port", server_port, nullptr, nullptr, nullptr},
    {"url", server_url, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot server_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
    {Py_tp_methods, server_methods},
    {Py_tp_getset, server_getset},
    {0, nullptr},
};

// Direct instantiation is barred so that instances come from `start` with their fields filled in;
// the mutex and the URL are used without null checks.
PyType_Spec server_spec = {"_core.Server", sizeof(ServerObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, server_slots};

// Callers borrow the reference. A failed attempt leaves the pointer null, so the next call tries
// again.
PyObject* server_type() {
  static PyObject* type = nullptr;
  if (!type) type = PyType_FromSpec(&server_spec);
  return type;
}

}  // namespace

PyObject* server_class() { return server_type(); }

}  // namespace tolvane_py
