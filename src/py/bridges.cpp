// The Python bridges of the server: custom routes, the authenticator and code rules.
#include "py/bridges.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "py/py.hpp"

namespace tolvane_py {
namespace json = tolvane_core::json;
namespace {

// ---- References held by server threads ----
//
// A bridge owns one strong reference to its Python object. Server threads may drop the last
// bridge without the interpreter lock (which the limited API cannot test), so the reference is
// queued and released the next time this module holds the lock.
std::mutex pending_mu;
std::vector<PyObject*> pending_releases;
// Interpreter exit: once set, no bridge call enters Python; `inflight` counts the calls inside.
std::mutex exit_mu;
std::condition_variable exit_cv;
bool exiting = false;
int inflight = 0;
constexpr auto kExitWait = std::chrono::seconds(10);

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

// "TypeName: message" of the pending exception, which stays pending.
std::string pending_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = value ? type_name(value) : std::string("Exception");
  std::string message;
  if (value) {
    Ref s = Ref::steal(PyObject_Str(value));
    if (s) {
      if (auto m = utf8_of(s.get())) message = *m;
    }
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return text + ": " + message;
}

// Prints the pending exception with its traceback, without recording it as the last exception.
// SystemExit is printed through the traceback module: the interpreter's own printer would end
// the process, and a callable of the server must not be able to stop it that way.
void print_pending() {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_PrintEx(0);
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(tb);
  Ref module = Ref::steal(PyImport_ImportModule("traceback"));
  Ref done;
  if (module)
    done = Ref::steal(PyObject_CallMethod(module.get(), "print_exception", "OOO", type ? type : Py_None,
                                          value ? value : Py_None, tb ? tb : Py_None));
  PyErr_Clear();
}

tolvane_server::DispatchResponse internal(const std::string& message) {
  tolvane_server::DispatchResponse r;
  r.status = 500;
  r.headers.emplace_back("content-type", "application/json");
  json::Object o;
  o.emplace("error", message);
  r.body = json::Value(std::move(o)).dump();
  return r;
}

// ---- Result checks of the route bridge; each returns false with a Python error set ----

bool read_status(PyObject* item, std::uint16_t& out) {
  if (!PyLong_Check(item)) {
    PyErr_Format(PyExc_TypeError, "status must be an int, not %s", type_name(item).c_str());
    return false;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || v < 0 || v > 65535) {
    PyErr_SetString(PyExc_OverflowError, "status must be between 0 and 65535");
    return false;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool read_text(PyObject* o, std::string& out) {
  auto s = utf8_of(o);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool read_headers(PyObject* item, std::vector<std::pair<std::string, std::string>>& out) {
  if (PyUnicode_Check(item) || !PySequence_Check(item)) {
    PyErr_Format(PyExc_TypeError, "headers must be a sequence of (str, str) tuples, not %s",
                 type_name(item).c_str());
    return false;
  }
  Py_ssize_t n = PySequence_Size(item);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref pair = Ref::steal(PySequence_GetItem(item, i));
    if (!pair) return false;
    if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2) {
      PyErr_Format(PyExc_TypeError, "header %zd must be a (str, str) tuple, not %s", i,
                   type_name(pair.get()).c_str());
      return false;
    }
    PyObject* name = PyTuple_GetItem(pair.get(), 0);
    PyObject* value = PyTuple_GetItem(pair.get(), 1);
    if (!name || !value) return false;
    if (!PyUnicode_Check(name) || !PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError, "header %zd must hold two str, not (%s, %s)", i, type_name(name).c_str(),
                   type_name(value).c_str());
      return false;
    }
    std::pair<std::string, std::string> h;
    if (!read_text(name, h.first) || !read_text(value, h.second)) return false;
    out.push_back(std::move(h));
  }
  return true;
}

bool read_body(PyObject* item, std::string& out) {
  if (PyBytes_Check(item)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(item, &data, &n) < 0) return false;
    out.assign(data, static_cast<std::size_t>(n));
    return true;
  }
  if (PyByteArray_Check(item)) {
    const char* data = PyByteArray_AsString(item);
    Py_ssize_t n = PyByteArray_Size(item);
    if (!data || n < 0) return false;
    out.assign(data, static_cast<std::size_t>(n));
    return true;
  }
  if (PyUnicode_Check(item) || !PySequence_Check(item)) {
    PyErr_Format(PyExc_TypeError, "body must be bytes, not %s", type_name(item).c_str());
    return false;
  }
  Py_ssize_t n = PySequence_Size(item);
  if (n < 0) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref b = Ref::steal(PySequence_GetItem(item, i));
    if (!b) return false;
    if (!PyLong_Check(b.get())) {
      PyErr_Format(PyExc_TypeError, "body item %zd must be an int, not %s", i, type_name(b.get()).c_str());
      return false;
    }
    long v = PyLong_AsLong(b.get());
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > 255) {
      PyErr_SetString(PyExc_ValueError, "body bytes must be in range(0, 256)");
      return false;
    }
    out.push_back(static_cast<char>(v));
  }
  return true;
}

bool read_answer(PyObject* result, tolvane_server::DispatchResponse& out) {
  if (!PyTuple_Check(result)) {
    PyErr_Format(PyExc_TypeError, "expected a (status, headers, body) tuple, not %s", type_name(result).c_str());
    return false;
  }
  Py_ssize_t n = PyTuple_Size(result);
  if (n < 0) return false;
  auto at = [&](Py_ssize_t i) -> PyObject* {
    if (i >= n) {
      PyErr_Format(PyExc_IndexError, "tuple of %zd elements has no element %zd", n, i);
      return nullptr;
    }
    return PyTuple_GetItem(result, i);
  };
  PyObject* status = at(0);
  if (!status || !read_status(status, out.status)) return false;
  PyObject* headers = at(1);
  if (!headers || !read_headers(headers, out.headers)) return false;
  PyObject* body = at(2);
  return body && read_body(body, out.body);
}

