// The variable and task-state methods of `Store`. Secret variables are encrypted with the key
// of the store's home directory before they are written and decrypted after they are read; the
// key never reaches Python, and the store work (encryption included) runs without the
// interpreter lock.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/model/model.hpp"
#include "py/errors.hpp"
#include "py/records.hpp"
#include "py/store.hpp"
#include "store/read/read.hpp"
#include "store/secrets.hpp"
#include "store/writes.hpp"

namespace tolvane_py {
namespace {

using tolvane_store::Store;
using tolvane_store::StoreError;
using tolvane_store::secrets::SecretError;

// set_variable(name, value, tags="[]", secret=False)
PyObject* set_variable(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The trailing 2 counts the required arguments: name and value must be given, while tags and
    // secret keep the initial values below when left out.
    Params p("set_variable", args, kwargs, {"name", "value", "tags", "secret"}, 2);
    std::string name, value, tags = "[]";
    bool secret = false;
    // Conversion stops at the first argument that fails. The Python exception is already set by
    // then, so returning nullptr is enough to raise it.
    if (!p.ok() || !p.str(0, name) || !p.str(1, value) || !p.str(2, tags) || !p.boolean(3, secret))
      return nullptr;
    // A refused encryption writes nothing and is reported as an invalid input.
    auto done = with_store(self, [&](Store& s) -> std::expected<void, StoreError> {
      // From here to the end of the lambda only C++ values may be touched, because the interpreter
      // lock is not held. Python objects are read before with_store and built after it.
      std::string stored;
      if (secret) {
        auto sealed = tolvane_store::secrets::encrypt(s.home(), value);
        // The encryption error is wrapped in a StoreError so that it leaves through the same
        // result as a failed write; the single check of done below then handles both.
        if (!sealed) return std::unexpected(StoreError(tolvane_store::error::Invalid{sealed.error().message()}));
        stored = std::move(*sealed);
      } else {
        stored = std::move(value);
      }
      // The flag has to travel with the text: read_plain decides by row.secret alone whether to
      // decrypt, so a flag that disagreed with the branch above would make it return ciphertext or
      // try to decrypt plain text.
      return tolvane_store::set_variable(s, name, stored, tags, secret);
    });
    if (!done) return raise_store_error(done.error());
    return py_none().release();
  });
}

// The plain value of a variable (a secret decrypted), with its secret flag; none when no
// variable has the name. Every failure is a RuntimeError with its text.
using Plain = std::optional<std::pair<std::string, bool>>;

// Store errors and secret errors have different types, so both are reduced to their message here.
// The result has two layers: the outer one tells failure from success, the inner optional tells a
// missing name from a found one.
std::expected<Plain, std::string> read_plain(Store& s, const std::string& name) {
  auto found = s.get_variable(name);
  if (!found) return std::unexpected(found.error().message());
  if (!*found) return Plain();
  // These are references into found, not copies, which lets the plain text be moved out below.
  auto& [row, stored] = **found;
  if (!row.secret) return Plain(std::in_place, std::move(stored), false);
  // The key is found through s.home(), as in set_variable; both sides must use the same home or
  // stored secrets become unreadable.
  auto plain = tolvane_store::secrets::decrypt(s.home(), stored);
  if (!plain) return std::unexpected(plain.error().message());
  return Plain(std::in_place, std::move(*plain), true);
}

// Shared body of the two getters. They differ only in answer, which turns the (text, secret flag)
// pair into the Python result; it runs after with_store has returned, so it may create Python
// objects.
template <class Answer>
PyObject* get_plain(const char* fn, PyObject* self, PyObject* args, PyObject* kwargs, Answer answer) {
  return guarded([&]() -> PyObject* {
    Params p(fn, args, kwargs, {"name"}, 1);
    std::string name;
    if (!p.ok() || !p.str(0, name)) return nullptr;
    // Decryption happens inside this call too, so both the read and the cipher work run without
    // the interpreter lock.
    auto plain = with_store(self, [&](Store& s) { return read_plain(s, name); });
    if (!plain) return raise(PyExc_RuntimeError, plain.error());
    // The first test asked whether the read failed; this one asks whether the variable exists. A
    // missing name therefore gives None and no exception.
    if (!*plain) return py_none().release();
    return answer(**plain).release();
  });
}

// Drops the secret flag, so a caller cannot tell from the result whether the text was stored
// encrypted.
PyObject* get_variable(PyObject* self, PyObject* args, PyObject* kwargs) {
  return get_plain("get_variable", self, args, kwargs,
                   [](const std::pair<std::string, bool>& v) { return to_py_str(v.first); });
}

// A found variable gives a pair, for example ("1", False) for a plain variable holding 1. A
// missing name gives a bare None rather than a pair, so callers must test for None before
// unpacking.
PyObject* get_variable_flagged(PyObject* self, PyObject* args, PyObject* kwargs) {
  return get_plain("get_variable_flagged", self, args, kwargs, [](const std::pair<std::string, bool>& v) {
    return make_tuple({to_py_str(v.first), to_py_bool(v.second)});
  });
}

