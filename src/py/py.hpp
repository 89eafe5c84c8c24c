// The thin limited-API layer every class and function of `_core` is written on:
// owned references, interpreter-lock guards, argument parsing by position or keyword
// with the module's TypeError / OverflowError rules, and value conversions.
//
// Everything here needs the interpreter lock unless a comment says otherwise.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane_py {

// ---------------------------------------------------------------- owned references

// One owned (strong) reference to a Python object, or none.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (the result of most C API calls); null stays null.
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- interpreter lock

// Releases the interpreter lock for the guard's lifetime (the calling thread must hold it).
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock for the guard's lifetime, from any thread (also one the
// interpreter has never seen).
class GilAcquire {
 public:
  GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `f` with the interpreter lock released and returns its result. `f` must not
// touch Python objects.
template <class F>
decltype(auto) without_gil(F&& f) {
  GilRelease release;
  return std::forward<F>(f)();
}

// ---------------------------------------------------------------- raising

// Sets `type` with `message` (UTF-8; invalid bytes are replaced) and returns null.
PyObject* raise(PyObject* type, std::string_view message);
// Same, for call sites that report failure with -1 or false.
int raise_int(PyObject* type, std::string_view message);

// The short type name of an object ("int", "NoneType"), for error texts.
std::string type_name(PyObject* obj);

// Calls `body` and turns a C++ exception escaping it into a Python one (MemoryError for
// std::bad_alloc, RuntimeError with the text otherwise), so no exception crosses into
// the interpreter.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise(PyExc_RuntimeError, e.what());
  } catch (...) {
    return raise(PyExc_RuntimeError, "unexpected internal error");
  }
}

// ---------------------------------------------------------------- argument parsing

// The arguments of one call, matched against the parameter names of the callable.
// Every parameter may be given by position or by keyword; the first `required` have no
// default. After construction `ok()` tells whether matching succeeded (else a
// TypeError is set). The converters then read slot `i`: they return false with the
// Python error set, and leave `out` alone when the argument is absent (so `out` holds
// the default).
//
//   Params p("Store.open", args, kwargs, {"home"}, 0);
//   std::optional<std::string> home;
//   if (!p.ok() || !p.opt_str(0, home)) return nullptr;
class Params {
 public:
  Params(const char* function, PyObject* args, PyObject* kwargs,
         std::initializer_list<const char*> names, std::size_t required);

  bool ok() const noexcept { return ok_; }
  // The argument in slot `i` (borrowed), or null when it was not given.
  PyObject* get(std::size_t i) const noexcept { return slots_[i]; }
  bool given(std::size_t i) const noexcept { return slots_[i] != nullptr; }
  const char* name(std::size_t i) const noexcept { return names_[i]; }
  const char* function() const noexcept { return function_; }

  // Text: exactly a `str` (subclasses included), UTF-8, embedded NULs kept.
  bool str(std::size_t i, std::string& out);
  // Text or None; None and absence leave `out` empty.
  bool opt_str(std::size_t i, std::optional<std::string>& out);
  // Integers: `int` (and its subclasses); out of range gives OverflowError.
  bool i64(std::size_t i, std::int64_t& out);
  bool opt_i64(std::size_t i, std::optional<std::int64_t>& out);
  bool u64(std::size_t i, std::uint64_t& out);
  bool i32(std::size_t i, std::int32_t& out);
  bool u32(std::size_t i, std::uint32_t& out);
  bool u8(std::size_t i, std::uint8_t& out);
  // A flag: exactly `True` or `False`.
  bool boolean(std::size_t i, bool& out);
  // A number: `float` or `int`.
  bool f64(std::size_t i, double& out);
  // A sequence of `str` (a bare `str` is refused); None and absence leave `out` empty.
  bool opt_str_list(std::size_t i, std::optional<std::vector<std::string>>& out);

  // Raises TypeError "{function}() argument '{name}' must be {expected}, not {type}".
  bool type_error(std::size_t i, std::string_view expected);

 private:
  const char* function_;
  std::vector<const char*> names_;
  std::vector<PyObject*> slots_;
  bool ok_ = false;
};

// The OverflowError text of every integer argument out of range.
inline constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";

// ---------------------------------------------------------------- conversions to Python

// `str` from UTF-8 text; invalid bytes raise UnicodeDecodeError.
Ref to_py_str(std::string_view s);
// `str` from bytes that should be UTF-8 (paths): invalid sequences become U+FFFD.
Ref to_py_str_lossy(std::string_view s);
Ref to_py_int(std::int64_t v);
Ref to_py_uint(std::uint64_t v);
Ref to_py_bool(bool v);
Ref to_py_float(double v);
Ref py_none();
// `bytes` holding exactly these bytes.
Ref to_py_bytes(std::string_view s);
// A new `list` of `str`.
Ref to_py_str_list(const std::vector<std::string_view>& items);
// A new `list` of 2-tuples of `str` (headers, path parameters).
Ref to_py_str_pairs(const std::vector<std::pair<std::string, std::string>>& items);

// A new tuple holding the given references (which must all be set); null when one is
// null (an error is then already set).
Ref make_tuple(std::initializer_list<Ref> items);

// UTF-8 text of a `str` object (which must be one); nullopt with an error set when the
// text cannot be encoded (lone surrogates).
std::optional<std::string> utf8_of(PyObject* str);

// ---------------------------------------------------------------- registration

// Appends `name` to the module's `__all__` (made when missing) and sets the attribute.
// Returns 0, or -1 with an error set.
int add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace tolvane_py

namespace tolvane_py {

// A function or method taking positional and keyword arguments, as a method-table entry.
using KwFunction = PyObject* (*)(PyObject*, PyObject*, PyObject*);
inline PyCFunction as_method(KwFunction f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace tolvane_py

namespace tolvane_py {

// A Python object made once per process, the first time it is asked for, and kept for
// the life of the process (types shared by every import of the module). The maker runs
// with the interpreter lock held; a caller that finds another thread making the object
// waits without the lock, so the maker can take it back if the interpreter released it
// meanwhile. A failed make leaves the cell empty, and the next call tries again.
class ProcessCell {
 public:
  using Make = PyObject* (*)();  // a new reference, or null with an error set
  explicit ProcessCell(Make make) noexcept : make_(make) {}

  // Borrowed reference, or null with an error set.
  PyObject* get() {
    if (PyObject* obj = obj_.load(std::memory_order_acquire)) return obj;
    if (!mutex_.try_lock()) {
      GilRelease release;
      mutex_.lock();
    }
    std::lock_guard<std::mutex> hold(mutex_, std::adopt_lock);
    if (PyObject* obj = obj_.load(std::memory_order_acquire)) return obj;
    PyObject* obj = make_();
    if (obj) obj_.store(obj, std::memory_order_release);
    return obj;
  }

 private:
  Make make_;
  std::atomic<PyObject*> obj_{nullptr};
  std::mutex mutex_;
};

}  // namespace tolvane_py