// The lock for one bridge call, unless the interpreter is going away. Calls in progress are
// counted, so that interpreter exit can wait for them to leave Python first.
class CallGil {
 public:
  CallGil() {
    {
      std::lock_guard lock(exit_mu);
      held_ = !exiting;
      if (held_) ++inflight;
    }
    if (held_) state_ = PyGILState_Ensure();
  }
  ~CallGil() {
    if (!held_) return;
    drain_pending_releases();
    PyGILState_Release(state_);
    {
      std::lock_guard lock(exit_mu);
      --inflight;
    }
    exit_cv.notify_all();
  }
  CallGil(const CallGil&) = delete;
  CallGil& operator=(const CallGil&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
  PyGILState_STATE state_{};
};

class PyDispatcher final : public tolvane_server::RouteDispatcher {
 public:
  explicit PyDispatcher(PyObject* o) : ref_(o) {}

  tolvane_server::DispatchResponse dispatch(tolvane_server::DispatchRequest req) override {
    CallGil gil;
    if (!gil.held()) return internal("handler failed");
    Ref args = make_tuple({to_py_uint(req.route), to_py_str_lossy(req.method), to_py_str_lossy(req.path),
                           to_py_str_pairs(req.params), to_py_str_lossy(req.query),
                           to_py_str_pairs(req.headers), to_py_bytes(req.body)});
    Ref result;
    if (args) result = Ref::steal(PyObject_Call(ref_.get(), args.get(), nullptr));
    if (!result) {
      print_pending();
      PyErr_Clear();
      return internal("handler failed");
    }
    tolvane_server::DispatchResponse out;
    if (!read_answer(result.get(), out)) {
      std::string text = pending_error_text();
      PyErr_Clear();
      return internal("bad dispatcher response: " + text);
    }
    return out;
  }

 private:
  PyRef ref_;
};

// The sign-in check: the callable gets the credential and answers a user name, None or "".
class PyAuthenticator final : public tolvane_server::Authenticator {
 public:
  explicit PyAuthenticator(PyObject* o) : ref_(o) {}

  std::optional<std::string> authenticate(const std::string& credential) override {
    CallGil gil;
    if (!gil.held()) return std::nullopt;
    std::optional<std::string> user;
    Ref arg = to_py_str_lossy(credential);
    Ref result;
    if (arg) result = Ref::steal(PyObject_CallFunctionObjArgs(ref_.get(), arg.get(), nullptr));
    if (!result) {
      print_pending();
    } else if (result.get() == Py_None) {
    } else if (PyUnicode_Check(result.get())) {
      if (auto s = utf8_of(result.get())) {
        if (!s->empty()) user = std::move(*s);
      } else {
        print_pending();
      }
    } else {
      std::fprintf(stderr, "tolvane: the authenticator returned %s, expected str or None; rejecting the credential\n",
                   type_name(result.get()).c_str());
    }
    PyErr_Clear();
    return user;
  }

 private:
  PyRef ref_;
};

class PyRuleDispatcher final : public tolvane_server::RuleDispatcher {
 public:
  explicit PyRuleDispatcher(PyObject* o) : ref_(o) {}

  std::expected<json::Value, std::string> call(const std::string& callable, const json::Value& event,
                                               const json::Value& run) override {
    CallGil gil;
    if (!gil.held()) return std::unexpected(std::string("RuntimeError: the interpreter is shutting down"));
    Ref args = make_tuple({to_py_str_lossy(callable), to_py_str_lossy(event.dump()), to_py_str_lossy(run.dump())});
    Ref result;
    if (args) result = Ref::steal(PyObject_Call(ref_.get(), args.get(), nullptr));
    if (!result) {
      std::string text = pending_error_text();
      print_pending();
      PyErr_Clear();
      return std::unexpected(std::move(text));
    }
    json::Value answer;
    if (PyUnicode_Check(result.get())) {
      if (auto s = utf8_of(result.get())) {
        if (auto v = json::parse(*s)) answer = std::move(*v);
      }
    }
    PyErr_Clear();
    return answer;
  }

 private:
  PyRef ref_;
};

// Registered with atexit: refuse new bridge calls, then wait (without the interpreter lock, so
// that they can finish) for the calls still inside Python. A call that does not return within
// the bound is left behind rather than holding up the exit.
PyObject* mark_exiting(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock lock(exit_mu);
    exiting = true;
    exit_cv.wait_for(lock, kExitWait, [] { return inflight == 0; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef exit_def = {"_tolvane_exit_guard", mark_exiting, METH_NOARGS, nullptr};

}  // namespace

void drain_pending_releases() {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pending_mu);
    batch.swap(pending_releases);
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

void install_exit_guard() {
  static bool installed = false;
  if (installed) return;
  Ref fn = Ref::steal(PyCFunction_New(&exit_def, nullptr));
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref done;
  if (fn && atexit) done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  if (done) {
    installed = true;
  } else {
    PyErr_Clear();
  }
}

bool interpreter_exiting() {
  std::lock_guard lock(exit_mu);
  return exiting;
}

std::shared_ptr<tolvane_server::RouteDispatcher> make_route_bridge(PyObject* callable) {
  return std::make_shared<PyDispatcher>(callable);
}
std::shared_ptr<tolvane_server::Authenticator> make_auth_bridge(PyObject* callable) {
  return std::make_shared<PyAuthenticator>(callable);
}
std::shared_ptr<tolvane_server::RuleDispatcher> make_rule_bridge(PyObject* callable) {
  return std::make_shared<PyRuleDispatcher>(callable);
}

}  // namespace tolvane_py
