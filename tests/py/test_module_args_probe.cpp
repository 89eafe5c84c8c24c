// A small extension module built by test_module_args.py from the module's own helper
// layer (src/py/py.cpp, src/py/errors.cpp), so the argument rules and the store-error
// mapping can be checked directly from Python.
#include <Python.h>

#include "py/errors.hpp"
#include "py/py.hpp"

using namespace tolvane_py;

namespace {

// An empty string stays an empty string; only a missing value becomes None.
Ref opt_to_py(const std::optional<std::string>& v) { return v ? to_py_str(*v) : py_none(); }

// probe(text, number, big, flag, real=0.0, small=0, tiny=0, word=0, maybe=None,
//       maybe_number=None, items=None) -> a tuple of the converted values
PyObject* probe(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The 4 makes the arguments from text to flag required. The getters below address an argument
    // by its position in this list, so 0 is text and 10 is items.
    Params p("probe", args, kwargs,
             {"text", "number", "big", "flag", "real", "small", "tiny", "word", "maybe",
              "maybe_number", "items"},
             4);
    std::string text;
    std::int64_t number = 0;
    std::uint64_t big = 0;
    bool flag = false;
    double real = 0.0;
    std::int32_t small = 0;
    std::uint8_t tiny = 0;
    std::uint32_t word = 0;
    std::optional<std::string> maybe;
    std::optional<std::int64_t> maybe_number;
    std::optional<std::vector<std::string>> items;
    // The chain stops at the first getter that fails, so later arguments are not looked at: with
    // both number and tiny bad, the error is the one for number.
    if (!p.ok() || !p.str(0, text) || !p.i64(1, number) || !p.u64(2, big) || !p.boolean(3, flag) ||
        !p.f64(4, real) || !p.i32(5, small) || !p.u8(6, tiny) || !p.u32(7, word) ||
        !p.opt_str(8, maybe) || !p.opt_i64(9, maybe_number) || !p.opt_str_list(10, items))
      return nullptr;
    // The test is on the optional, not on its size: items that hold an empty list come back as an
    // empty list, not as None.
    Ref list = py_none();
    if (items) {
      // The views point into the strings of `items`, which must stay unchanged until the list is
      // built.
      std::vector<std::string_view> views(items->begin(), items->end());
      list = to_py_str_list(views);
    }
    return make_tuple({to_py_str(text), to_py_int(number), to_py_uint(big), to_py_bool(flag),
                       to_py_float(real), to_py_int(small), to_py_int(tiny), to_py_uint(word),
                       opt_to_py(maybe), maybe_number ? to_py_int(*maybe_number) : py_none(), list})
        .release();
  });
}

// With no names and none required, `p.ok()` alone decides the result.
PyObject* nothing(PyObject*, PyObject* args, PyObject* kwargs) {
  Params p("nothing", args, kwargs, {}, 0);
  if (!p.ok()) return nullptr;
  return py_none().release();
}

// store_error(kind, display, reason, existing): raises what the mapping gives.
PyObject* store_error(PyObject*, PyObject* args, PyObject* kwargs) {
  Params p("store_error", args, kwargs, {"kind", "display", "reason", "existing"}, 4);
  std::int64_t kind = 0, existing = 0;
  std::string display, reason;
  if (!p.ok() || !p.i64(0, kind) || !p.str(1, display) || !p.str(2, reason) || !p.i64(3, existing))
    return nullptr;
  // The caller picks the error by its enumerator's number. The cast does not check it, so the
  // number has to be one that the enum defines.
  return to_py(static_cast<tolvane_store::error::Kind>(kind), display, reason, existing).raise();
}

PyObject* lossy(PyObject*, PyObject* arg) {
  char* data = nullptr;
  Py_ssize_t n = 0;
  // Asking for the length allows NUL bytes in the data; without it they would raise ValueError.
  // `data` points into the bytes object and is valid only while `arg` lives.
  if (PyBytes_AsStringAndSize(arg, &data, &n) < 0) return nullptr;
  return to_py_str_lossy(std::string_view(data, static_cast<std::size_t>(n))).release();
}

// pairs(n) -> [("k0", "v0"), ...]; bytes_of(text) -> the UTF-8 bytes
PyObject* pairs(PyObject*, PyObject* arg) {
  long n = PyLong_AsLong(arg);
  // -1 is also a legal argument, so only a pending exception tells a failed conversion apart. A
  // real -1 gives an empty list, as 0 does; 2 gives k0 with v0 and k1 with v1.
  if (n == -1 && PyErr_Occurred()) return nullptr;
  std::vector<std::pair<std::string, std::string>> items;
  for (long i = 0; i < n; ++i) items.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
  return to_py_str_pairs(items).release();
}

PyObject* bytes_of(PyObject*, PyObject* arg) {
  std::optional<std::string> s = utf8_of(arg);
  if (!s) return nullptr;
  return to_py_bytes(*s).release();
}

// The flags must match each signature: METH_O passes the object itself, not a tuple, and
// METH_KEYWORDS adds the third parameter. The casts hide the real types, so the compiler cannot
// catch a mismatch.
PyMethodDef methods[] = {
    {"pairs", &pairs, METH_O, nullptr},
    {"bytes_of", &bytes_of, METH_O, nullptr},
    {"probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&probe)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"nothing", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&nothing)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"store_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&store_error)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"lossy", &lossy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_args_probe", "", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__args_probe() { return PyModule_Create(&definition); }
