// The limited-API helper layer: argument matching, converters and result builders.
#include "py/py.hpp"

#include <cstring>
#include <limits>

namespace tolvane_py {

// Gives the module's callables their error raising, argument matching and value conversion. A
// Params matches one call's arguments to slots in its constructor; its converters then read those
// slots by index, so ok() has to be checked first. Slots are borrowed, so the args and kwargs
// objects must outlive the Params. Failures leave a Python error set and come back as null, false,
// nullopt, -1 or an empty Ref, which callers just pass on; type_name instead clears its own
// errors.
PyObject* raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                             "replace"));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

int raise_int(PyObject* type, std::string_view message) {
  raise(type, message);
  return -1;
}

// Falls back to "object" and clears the error, because callers use the name while composing a
// TypeError of their own, and that is the one that should surface.
std::string type_name(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// The buffer from the API belongs to the `str` object, so the text is copied and can outlive it.
std::optional<std::string> utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (!s) return std::nullopt;
  return std::string(s, static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------- argument matching

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  // 'a', 'a' and 'b', 'a', 'b' and 'c': the interpreter's own wording.
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator depends on the position: with three names, i = 1 gives ", " and i = 2 gives ",
    // and "; with two names, i = 1 gives " and ".
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

// Each early return leaves ok_ false with a Python error set. Only the name pointers are kept, so
// the strings must outlive the object; literals do.
Params::Params(const char* function, PyObject* args, PyObject* kwargs,
               std::initializer_list<const char*> names, std::size_t required)
    : function_(function), names_(names), slots_(names.size(), nullptr) {
  const std::size_t total = names_.size();
  const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) return;
  // With 2 names, 1 required and 3 values given, the text reads "takes from 1 to 2 positional
  // arguments but 3 were given".
  if (static_cast<std::size_t>(npos) > total) {
    std::string msg = std::string(function) + "() takes ";
    if (required == total)
      msg += std::to_string(total);
    else
      msg += "from " + std::to_string(required) + " to " + std::to_string(total);
    msg += total == 1 && required == total ? " positional argument but " : " positional arguments but ";
    msg += std::to_string(npos) + (npos == 1 ? " was given" : " were given");
    raise(PyExc_TypeError, msg);
    return;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) slots_[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        raise(PyExc_TypeError, std::string(function) + "() keywords must be strings");
        return;
      }
      std::optional<std::string> k = utf8_of(key);
      if (!k) return;
      // An index equal to `total` means that no parameter has this name.
      std::size_t idx = total;
      for (std::size_t j = 0; j < total; ++j) {
        if (*k == names_[j]) {
          idx = j;
          break;
        }
      }
      if (idx == total) {
        raise(PyExc_TypeError,
              std::string(function) + "() got an unexpected keyword argument '" + *k + "'");
        return;
      }
      // Dict keys are unique, so a filled slot here means that the argument was also given by
      // position.
      if (slots_[idx]) {
        raise(PyExc_TypeError,
              std::string(function) + "() got multiple values for argument '" + *k + "'");
        return;
      }
      slots_[idx] = value;
    }
  }

  std::vector<const char*> missing;
  // Only the first `required` slots are checked; a later one may stay null, which the converters
  // take as "keep the default".
  for (std::size_t j = 0; j < required && j < total; ++j)
    if (!slots_[j]) missing.push_back(names_[j]);
  if (!missing.empty()) {
    std::string msg = std::string(function) + "() missing " + std::to_string(missing.size()) +
                      " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                      quoted_list(missing);
    raise(PyExc_TypeError, msg);
    return;
  }
  ok_ = true;
}

// The slot must be filled, since its object's type is read for the message. Always returns false,
// so a converter can return the call directly.
bool Params::type_error(std::size_t i, std::string_view expected) {
  std::string msg = std::string(function_) + "() argument '" + names_[i] + "' must be " +
                    std::string(expected) + ", not " + type_name(slots_[i]);
  raise(PyExc_TypeError, msg);
  return false;
}

