// Early returns for `std::expected` results: the one pair of helpers every component uses to hand
// a failure up unchanged.
//
//   TV_TRY(expr);           on an error, return it from the enclosing function; a value, if expr
//                           has one, is dropped at once (a value that must live on, a guard or a
//                           handle, is held with TV_LET).
//   TV_LET(decl, expr);     declares `decl` (`auto x`, `const auto x`, `auto [a, b]`) from the
//                           value of expr, or returns its error.
//   TV_ASSIGN(lhs, expr);   assigns the value of expr to an existing lhs, or returns its error.
//
// The error is moved into `std::unexpected`, which converts to the enclosing function's error
// type wherever that type is implicitly constructible from it (an SQLite failure into a store
// error); the value is moved out. expr may hold commas. The enclosing function (or lambda) returns
// a `std::expected`, or a type that a `std::unexpected` of that error converts to.
#pragma once

#include <expected>
#include <utility>

#define TV_EXPECTED_CAT2_(a, b) a##b
#define TV_EXPECTED_CAT_(a, b) TV_EXPECTED_CAT2_(a, b)

#define TV_TRY(...)                                                                          \
  do {                                                                                       \
    auto tv_try_ = (__VA_ARGS__);                                                            \
    if (!tv_try_) return std::unexpected(std::move(tv_try_.error()));                        \
  } while (0)

#define TV_LET(decl, ...) TV_LET_(TV_EXPECTED_CAT_(tv_let_, __COUNTER__), decl, __VA_ARGS__)
#define TV_LET_(tmp, decl, ...)                                  \
  auto tmp = (__VA_ARGS__);                                      \
  if (!tmp) return std::unexpected(std::move(tmp.error()));      \
  decl = std::move(*tmp)

#define TV_ASSIGN(lhs, ...)                                               \
  do {                                                                    \
    auto tv_assign_ = (__VA_ARGS__);                                      \
    if (!tv_assign_) return std::unexpected(std::move(tv_assign_.error())); \
    lhs = std::move(*tv_assign_);                                         \
  } while (0)
