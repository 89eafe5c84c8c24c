// Shared helpers of the Store and Client wrappers.
#include "py/records.hpp"

#include <cstdio>

#include "py/py.hpp"

namespace tolvane_py {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

PyObject* unknown_state_type(std::string_view text) {
  return raise(PyExc_ValueError, "unknown state type " + quoted(text));
}

}  // namespace tolvane_py