bool Params::str(std::size_t i, std::string& out) {
  PyObject* v = slots_[i];
  if (!v) return true;
  if (!PyUnicode_Check(v)) return type_error(i, "str");
  std::optional<std::string> s = utf8_of(v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool Params::opt_str(std::size_t i, std::optional<std::string>& out) {
  PyObject* v = slots_[i];
  if (!v || v == Py_None) return true;
  if (!PyUnicode_Check(v)) return type_error(i, "str or None");
  std::optional<std::string> s = utf8_of(v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

namespace {

// Reads an `int` argument as a signed 64-bit value; `in_range` is false when it does not
// fit. Returns false only for a wrong type or an interpreter failure.
bool read_long(Params& p, std::size_t i, long long& out, bool& in_range) {
  PyObject* v = p.get(i);
  // The object is used without a null check, so callers rule out an absent argument first.
  if (!PyLong_Check(v)) return p.type_error(i, "int");
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  // -1 is also a valid value, so only a pending error marks a failure. An int too large for 64
  // bits also yields -1, but with `overflow` set and no error, and is reported through `in_range`.
  if (x == -1 && PyErr_Occurred()) return false;
  in_range = overflow == 0;
  out = x;
  return true;
}

bool overflow() {
  raise(PyExc_OverflowError, kOutOfRange);
  return false;
}

}  // namespace

bool Params::i64(std::size_t i, std::int64_t& out) {
  if (!slots_[i]) return true;
  long long x = 0;
  bool in_range = true;
  if (!read_long(*this, i, x, in_range)) return false;
  if (!in_range) return overflow();
  out = static_cast<std::int64_t>(x);
  return true;
}

bool Params::opt_i64(std::size_t i, std::optional<std::int64_t>& out) {
  PyObject* v = slots_[i];
  if (!v || v == Py_None) return true;
  // Checked here, before i64 does its own check, so that the message says "int or None" rather
  // than "int".
  if (!PyLong_Check(v)) return type_error(i, "int or None");
  std::int64_t x = 0;
  if (!i64(i, x)) return false;
  out = x;
  return true;
}

bool Params::u64(std::size_t i, std::uint64_t& out) {
  PyObject* v = slots_[i];
  if (!v) return true;
  if (!PyLong_Check(v)) return type_error(i, "int");
  unsigned long long x = PyLong_AsUnsignedLongLong(v);
  // The largest 64-bit value, 18446744073709551615, equals the error marker, so the pending error
  // decides.
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative and too large ints both arrive as OverflowError; its text is replaced by
    // kOutOfRange, as for the other integer converters. Other errors pass through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    return overflow();
  }
  out = static_cast<std::uint64_t>(x);
  return true;
}

namespace {

// Reads 64 bits first, then compares with the limits of T: for u8, 255 is stored and 256 raises
// OverflowError. `in_range` must be tested too, because an overflowing int leaves x at -1, which
// would pass as a valid i32.
template <class T>
bool narrow(Params& p, std::size_t i, T& out) {
  if (!p.get(i)) return true;
  long long x = 0;
  bool in_range = true;
  if (!read_long(p, i, x, in_range)) return false;
  if (!in_range || x < static_cast<long long>(std::numeric_limits<T>::min()) ||
      x > static_cast<long long>(std::numeric_limits<T>::max()))
    return overflow();
  out = static_cast<T>(x);
  return true;
}

}  // namespace

bool Params::i32(std::size_t i, std::int32_t& out) { return narrow(*this, i, out); }
bool Params::u32(std::size_t i, std::uint32_t& out) { return narrow(*this, i, out); }
bool Params::u8(std::size_t i, std::uint8_t& out) { return narrow(*this, i, out); }

bool Params::boolean(std::size_t i, bool& out) {
  PyObject* v = slots_[i];
  if (!v) return true;
  // The ints 0 and 1 are refused. True is a single object, so comparing pointers is enough below.
  if (!PyBool_Check(v)) return type_error(i, "bool");
  out = v == Py_True;
  return true;
}

bool Params::f64(std::size_t i, double& out) {
  PyObject* v = slots_[i];
  if (!v) return true;
  // `bool` is a subclass of `int`, so True is accepted and becomes 1.0.
  if (!PyFloat_Check(v) && !PyLong_Check(v)) return type_error(i, "float");
  double x = PyFloat_AsDouble(v);
  if (x == -1.0 && PyErr_Occurred()) return false;
  out = x;
  return true;
}

bool Params::opt_str_list(std::size_t i, std::optional<std::vector<std::string>>& out) {
  PyObject* v = slots_[i];
  if (!v || v == Py_None) return true;
  // A `str` is itself a sequence, so without the first test "ab" would be read as the items "a"
  // and "b".
  if (PyUnicode_Check(v) || !PySequence_Check(v)) return type_error(i, "a sequence of str or None");
  Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return false;
  std::vector<std::string> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    Ref item = Ref::steal(PySequence_GetItem(v, k));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      raise(PyExc_TypeError, std::string(function_) + "() argument '" + names_[i] + "' item " +
                                 std::to_string(k) + " must be str, not " + type_name(item.get()));
      return false;
    }
    std::optional<std::string> s = utf8_of(item.get());
    if (!s) return false;
    items.push_back(std::move(*s));
  }
  // Assigned only once every item has converted, so a failure midway leaves `out` untouched.
  out = std::move(items);
  return true;
}

// ---------------------------------------------------------------- results

Ref to_py_str(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref to_py_str_lossy(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

Ref to_py_int(std::int64_t v) { return Ref::steal(PyLong_FromLongLong(v)); }
Ref to_py_uint(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
// A Ref gives up one reference when destroyed, so the shared True and False objects need one added
// first.
Ref to_py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref to_py_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
Ref py_none() { return Ref::borrow(Py_None); }

Ref to_py_bytes(std::string_view s) {
  return Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref to_py_str_pairs(const std::vector<std::pair<std::string, std::string>>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < items.size(); ++i) {
    Ref pair = make_tuple({to_py_str(items[i].first), to_py_str(items[i].second)});
    // PyList_SetItem takes over the reference even when it fails, hence release(). A failed string
    // conversion shows up here as a null pair.
    if (!pair || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release()) < 0) return {};
  }
  return list;
}

Ref to_py_str_list(const std::vector<std::string_view>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < items.size(); ++i) {
    Ref s = to_py_str(items[i]);
    if (!s) return {};
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release()) < 0) return {};
  }
  return list;
}

Ref make_tuple(std::initializer_list<Ref> items) {
  // Lets callers pass conversions in unchecked: the first null ends the call with that
  // conversion's error still set.
  for (const Ref& r : items)
    if (!r) return {};
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return {};
  Py_ssize_t i = 0;
  for (const Ref& r : items) {
    // Elements of an initializer_list are const and can't be released, so a copy adds the
    // reference that PyTuple_SetItem takes over.
    Ref item = r;
    if (PyTuple_SetItem(t.get(), i++, item.release()) < 0) return {};
  }
  return t;
}

// ---------------------------------------------------------------- registration

int add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (!dict) return -1;
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  Ref made;
  if (!all) {
    made = Ref::steal(PyList_New(0));
    if (!made) return -1;
    // The dict takes its own reference to the new list, so `made` can drop its one on return.
    if (PyDict_SetItemString(dict, "__all__", made.get()) < 0) return -1;
    all = made.get();
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  if (PyList_Append(all, text.get()) < 0) return -1;
  // Adds a reference instead of taking the caller's, so borrowed type objects can be passed as
  // `value`.
  return PyModule_AddObjectRef(module, name, value);
}

}  // namespace tolvane_py
