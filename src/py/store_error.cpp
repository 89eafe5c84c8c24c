// The store's error value mapped to a Python exception (kept apart from errors.cpp so the
// generic mapping builds without the store library).
#include "py/errors.hpp"

namespace tolvane_py {

PendingError to_py(const tolvane_store::StoreError& error) {
  std::int64_t existing = 0;
  if (const auto* u = error.get<tolvane_store::error::UniqueConflict>()) existing = u->existing;
  const char* reason = error.reason();
  return to_py(error.kind(), error.message(),
               reason ? std::string_view(reason) : std::string_view(), existing);
}

}  // namespace tolvane_py
