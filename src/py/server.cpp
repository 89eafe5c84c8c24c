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

#include "py/store.hpp"
#include "server/config.hpp"
#include "server/server.hpp"
#include "server/state.hpp"

namespace tolvane_py {
namespace {

// ---- References held by server threads ----
//
// A bridge owns one strong reference to its Python object. Server threads may drop the last
// bridge without the interpreter lock (which the limited API cannot test), so the reference is
// always queued and released the next time this module holds the lock.
std::mutex pending_mu;
std::vector<PyObject*> pending_releases;

void drain_pending_releases() {  // interpreter lock held
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pending_mu);
    batch.swap(pending_releases);
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

class PyRef {
 public:
  explicit PyRef(PyObject* o) : obj_(o) { Py_INCREF(o); }
  ~PyRef() {
    std::lock_guard lock(pending_mu);
    pending_releases.push_back(obj_);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyObject* get() const { return obj_; }

 private:
  PyObject* obj_;
};

// Custom routes and code rules: the bridges hold their callables; calling them comes with the
// request and rule bridges.
class PyRouteHolder {
 public:
  explicit PyRouteHolder(PyObject* o) : ref_(o) {}

 private:
  PyRef ref_;
};

class PyRuleDispatcher final : public tolvane_server::RuleDispatcher {
 public:
  explicit PyRuleDispatcher(PyObject* o) : ref_(o) {}

 private:
  PyRef ref_;
};

// The sign-in check: the callable gets the credential and answers a user name, None or "".
class PyAuthenticator final : public tolvane_server::Authenticator {
 public:
  explicit PyAuthenticator(PyObject* o) : ref_(o) {}

  std::optional<std::string> authenticate(const std::string& credential) override {
    PyGILState_STATE g = PyGILState_Ensure();
    std::optional<std::string> user;
    PyObject* result = PyObject_CallFunction(ref_.get(), "s#", credential.data(),
                                             static_cast<Py_ssize_t>(credential.size()));
    if (!result) {
      PyErr_Print();
    } else if (result == Py_None) {
    } else if (PyUnicode_Check(result)) {
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(result, &n);
      if (!s) {
        PyErr_Print();
      } else if (n > 0) {
        user.emplace(s, static_cast<std::size_t>(n));
      }
    } else {
      PyObject* name = PyType_GetName(Py_TYPE(result));
      const char* text = name ? PyUnicode_AsUTF8AndSize(name, nullptr) : nullptr;
      std::fprintf(stderr, "tolvane: the authenticator returned %s, expected str or None; rejecting the credential\n",
                   text ? text : "?");
      if (!text) PyErr_Clear();
      Py_XDECREF(name);
    }
    Py_XDECREF(result);
    PyGILState_Release(g);
    return user;
  }

 private:
  PyRef ref_;
};

// ---- The class ----

struct ServerObject {
  PyObject_HEAD
  PyObject* url;
  unsigned port;
  std::mutex* mu;
  std::shared_ptr<tolvane_server::Server>* handle;  // empty after the first stop
  std::shared_ptr<PyRouteHolder>* dispatcher;       // held for the route bridge
};

PyObject* server_type();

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
  delete o->dispatcher;
  o->dispatcher = nullptr;
  delete o->mu;
  o->mu = nullptr;
  Py_CLEAR(o->url);
  drain_pending_releases();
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
  std::shared_ptr<PyRouteHolder> route_holder;
  std::shared_ptr<tolvane_server::RuleDispatcher> rules;
  std::shared_ptr<tolvane_server::Authenticator> auth;
  if (PyObject* d = optional_arg(dispatcher)) route_holder = std::make_shared<PyRouteHolder>(d);
  if (PyObject* r = optional_arg(rule_dispatcher)) rules = std::make_shared<PyRuleDispatcher>(r);
  if (PyObject* a = optional_arg(authenticator)) auth = std::make_shared<PyAuthenticator>(a);

  std::optional<std::expected<std::unique_ptr<tolvane_server::Server>, tolvane_server::ServerError>> result;
  Py_BEGIN_ALLOW_THREADS
  result.emplace(tolvane_server::Server::start_with(std::move(*cfg), std::move(handle), nullptr, std::move(rules),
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
  o->dispatcher = new std::shared_ptr<PyRouteHolder>(std::move(route_holder));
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

std::shared_ptr<tolvane_server::Server> copy_handle(ServerObject* o, bool take) {
  std::lock_guard lock(*o->mu);
  if (!o->handle) return nullptr;
  if (take) return std::exchange(*o->handle, nullptr);
  return *o->handle;
}

PyObject* server_wait(PyObject* self, PyObject* timeout) {
  double secs = PyFloat_AsDouble(timeout);
  if (secs == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "argument 'timeout' must be a number");
    return nullptr;
  }
  auto* o = reinterpret_cast<ServerObject*>(self);
  std::shared_ptr<tolvane_server::Server> h;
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
  Py_BEGIN_ALLOW_THREADS
  h = copy_handle(o, true);
  if (h) h->stop();
  h.reset();
  Py_END_ALLOW_THREADS
  drain_pending_releases();
  Py_RETURN_NONE;
}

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

PyType_Spec server_spec = {"_core.Server", sizeof(ServerObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, server_slots};

PyObject* server_type() {
  static PyObject* type = nullptr;
  if (!type) type = PyType_FromSpec(&server_spec);
  return type;
}

}  // namespace

PyObject* server_class() { return server_type(); }

}  // namespace tolvane_py