PyObject* delete_variable(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("delete_variable", args, kwargs, {"name"}, 1);
    std::string name;
    if (!p.ok() || !p.str(0, name)) return nullptr;
    auto deleted = with_store(self, [&](Store& s) { return tolvane_store::delete_variable(s, name); });
    // This tests for a store failure only. A successful call that answered false passes on and is
    // returned to Python as False.
    if (!deleted) return raise_store_error(deleted.error());
    return to_py_bool(*deleted).release();
  });
}

// list_variables(): every variable by name, secrets masked.
PyObject* list_variables(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("list_variables", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    auto rows = with_store(self, [](Store& s) { return s.list_variables(); });
    if (!rows) return raise_store_error(rows.error());
    // Nothing on this path decrypts: the rows go from the store straight to JSON, and read_plain
    // is not involved.
    return records_json(*rows).release();
  });
}

// Looks up one value by run, scope and key, all three required. The value is returned as the
// stored text, without being parsed here.
PyObject* task_state_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("task_state_get", args, kwargs, {"run_id", "scope", "key"}, 3);
    std::int64_t run_id = 0;
    std::string scope, key;
    if (!p.ok() || !p.i64(0, run_id) || !p.str(1, scope) || !p.str(2, key)) return nullptr;
    auto value = with_store(self, [&](Store& s) { return s.task_state_get(run_id, scope, key); });
    if (!value) return raise_store_error(value.error());
    // An absent entry is an empty optional inside a successful result and becomes None; only a
    // store failure raises.
    if (!*value) return py_none().release();
    return to_py_str(**value).release();
  });
}

// The value is handed to the store as text and is not checked for being JSON here. The boolean
// answer of the store is returned as it is, so False is a normal result and not an error.
PyObject* task_state_set(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("task_state_set", args, kwargs, {"run_id", "scope", "key", "value"}, 4);
    std::int64_t run_id = 0;
    std::string scope, key, value;
    if (!p.ok() || !p.i64(0, run_id) || !p.str(1, scope) || !p.str(2, key) || !p.str(3, value)) return nullptr;
    auto set = with_store(self, [&](Store& s) { return tolvane_store::task_state_set(s, run_id, scope, key, value); });
    if (!set) return raise_store_error(set.error());
    return to_py_bool(*set).release();
  });
}

// Takes the same three-part key as task_state_get and passes the store's boolean on, with errors
// raised separately.
PyObject* task_state_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("task_state_delete", args, kwargs, {"run_id", "scope", "key"}, 3);
    std::int64_t run_id = 0;
    std::string scope, key;
    if (!p.ok() || !p.i64(0, run_id) || !p.str(1, scope) || !p.str(2, key)) return nullptr;
    auto deleted =
        with_store(self, [&](Store& s) { return tolvane_store::task_state_delete(s, run_id, scope, key); });
    if (!deleted) return raise_store_error(deleted.error());
    return to_py_bool(*deleted).release();
  });
}

// Needs only the run id; the rows of all scopes that the store returns are turned into JSON after
// the interpreter lock is held again.
PyObject* task_state_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("task_state_list", args, kwargs, {"run_id"}, 1);
    std::int64_t run_id = 0;
    if (!p.ok() || !p.i64(0, run_id)) return nullptr;
    auto rows = with_store(self, [&](Store& s) { return s.task_state_list(run_id); });
    if (!rows) return raise_store_error(rows.error());
    return records_json(*rows).release();
  });
}

}  // namespace

// Appends to a table shared with other groups of methods. Growing the vector can move its entries,
// so pointers into t must be taken only after the last group has been added. Names and docs are
// string literals because PyMethodDef keeps bare pointers to them.
void add_store_variable_methods(std::vector<PyMethodDef>& t) {
  t.push_back(store_method("set_variable", &set_variable,
                           "set_variable($self, name, value, tags=..., secret=False)\n--\n\n"
                           "Set a variable; secrets are encrypted with the home's key."));
  // CPython reads the part of a doc string before the "--" line as the signature, and only if it
  // starts with the method's name. Renaming a method means changing the name, this text and the
  // one given to Params.
  t.push_back(store_method("get_variable", &get_variable,
                           "get_variable($self, name)\n--\n\n"
                           "Get a variable's plain JSON text (secrets decrypted) or None."));
  t.push_back(store_method("get_variable_flagged", &get_variable_flagged,
                           "get_variable_flagged($self, name)\n--\n\n"
                           "A variable's value (decrypted for a secret) with whether it is a secret,\n"
                           "so the offline reader knows what to register for log masking."));
  t.push_back(store_method("delete_variable", &delete_variable, "delete_variable($self, name)\n--\n\n"));
  t.push_back(store_method("list_variables", &list_variables, "list_variables($self)\n--\n\n"));
  t.push_back(store_method("task_state_get", &task_state_get,
                           "task_state_get($self, run_id, scope, key)\n--\n\n"
                           "One task state value (JSON text) from the run or the runs it continues."));
  t.push_back(store_method("task_state_set", &task_state_set, "task_state_set($self, run_id, scope, key, value)\n--\n\n"));
  t.push_back(store_method("task_state_delete", &task_state_delete,
                           "task_state_delete($self, run_id, scope, key)\n--\n\n"));
  t.push_back(store_method("task_state_list", &task_state_list,
                           "task_state_list($self, run_id)\n--\n\nEvery task state entry of a run, as JSON."));
}

}  // namespace tolvane_py
