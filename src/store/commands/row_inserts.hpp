// Many rows of one table inserted with few statement steps: multi-row INSERTs of 64, 16, 4 and 1
// rows, each prepared once and kept on the connection's statement cache. Rows go in in the order
// given, so their row ids are the ones single-row inserts would have given.
#pragma once

#include <array>
#include <cstddef>

#include "store/commands/commands.hpp"
#include "store/commands/util.hpp"

namespace tolvane_store::writer::detail {

class RowInserts {
 public:
  static constexpr std::array<std::size_t, 4> CHUNKS{64, 16, 4, 1};

  // `head` is "INSERT INTO t (a, b, ...) VALUES " with `width` columns.
  RowInserts(SqlText head, int width) : width_(width) {
    for (std::size_t k = 0; k < CHUNKS.size(); ++k) {
      sqlite::SqlBuilder b(head);
      int n = 1;
      for (std::size_t row = 0; row < CHUNKS[k]; ++row) {
        b += row == 0 ? SqlText("(") : SqlText(", (");
        for (int col = 0; col < width; ++col) {
          if (col > 0) b += ", ";
          b.param(n++);
        }
        b += ")";
      }
      sql_[k] = std::move(b);
    }
  }

  int width() const { return width_; }

  // Inserts rows 0..count-1; `bind_row(st, first, i)` binds row i from parameter `first` on
  // (`width` parameters) and answers std::expected<void, SqliteError>.
  template <class BindRow>
  Result<void> insert(Connection& c, std::size_t count, BindRow&& bind_row) const {
    std::size_t i = 0;
    for (std::size_t k = 0; k < CHUNKS.size() && i < count; ++k) {
      const std::size_t rows = CHUNKS[k];
      if (count - i < rows) continue;
      TV_LET(auto st, c.cached(sql_[k]));
      for (; count - i >= rows; i += rows) {
        for (std::size_t r = 0; r < rows; ++r) {
          TV_TRY(bind_row(st, static_cast<int>(r) * width_ + 1, i + r));
        }
        TV_TRY(st.run());
        st.reset();
      }
    }
    return {};
  }

 private:
  int width_;
  std::array<sqlite::SqlBuilder, CHUNKS.size()> sql_;
};

}  // namespace tolvane_store::writer::detail
