// The evaluator: walks a Program against its variables, with strict undefined values, the filters and the
// tests, and the bounds on output size, built values, loop iterations and the render's work.
#include "rules/template/internal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace tolvane_rules::tmpl::detail {
namespace {

// The variables of one scope by name. The scopes form a chain, innermost last: the template's top level,
// then one per loop iteration (and one per test of a loop's `if`), so a lookup costs one probe per level
// of loop nesting, whatever the number of variables.
using Scope = std::unordered_map<std::string, Value>;

// Where in `hay` (from `from` on) `needle` first occurs, or npos. glibc's memmem is linear in the bytes it
// scans (two-way search for long needles), where a naive search is quadratic.
size_t find_text(std::string_view hay, std::string_view needle, size_t from) {
  // Guards the subtraction below, which would wrap around for a start past the end. A start equal
  // to the size is allowed and leaves an empty remainder to search.
  if (from > hay.size()) return std::string_view::npos;
  // memmem finds an empty needle at the start of the searched part, so the result is then `from`
  // itself and an empty string counts as contained in any text.
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

// The character s[begin, end) as a value. The ASCII ones are made once and shared, so walking a text
// allocates nothing for them.
Value char_value(std::string_view s, size_t begin, size_t end) {
  // Built on the first call and kept for the life of the process; C++ runs the initializer of a
  // local static once, even with several threads.
  static const std::array<Value, 128> ascii = [] {
    std::array<Value, 128> table;
    for (size_t c = 0; c < table.size(); ++c) table[c] = std::string(1, static_cast<char>(c));
    return table;
  }();
  auto c = static_cast<unsigned char>(s[begin]);
  // The length is tested as well as the byte, so that a longer character takes the path below.
  if (end == begin + 1 && c < ascii.size()) return ascii[c];
  return std::string(s.substr(begin, end - begin));
}

// Walks the elements of a list, the keys of a dict or the characters of a string in place, one at a time,
// so iterating over a long text never builds a value per character first. A copy remembers its position.
class Elements {
 public:
  // Keeps a pointer to `seq` and, for a dict, an iterator into its map, so the value must outlive
  // this object and stay unchanged while it is walked.
  explicit Elements(const Value& seq) : seq_(&seq) {
    if (seq.is_map()) key_ = seq.map().begin();
  }

  // The next element into `out`, or false at the end. Charges a step, and the bytes of a key or character.
  bool next(Value& out, Budget& budget, int line) {
    // The step is charged before the end is tested, so the closing call that returns false costs
    // one too.
    budget.step(line);
    if (seq_->is_list()) {
      if (pos_ >= seq_->list().size()) return false;
      out = seq_->list()[pos_++];
      return true;
    }
    if (seq_->is_map()) {
      if (key_ == seq_->map().end()) return false;
      budget.bytes(key_->first.size(), line);
      out = key_->first;
      ++key_;
      return true;
    }
    const std::string& s = seq_->s();
    if (pos_ >= s.size()) return false;
    // Strings advance by whole characters: pos_ is a byte offset that stays on a character
    // boundary because it moves from one char_end to the next.
    size_t end = char_end(s, pos_);
    budget.bytes(end - pos_, line);
    out = char_value(s, pos_, end);
    pos_ = end;
    return true;
  }

  // The number of elements in all.
  size_t count(Budget& budget, int line) const {
    // This is the total whatever the current position, so it may be asked for before, during or
    // after a walk. A string has to be scanned in full for it, hence the charge in bytes.
    if (seq_->is_list()) return seq_->list().size();
    if (seq_->is_map()) return seq_->map().size();
    budget.bytes(seq_->s().size(), line);
    return char_count(seq_->s());
  }

 private:
  const Value* seq_;
  size_t pos_ = 0;  // list index or byte offset in the string
  Map::const_iterator key_{};
};

// Holds the state of one render: the output so far, the chain of scopes and the budget that the
// helpers draw on. exec walks statements and calls eval for their expressions, and eval recurses
// through the operators, filters and tests. Errors leave through fail from any depth, with no
// attempt to restore the scopes, so an evaluator is not meant to continue after one.
class Evaluator {
 public:
  // A null `context` or `extra`, or one that is not a JSON object, simply supplies no variables.
  // The limits and the expressions are referred to and not copied, so the program must outlive the
  // evaluator.
  Evaluator(const Program& p, const tolvane_core::json::Value* context, const tolvane_core::json::Value* extra)
      : limits_(p.limits),
        budget_(p.limits),
        context_(context && context->is_object() ? context : nullptr),
        extra_(extra && extra->is_object() ? extra : nullptr) {
    // The top-level scope stays for the whole render. assign writes to scopes_[depth_ - 1] and
    // relies on the depth being at least 1.
    push_scope();
  }

  // Moves the output out, so one evaluator serves one run.
  std::string run(const std::vector<Stmt>& body) {
    exec(body);
    return std::move(out_);
  }

 private:
  // ---- statements ----
  void exec(const std::vector<Stmt>& body) {
    // Runs the statements in order and calls itself for the branches of an `if` and the bodies of
    // loops. An `if` opens no scope, so a variable set inside one is still there after it.
    for (const Stmt& s : body) {
      budget_.step(s.line);
      switch (s.kind) {
        case StmtKind::Text: emit(s.text, s.line); break;
        case StmtKind::Print: {
          Value v = eval(*s.expr);
          // A string goes straight to the output without an intermediate copy; other values are
          // first turned into text in a buffer.
          if (v.is_str()) {
            emit(v.s(), s.line);
          } else {
            std::string text;
            append_text(text, v, budget_, s.expr->line);
            emit(text, s.line);
          }
          break;
        }
        // Binds in the innermost scope. A name set in a loop body therefore hides an outer one of
        // the same name until the iteration ends, and does not change it.
        case StmtKind::Set: assign(s.targets[0], eval(*s.expr)); break;
        case StmtKind::For: exec_for(s); break;
        case StmtKind::If: {
          bool taken = false;
          // Conditions are evaluated in order up to the first true one, so an undefined value in a
          // later condition goes unnoticed.
          for (const auto& [cond, branch] : s.branches) {
            if (truthy(eval(*cond), cond->line)) {
              exec(branch);
              taken = true;
              break;
            }
          }
          if (!taken) exec(s.else_body);
          break;
        }
      }
    }
  }

  void emit(std::string_view text, int line) {
    // Tested before appending, so the output stays within the limit at all times. Output of
    // exactly max_output bytes is accepted.
    if (out_.size() + text.size() > limits_.max_output) {
      fail(ErrorKind::LimitExceeded, "the output is larger than " + std::to_string(limits_.max_output) + " bytes", line);
    }
    budget_.bytes(text.size(), line);
    out_ += text;
  }

  void count_iteration(int line) {
    // The count runs over the whole render and is not reset per loop: an outer loop of 10 around
    // an inner one of 20 uses 10 + 10 * 20 = 210.
    if (++iterations_ > limits_.max_iterations) {
      fail(ErrorKind::LimitExceeded, "more than " + std::to_string(limits_.max_iterations) + " loop iterations", line);
    }
  }

  void assign(const std::string& name, Value v) { scopes_[depth_ - 1].insert_or_assign(name, std::move(v)); }

  // Scopes are kept for reuse once left (emptied, their buckets kept), so that a loop's iterations do not
  // each allocate a new one; one that grew large is let go instead, so that emptying it stays cheap.
  void push_scope() {
    // A scope left behind by an earlier pop is taken up again when there is one. Adding one can
    // move the whole vector, so no reference to a scope may be held across this call.
    if (depth_ == scopes_.size()) scopes_.emplace_back();
    ++depth_;
  }
  void pop_scope() {
    // The scope stays in the vector above the new depth_, emptied, ready for the next push.
    Scope& scope = scopes_[--depth_];
    if (scope.bucket_count() > 64) scope = Scope();
    else scope.clear();
  }

  // What a for loop or a filter can walk: a list (its elements), a dict (its keys) or a string (its
  // characters).
  static void check_iterable(const Value& v, int line) {
    // Undefined is handled first, so that its own error is raised and not the one about the type.
    if (v.is_undef()) fail_undefined(v, line);
    if (!v.is_list() && !v.is_map() && !v.is_str()) fail(ErrorKind::InvalidOperation, "cannot iterate over " + type_name(v), line);
  }

  void bind_targets(const Stmt& s, const Value& item) {
    // A single target takes the element as it is, even an undefined one; the checks below apply to
    // unpacking only.
    if (s.targets.size() == 1) {
      assign(s.targets[0], item);
      return;
    }
    if (item.is_undef()) fail_undefined(item, s.line);
    // Unpacking accepts lists and strings but not dicts. With two targets, the list [1, 2] gives 1
    // and 2, and the string "ab" gives "a" and "b".
    if (!item.is_list() && !item.is_str()) {
      fail(ErrorKind::InvalidOperation, "cannot unpack " + type_name(item) + " into " + std::to_string(s.targets.size()) + " names", s.line);
    }
    Elements parts(item);
    // The count is compared before the first assignment, so a mismatch binds no name at all. It
    // also means that the calls of next below cannot run out of elements.
    size_t n = parts.count(budget_, s.line);
    if (n != s.targets.size()) {
      fail(ErrorKind::InvalidOperation, "cannot unpack " + std::to_string(n) + " values into " + std::to_string(s.targets.size()) + " names", s.line);
    }
    Value part;
    for (const std::string& target : s.targets) {
      parts.next(part, budget_, s.line);
      assign(target, std::move(part));
    }
  }

  void exec_for(const Stmt& s) {
    // `seq` is a local that lives until the loop is over, because the walkers below point into it.
    Value seq = eval(*s.expr);
    check_iterable(seq, s.expr->line);
    if (s.loop_filter) {
      exec_filtered_for(s, seq);
      return;
    }
    Elements walk(seq);
    Value item;
    // The first element is fetched ahead of the loop to tell an empty sequence, which runs the
    // else body, from one with iterations. The do loop below therefore starts with `item` already
    // filled.
    if (!walk.next(item, budget_, s.line)) {
      exec(s.else_body);
      return;
    }
    // Counting the characters of a string means reading all of it, so this is done only for a body
    // that uses `loop`. Otherwise n is 0 and run_iteration does not look at it.
    auto n = s.uses_loop ? static_cast<int64_t>(Elements(seq).count(budget_, s.line)) : 0;
    int64_t k = 0;
    do {
      run_iteration(s, item, k++, n);
    } while (walk.next(item, budget_, s.line));
  }

  // A loop with an `if` tests every element first, remembering where the kept ones are, then runs the body
  // over those.
  void exec_filtered_for(const Stmt& s, const Value& seq) {
    // A kept element is stored as a walker standing just before it, not as a value, so filtering a
    // long string does not build a value per kept character.
    std::vector<Elements> kept;
    Elements walk(seq);
    Value item;
    // `here` is copied before walk.next moves on, so calling next on it later yields this same
    // element again.
    for (Elements here = walk; walk.next(item, budget_, s.line); here = walk) {
      // Testing an element counts as an iteration and so does running the body on it: ten elements
      // of which four are kept use 14.
      count_iteration(s.line);
      // The targets are bound in a scope of their own for the test and dropped again. `loop` is
      // not bound here, as the number of kept elements is not known yet.
      push_scope();
      bind_targets(s, item);
      bool keep = truthy(eval(*s.loop_filter), s.loop_filter->line);
      pop_scope();
      if (keep) kept.push_back(here);
    }
    if (kept.empty()) {
      exec(s.else_body);
      return;
    }
    // `loop` counts the kept elements only. Over [5, 6, 7, 8] with a filter for even numbers, the
    // body sees 6 with index 1 and 8 with index 2, and length is 2.
    auto n = static_cast<int64_t>(kept.size());
    for (int64_t k = 0; k < n; ++k) {
      kept[static_cast<size_t>(k)].next(item, budget_, s.line);
      run_iteration(s, item, k, n);
    }
  }

  // Iteration `k` of `n` (n is only known, and only needed, when the body uses `loop`).
  void run_iteration(const Stmt& s, const Value& item, int64_t k, int64_t n) {
    // Counted before the scope is pushed and the body runs, so the iteration that goes over the
    // limit has no effect on the output.
    count_iteration(s.line);
    push_scope();
    if (s.uses_loop) {
      // For the first of three iterations k is 0 and n is 3, which gives index 1, revindex 3,
      // revindex0 2, first true and last false.
      Map loop;
      loop.emplace("index", k + 1);
      loop.emplace("index0", k);
      loop.emplace("revindex", n - k);
      loop.emplace("revindex0", n - k - 1);
      loop.emplace("first", k == 0);
      loop.emplace("last", k == n - 1);
      loop.emplace("length", n);
      assign("loop", make_map(std::move(loop)));
    }
    // Bound after `loop`, so a target that is itself named `loop` takes its place.
    bind_targets(s, item);
    exec(s.body);
    pop_scope();
  }

  // ---- expressions ----
  Value lookup_name(const Expr& e) {
    // Goes from the innermost scope outwards, so loop variables and names set by the template hide
    // the ones passed in. The decrement in the condition makes the unsigned counter stop after
    // index 0.
    for (size_t k = depth_; k-- > 0;) {
      if (auto f = scopes_[k].find(e.name); f != scopes_[k].end()) return f->second;
    }
    // Each passed-in variable is converted from JSON on its first use and kept here, so a variable
    // the template does not name costs nothing and one used in a loop is converted once.
    if (auto f = converted_.find(e.name); f != converted_.end()) return f->second;
    // `extra` comes first and so wins over `context` when both have the name.
    for (const tolvane_core::json::Value* vars : {extra_, context_}) {
      if (!vars) continue;
      if (const tolvane_core::json::Value* j = vars->find(e.name)) {
        return converted_.emplace(e.name, from_json(*j, e.line)).first->second;
      }
    }
    // A missing name is no error by itself. The value points back to the expression, and the
    // failure comes where something needs a defined value.
    return Undef{&e};
  }

  // Serves attributes, subscripts, and the `attribute` argument of join. A failed lookup yields an
  // undefined value, but looking something up in an undefined value fails: with `a` an empty dict,
  // a.b is undefined and a.b.c is an error.
  Value item(const Value& base, const Value& key, const Expr& e) {
    if (base.is_undef()) fail_undefined(base, e.line);
    if (key.is_undef()) fail_undefined(key, e.line);
    if (base.is_map()) {
      if (!key.is_str()) return Undef{&e};
      budget_.bytes(key.s().size(), e.line);
      auto f = base.map().find(key.s());
      return f == base.map().end() ? Value(Undef{&e}) : f->second;
    }
    if ((base.is_list() || base.is_str()) && (key.is_int() || key.is_bool())) {
      // A boolean index counts as 0 or 1, as in Python.
      int64_t k = key.is_int() ? key.i() : int64_t{key.b()};
      if (base.is_list()) {
        auto n = static_cast<int64_t>(base.list().size());
        // Negative indices count from the end. With three elements, -1 becomes 2, while -4 becomes
        // -1 and is caught by the next line.
        if (k < 0) k += n;
        if (k < 0 || k >= n) return Undef{&e};
        return base.list()[static_cast<size_t>(k)];
      }
      return character(base.s(), k, e);
    }
    // Keys of none, numbers, booleans and strings are undefined: a template only reads JSON data.
    return Undef{&e};
  }

  // Character `k` of `s` (from the end when negative), found by walking from the nearer end; undefined
  // when there are not that many.
  Value character(const std::string& s, int64_t k, const Expr& e) {
    if (k >= 0) {
      size_t at = 0;
      // Characters vary in length, so the k-th one has to be reached step by step. The test on the
      // size ends the walk early when k is far past the end.
      for (int64_t j = 0; j < k && at < s.size(); ++j) at = char_end(s, at);
      budget_.bytes(at, e.line);
      if (at >= s.size()) return Undef{&e};
      size_t end = char_end(s, at);
      budget_.bytes(end - at, e.line);
      return char_value(s, at, end);
    }
    // Turns -1 into 1, -2 into 2 and so on. Negating k directly would overflow for INT64_MIN;
    // adding 1 first keeps the negation in range, and the last 1 is added in unsigned arithmetic.
    uint64_t back = static_cast<uint64_t>(-(k + 1)) + 1;  // k = INT64_MIN included
    size_t end = s.size();
    // Steps back one character at a time. For "abc" and k = -2, back starts at 2, the first pass
    // stops before "c" with back 1, and the second finds "b".
    while (end > 0) {
      size_t start = char_start(s, end);
      if (--back == 0) {
        budget_.bytes(s.size() - start, e.line);
        return char_value(s, start, end);
      }
      end = start;
    }
    budget_.bytes(s.size(), e.line);
    return Undef{&e};
  }

  Value eval(const Expr& e) {
    // One step per expression node evaluated, on top of the step per statement, so large
    // expressions count toward the work limit as well.
    budget_.step(e.line);
    switch (e.kind) {
      case ExprKind::Literal: return e.literal;
      case ExprKind::Name: return lookup_name(e);
      case ExprKind::Attr: return item(eval(*e.kids[0]), Value(e.name), e);
      case ExprKind::Item: {
        // The base gets a statement of its own so that it is evaluated before the key; C++ leaves
        // the order of function arguments open.
        Value base = eval(*e.kids[0]);
        return item(base, eval(*e.kids[1]), e);
      }
      case ExprKind::ListLit: {
        List items;
        // An undefined element is stored without complaint and fails only where it is used.
        for (const auto& k : e.kids) items.push_back(eval(*k));
        return make_list(std::move(items));
      }
      case ExprKind::DictLit: {
        Map m;
        // The children alternate between key and value. When a key is repeated, the later value
        // replaces the earlier one.
        for (size_t k = 0; k + 1 < e.kids.size(); k += 2) {
          Value key = eval(*e.kids[k]);
          if (key.is_undef()) fail_undefined(key, e.line);
          if (!key.is_str()) fail(ErrorKind::InvalidOperation, "dict keys must be strings, not " + type_name(key), e.line);
          budget_.bytes(key.s().size(), e.line);
          m.insert_or_assign(key.s(), eval(*e.kids[k + 1]));
        }
        return make_map(std::move(m));
      }
      case ExprKind::Neg:
      case ExprKind::Pos: {
        Value v = eval(*e.kids[0]);
        if (v.is_undef()) fail_undefined(v, e.line);
        // Booleans behave as integers here, so minus true is -1.
        if (v.is_bool()) v = int64_t{v.b()};
        // Returns any number under a plus sign, which leaves only minus for the two cases that
        // follow. Anything that is not a number falls through to the error.
        if (e.kind == ExprKind::Pos && v.is_number()) return v;
        if (v.is_float()) return -v.f();
        if (v.is_int()) {
          // The lowest int64_t has no positive counterpart, and negating it would be undefined
          // behavior.
          if (v.i() == std::numeric_limits<int64_t>::min()) fail(ErrorKind::InvalidOperation, "integer overflow", e.line);
          return -v.i();
        }
        fail(ErrorKind::InvalidOperation, std::string("cannot apply unary ") + (e.kind == ExprKind::Neg ? "-" : "+") + " to " + type_name(v), e.line);
      }
      case ExprKind::Not: return !truthy(eval(*e.kids[0]), e.line);
      case ExprKind::And: {
        Value a = eval(*e.kids[0]);
        // The result is the deciding operand itself and not a boolean: `0 and x` gives 0 and does
        // not evaluate x.
        if (!truthy(a, e.line)) return a;
        Value b = eval(*e.kids[1]);
        truthy(b, e.line);  // strict: an undefined operand fails even when it would be the result
        return b;
      }
      case ExprKind::Or: {
        Value a = eval(*e.kids[0]);
        if (truthy(a, e.line)) return a;
        Value b = eval(*e.kids[1]);
        truthy(b, e.line);
        return b;
      }
      case ExprKind::Cond: {
        if (truthy(eval(*e.kids[0]), e.kids[0]->line)) return eval(*e.kids[1]);
        if (e.kids.size() > 2) return eval(*e.kids[2]);
        // Without an else part a false condition gives an undefined value, which the default
        // filter can replace.
        return Undef{&e};
      }
      case ExprKind::Concat: {
        std::string s;
        for (const auto& k : e.kids) {
          Value v = eval(*k);
          append_text(s, v, budget_, e.line);
          // Checked after every piece, so a long chain stops soon after passing the limit instead
          // of building the whole text first.
          check_size(s.size(), e.line);
        }
        return s;
      }
      case ExprKind::Compare: return eval_compare(e);
      // Both operands are always evaluated; arith then does the checks for undefined values.
      case ExprKind::Binary: return arith(e.bin, eval(*e.kids[0]), eval(*e.kids[1]), e.line);
      case ExprKind::Filter: return apply_filter(e);
      case ExprKind::Test: {
        bool r = apply_test(e);
        return e.negated ? !r : r;
      }
    }
    // The cases above all return or fail, so this is reached only by a kind that none of them
    // names.
    return None{};
  }

  void check_size(size_t n, int line) const { budget_.check_size(n, line); }
  void check_items(size_t n, int line) const {
    if (n > limits_.max_items) fail(ErrorKind::LimitExceeded, "a list is longer than " + std::to_string(limits_.max_items) + " items", line);
  }

  Value eval_compare(const Expr& e) {
    // Handles chains as Python does. In `1 < x < 5` the middle operand is evaluated once, and the
    // two comparisons are joined as if by `and`.
    Value left = eval(*e.kids[0]);
    for (size_t k = 0; k < e.cmp_ops.size(); ++k) {
      Value right = eval(*e.kids[k + 1]);
      bool r;
      switch (e.cmp_ops[k]) {
        case CmpOp::Eq: r = equal(left, right, budget_, e.line); break;
        case CmpOp::Ne: r = !equal(left, right, budget_, e.line); break;
        case CmpOp::Lt: r = compare(left, right, budget_, e.line) < 0; break;
        case CmpOp::Le: r = compare(left, right, budget_, e.line) <= 0; break;
        case CmpOp::Gt: r = compare(left, right, budget_, e.line) > 0; break;
        case CmpOp::Ge: r = compare(left, right, budget_, e.line) >= 0; break;
        // The container is the right operand, hence the swapped arguments.
        case CmpOp::In: r = contains(right, left, e.line); break;
        case CmpOp::NotIn: r = !contains(right, left, e.line); break;
      }
      // Stops at the first comparison that is false; the operands after it are not evaluated and
      // so cannot raise an error.
      if (!r) return false;
      // The right operand becomes the left one of the next comparison. It is moved, since nothing
      // reads `right` after this.
      left = std::move(right);
    }
    return true;
  }

  bool contains(const Value& hay, const Value& needle, int line) {
    if (hay.is_undef()) fail_undefined(hay, line);
    if (needle.is_undef()) fail_undefined(needle, line);
    if (hay.is_str()) {
      // A string can contain only strings, so another type on the left is an error, whereas a list
      // or a dict simply answers false for a value it does not hold.
      if (!needle.is_str()) fail(ErrorKind::InvalidOperation, "'in <string>' needs a string on the left, not " + type_name(needle), line);
      budget_.bytes(hay.s().size() + needle.s().size(), line);
      return find_text(hay.s(), needle.s(), 0) != std::string_view::npos;
    }
    if (hay.is_list()) {
      // Linear in the length of the list; equal receives the budget, so that the cost of comparing
      // can be charged to it.
      for (const Value& x : hay.list()) {
        if (equal(x, needle, budget_, line)) return true;
      }
      return false;
    }
    if (hay.is_map()) {
      // Membership in a dict concerns its keys, and these are strings, so a key of another type
      // cannot be present.
      if (!needle.is_str()) return false;
      budget_.bytes(needle.s().size(), line);
      return hay.map().contains(needle.s());
    }
    fail(ErrorKind::InvalidOperation, "cannot test membership in " + type_name(hay), line);
  }

  // Takes its operands by value because booleans are replaced by integers in place. Strings and
  // lists are dealt with first; from the is_number test on, both operands are numbers.
  Value arith(BinOp op, Value a, Value b, int line) {
    if (a.is_undef()) fail_undefined(a, line);
    if (b.is_undef()) fail_undefined(b, line);
    // From here on true counts as 1 and false as 0, so true + true is 2 and multiplying "ab" by
    // true gives "ab".
    if (a.is_bool()) a = int64_t{a.b()};
    if (b.is_bool()) b = int64_t{b.b()};
    // Indexed by the numeric value of `op`, so the order must match the order of the BinOp
    // enumerators.
    static constexpr const char* names[] = {"+", "-", "*", "/", "//", "%", "**"};
    auto unsupported = [&]() -> Value {
      fail(ErrorKind::InvalidOperation, std::string("cannot apply ") + names[static_cast<int>(op)] + " to " + type_name(a) + " and " + type_name(b), line);
    };
    if (op == BinOp::Add) {
      if (a.is_str() && b.is_str()) {
        // The size is checked and the bytes are charged before the new string is built, so a sum
        // that is too large does not allocate first.
        check_size(a.s().size() + b.s().size(), line);
        budget_.bytes(a.s().size() + b.s().size(), line);
        return a.s() + b.s();
      }
      if (a.is_list() && b.is_list()) {
        check_items(a.list().size() + b.list().size(), line);
        budget_.steps(a.list().size() + b.list().size(), line);
        // Works on a copy, because the operand may still be bound to a variable and must keep its
        // contents.
        List l = a.list();
        l.insert(l.end(), b.list().begin(), b.list().end());
        return make_list(std::move(l));
      }
    }
    if (op == BinOp::Mul && ((a.is_str() && b.is_int()) || (a.is_int() && b.is_str()))) {
      const std::string& s = a.is_str() ? a.s() : b.s();
      int64_t n = a.is_int() ? a.i() : b.i();
      // Zero or negative counts give an empty string, as in Python. Leaving early also keeps the
      // division by s.size() below away from zero.
      if (n <= 0 || s.empty()) return std::string();
      // Divides instead of multiplying, since n * size could overflow. With a limit of 100 and 30
      // bytes of text the quotient is 3, so a count of 4 is refused. The size passed on is just
      // one more than the limit, as the true one may not be representable.
      if (static_cast<uint64_t>(n) > limits_.max_output / s.size()) check_size(limits_.max_output + 1, line);
      const size_t total = s.size() * static_cast<size_t>(n);
      budget_.bytes(total, line);
      // Doubles the text until more than half of the total is there, then adds the rest from its
      // own start. For "ab" times 5 the total is 10: the size goes 2, 4, 8, and the final append
      // copies 2 bytes.
      std::string out;
      out.reserve(total);
      out = s;
      while (out.size() <= total / 2) out.append(out);  // doubling: a few large copies, not n small ones
      // More than half is present by now, so the missing part is not longer than what can be
      // copied from.
      out.append(out, 0, total - out.size());
      return out;
    }
    if (!a.is_number() || !b.is_number()) return unsupported();
    auto overflow = [&]() -> Value { fail(ErrorKind::InvalidOperation, "integer overflow", line); };
    if (a.is_int() && b.is_int()) {
      int64_t x = a.i(), y = b.i(), r;
      switch (op) {
        // The builtins report overflow through their return value instead of running into
        // undefined behavior. Integers do not turn into floats when they grow too large; the
        // render fails.
        case BinOp::Add: if (__builtin_add_overflow(x, y, &r)) return overflow(); return r;
        case BinOp::Sub: if (__builtin_sub_overflow(x, y, &r)) return overflow(); return r;
        case BinOp::Mul: if (__builtin_mul_overflow(x, y, &r)) return overflow(); return r;
        case BinOp::Div:
          if (y == 0) fail(ErrorKind::InvalidOperation, "division by zero", line);
          // Dividing two integers gives a float even when it comes out even: 4 / 2 is 2.0.
          return static_cast<double>(x) / static_cast<double>(y);
        case BinOp::FloorDiv:
        case BinOp::Mod: {
          if (y == 0) fail(ErrorKind::InvalidOperation, "division by zero", line);
          // The quotient 2^63 does not fit into int64_t, and C++ leaves both the division and the
          // remainder undefined for this pair, so both are answered without computing them.
          if (x == std::numeric_limits<int64_t>::min() && y == -1) {
            if (op == BinOp::Mod) return int64_t{0};
            return overflow();
          }
          int64_t q = x / y, m = x % y;
          // C++ truncates toward zero, so the result is adjusted when the remainder and the
          // divisor differ in sign. For -7 and 2 the division gives q = -3 and m = -1, which
          // become -4 and 1; -4 * 2 + 1 is -7 again.
          if (m != 0 && ((m < 0) != (y < 0))) {  // Python floors toward negative infinity
            q -= 1;
            m += y;
          }
          return op == BinOp::FloorDiv ? q : m;
        }
        case BinOp::Pow: {
          // A negative exponent gives a float, so 2 ** -1 is 0.5. Zero has no such power.
          if (y < 0) {
            if (x == 0) fail(ErrorKind::InvalidOperation, "division by zero", line);
            return std::pow(static_cast<double>(x), static_cast<double>(y));
          }
          int64_t result = 1, base = x;
          // Squares the base once per bit of the exponent and multiplies it in where the bit is
          // set. For 3 ** 5 the result becomes 3, the base goes to 9 and 81, and 3 * 81 is 243.
          while (y > 0) {
            if (y & 1) {
              if (__builtin_mul_overflow(result, base, &result)) return overflow();
            }
            y >>= 1;
            // The base is squared only while bits remain. For 2 ** 62 the last base used is 2^32;
            // one more squaring would overflow although the result fits.
            if (y > 0 && __builtin_mul_overflow(base, base, &base)) return overflow();
          }
          return result;
        }
      }
    }
    // At least one operand is a float here, since the integer pairs have all returned above. An
    // integer beyond 2^53 may lose its lowest digits in the conversion.
    double x = a.is_int() ? static_cast<double>(a.i()) : a.f();
    double y = b.is_int() ? static_cast<double>(b.i()) : b.f();
    switch (op) {
      case BinOp::Add: return x + y;
      case BinOp::Sub: return x - y;
      case BinOp::Mul: return x * y;
      case BinOp::Div:
        if (y == 0) fail(ErrorKind::InvalidOperation, "division by zero", line);
        return x / y;
      case BinOp::FloorDiv:
        if (y == 0) fail(ErrorKind::InvalidOperation, "division by zero", line);
        return std::floor(x / y);
      case BinOp::Mod: {
        if (y == 0) fail(ErrorKind::InvalidOperation, "division by zero", line);
        double m = std::fmod(x, y);
        // fmod takes the sign of the dividend, while Python's result takes that of the divisor.
        // For -7.5 and 2 fmod gives -1.5, which becomes 0.5.
        if (m != 0 && ((m < 0) != (y < 0))) m += y;
        return m;
      }
      case BinOp::Pow:
        if (x == 0 && y < 0) fail(ErrorKind::InvalidOperation, "division by zero", line);
        return std::pow(x, y);
    }
    return unsupported();
  }

  // ---- filters ----
  struct Args {
    // Evaluated arguments in the order they were written, split by whether they came with a
    // keyword. The value that a filter or test is applied to is not among them.
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;
  };

  // Picks argument `index` (or the keyword `name`); `fallback` when neither is given.
  static Value arg(const Args& a, size_t index, std::string_view name, Value fallback) {
    // A positional argument takes precedence. The caller runs check_args first, which rejects an
    // argument given in both ways.
    if (index < a.positional.size()) return a.positional[index];
    for (const auto& [k, v] : a.named) {
      if (k == name) return v;
    }
    return fallback;
  }

  // `names` lists the parameters in positional order, and the indices that a filter passes to arg
  // must agree with it. An empty list means that no arguments are accepted.
  static void check_args(const Expr& e, const Args& a, std::initializer_list<std::string_view> names) {
    if (a.positional.size() > names.size()) {
      fail(ErrorKind::InvalidOperation, "too many arguments for '" + e.name + "'", e.line);
    }
    for (const auto& [k, v] : a.named) {
      bool known = false;
      size_t pos = 0;
      for (auto n : names) {
        if (n == k) {
          known = true;
          // With one positional argument, `old` of replace at position 0 is already taken, so
          // giving old= as well is an error, while new= at position 1 is accepted.
          if (pos < a.positional.size()) fail(ErrorKind::InvalidOperation, "'" + e.name + "' got the argument '" + k + "' twice", e.line);
        }
        ++pos;
      }
      if (!known) fail(ErrorKind::InvalidOperation, "'" + e.name + "' has no argument '" + k + "'", e.line);
    }
  }

  Args eval_args(const Expr& e) {
    Args a;
    // Child 0 is the value the filter or test applies to. The arguments start at child 1, which is
    // why their names are found at k - 1, and an empty name marks a positional one.
    for (size_t k = 1; k < e.kids.size(); ++k) {
      Value v = eval(*e.kids[k]);
      const std::string& n = e.arg_names[k - 1];
      if (n.empty()) a.positional.push_back(std::move(v));
      else a.named.emplace_back(n, std::move(v));
    }
    return a;
  }

  // Returns a reference into `v`, so the result must not be used after `v` is gone. `what`
  // completes the error message.
  static const std::string& want_string(const Value& v, const Expr& e, std::string_view what) {
    if (v.is_undef()) fail_undefined(v, e.line);
    if (!v.is_str()) fail(ErrorKind::InvalidOperation, "'" + e.name + "' needs a string " + std::string(what) + ", not " + type_name(v), e.line);
    return v.s();
  }

  static void defined_args(const Args& a, int line) {
    for (const Value& v : a.positional) {
      if (v.is_undef()) fail_undefined(v, line);
    }
    for (const auto& kv : a.named) {
      if (kv.second.is_undef()) fail_undefined(kv.second, line);
    }
  }

  Value apply_filter(const Expr& e) {
    // An unknown name fails before its input is evaluated, so this is the error reported even when
    // the input is faulty as well.
    if (e.filter == FilterId::Unknown) fail(ErrorKind::UnknownFilter, "'" + e.name + "'", e.line);
    Value v = eval(*e.kids[0]);
    Args a = eval_args(e);
    // default is the one filter that accepts an undefined input, so it is handled ahead of the
    // general check. It covers the last lookup only: in a.b.c an undefined a.b has already failed
    // inside eval.
    if (e.filter == FilterId::Default) {
      check_args(e, a, {"default_value", "boolean"});
      Value fallback = arg(a, 0, "default_value", std::string());
      bool boolean = truthy(arg(a, 1, "boolean", false), e.line);
      // truthy rejects undefined values, so is_undef has to be asked first. An empty string stays
      // an empty string unless `boolean` is true, in which case it is replaced too.
      if (v.is_undef() || (boolean && !truthy(v, e.line))) return fallback;
      return v;
    }
    // Every other filter needs a defined value and defined arguments.
    if (v.is_undef()) fail_undefined(v, e.line);
    // Done after the branch for default, whose arguments may be undefined.
    defined_args(a, e.line);
    int line = e.line;
    switch (e.filter) {
      case FilterId::ToJson: {
        check_args(e, a, {});
        std::string out;
        append_json(out, v, budget_, line);
        check_size(out.size(), line);
        return out;
      }
      case FilterId::DictSort: return dictsort(e, v, a);
      case FilterId::Upper:
      case FilterId::Lower: {
        check_args(e, a, {});
        std::string buffer;
        // Accepts any value that has a text form; `buffer` holds that text for values that are not
        // strings and has to live as long as `text`.
        const std::string& text = text_of(v, buffer, line);
        budget_.bytes(2 * text.size(), line);
        return e.filter == FilterId::Upper ? to_upper(text) : to_lower(text);
      }
      case FilterId::Trim: {
        check_args(e, a, {"chars"});
        Value chars = arg(a, 0, "chars", None{});
        // The pointer goes into the local `chars`, which lives until trim has returned. None
        // stands for white space, the same as leaving the argument out.
        return trim(v, chars.is_none() ? nullptr : &want_string(chars, e, "as chars"), line);
      }
      case FilterId::Length: {
        check_args(e, a, {});
        // Strings are measured in characters and not in bytes, dicts in entries.
        if (v.is_str()) {
          budget_.bytes(v.s().size(), line);
          return static_cast<int64_t>(utf8_length(v.s()));
        }
        if (v.is_list()) return static_cast<int64_t>(v.list().size());
        if (v.is_map()) return static_cast<int64_t>(v.map().size());
        fail(ErrorKind::InvalidOperation, type_name(v) + " has no length", line);
      }
      case FilterId::Join: return join(e, v, a);
      case FilterId::Replace: {
        check_args(e, a, {"old", "new", "count"});
        if (a.positional.size() + a.named.size() < 2) fail(ErrorKind::InvalidOperation, "'replace' needs the old and the new text", line);
        std::string buffer;
        const std::string& s = text_of(v, buffer, line);
        std::string from = to_text(arg(a, 0, "old", std::string()), budget_, line);
        std::string to = to_text(arg(a, 1, "new", std::string()), budget_, line);
        Value count = arg(a, 2, "count", None{});
        if (!count.is_none() && !count.is_int()) fail(ErrorKind::InvalidOperation, "'replace' needs an integer count", line);
        // -1 means no limit, and replace treats any other negative count the same way.
        return replace(s, from, to, count.is_none() ? -1 : count.i(), line);
      }
      case FilterId::First:
      case FilterId::Last: {
        check_args(e, a, {});
        return first_or_last(v, e.filter == FilterId::First, e);
      }
      case FilterId::Round: return round(e, v, a);
      case FilterId::Int: {
        check_args(e, a, {"default", "base"});
        Value fallback = arg(a, 0, "default", int64_t{0});
        Value base = arg(a, 1, "base", int64_t{10});
        // Base 0 lets strtoll choose by the prefix of the text. The base is checked even when the
        // input is already a number and does not need it.
        if (!base.is_int() || (base.i() != 0 && (base.i() < 2 || base.i() > 36))) fail(ErrorKind::InvalidOperation, "'int' needs a base of 0 or 2 to 36", line);
        // Charged here because to_int is static and has no access to the budget; the same goes for
        // to_float below.
        if (v.is_str()) budget_.bytes(3 * v.s().size(), line);
        return to_int(v, fallback, static_cast<int>(base.i()));
      }
      case FilterId::Float: {
        check_args(e, a, {"default"});
        Value fallback = arg(a, 0, "default", 0.0);
        if (v.is_str()) budget_.bytes(2 * v.s().size(), line);
        return to_float(v, fallback);
      }
      case FilterId::String:
        check_args(e, a, {});
        if (v.is_str()) return v;
        return to_text(v, budget_, line);
      case FilterId::Abs: {
        check_args(e, a, {});
        if (v.is_bool()) return int64_t{v.b()};
        if (v.is_float()) return std::fabs(v.f());
        if (v.is_int()) {
          if (v.i() == std::numeric_limits<int64_t>::min()) fail(ErrorKind::InvalidOperation, "integer overflow", line);
          return v.i() < 0 ? -v.i() : v.i();
        }
        fail(ErrorKind::InvalidOperation, "'abs' needs a number, not " + type_name(v), line);
      }
      // Unknown and Default were dealt with before the switch.
      default: break;
    }
    fail(ErrorKind::UnknownFilter, "'" + e.name + "'", line);
  }

  Value join(const Expr& e, const Value& v, const Args& a) {
    check_args(e, a, {"d", "attribute"});
    std::string sep = to_text(arg(a, 0, "d", std::string()), budget_, e.line);
    Value attribute = arg(a, 1, "attribute", None{});
    // Lists, dicts and strings can be joined. For a dict the keys are joined, and for "abc" with
    // the separator "-" the result is "a-b-c".
    check_iterable(v, e.line);
    Elements walk(v);
    std::string out;
    bool first = true;
    for (Value x; walk.next(x, budget_, e.line);) {
      // The separator is written before every element but the first, so one element alone comes
      // out without any.
      if (!first) {
        budget_.bytes(sep.size(), e.line);
        out += sep;
      }
      first = false;
      if (attribute.is_none()) append_text(out, x, budget_, e.line);
      else append_text(out, item(x, attribute, e), budget_, e.line);
      check_size(out.size(), e.line);
    }
    return out;
  }

  Value dictsort(const Expr& e, const Value& v, const Args& a) {
    check_args(e, a, {"case_sensitive", "by", "reverse"});
    if (!v.is_map()) fail(ErrorKind::InvalidOperation, "'dictsort' needs a dict, not " + type_name(v), e.line);
    bool case_sensitive = truthy(arg(a, 0, "case_sensitive", false), e.line);
    std::string by = to_text(arg(a, 1, "by", std::string("key")), budget_, e.line);
    bool reverse = truthy(arg(a, 2, "reverse", false), e.line);
    if (by != "key" && by != "value") fail(ErrorKind::InvalidOperation, "'dictsort' sorts by 'key' or 'value'", e.line);
    // Each row is built as [key, value], so this is the index in it of the part to sort by.
    int pos = by == "key" ? 0 : 1;
    std::vector<std::pair<Value, List>> rows;  // sort key, pair
    budget_.steps(v.map().size(), e.line);
    for (const auto& [k, x] : v.map()) {
      budget_.bytes(k.size(), e.line);
      List pair{Value(k), x};
      Value key = pair[static_cast<size_t>(pos)];
      if (!case_sensitive && key.is_str()) {
        budget_.bytes(key.s().size(), e.line);
        // Lower-cases the sort key alone; the pair that ends up in the result keeps its spelling.
        key = to_lower(key.s());
      }
      rows.emplace_back(std::move(key), std::move(pair));
    }
    int line = e.line;
    // Stable, so entries that compare equal, such as "A" and "a" without case_sensitive, keep the
    // order of the dict. Swapping the comparison for `reverse`, instead of reversing the result,
    // keeps that true in both directions.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& x, const auto& y) {
      int r = compare(x.first, y.first, budget_, line);
      return reverse ? r > 0 : r < 0;
    });
    List out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(make_list(std::move(r.second)));
    return make_list(std::move(out));
  }

  Value round(const Expr& e, const Value& v, const Args& a) {
    check_args(e, a, {"precision", "method"});
    Value precision = arg(a, 0, "precision", int64_t{0});
    std::string method = to_text(arg(a, 1, "method", std::string("common")), budget_, e.line);
    // Within these bounds the powers of ten computed below remain finite, nonzero doubles.
    if (!precision.is_int() || precision.i() < -300 || precision.i() > 300) fail(ErrorKind::InvalidOperation, "'round' needs an integer precision", e.line);
    if (method != "common" && method != "ceil" && method != "floor") fail(ErrorKind::InvalidOperation, "'round' rounds by 'common', 'ceil' or 'floor'", e.line);
    if (!v.is_number() && !v.is_bool()) fail(ErrorKind::InvalidOperation, "'round' needs a number, not " + type_name(v), e.line);
    auto p = static_cast<int>(precision.i());
    // Integers and booleans stay exact under `common`. With ceil or floor they go through a double
    // and come back as a float.
    if (method == "common" && !v.is_float()) return round_integer(v.is_int() ? v.i() : int64_t{v.b()}, p);
    double x = v.is_float() ? v.f() : v.is_int() ? static_cast<double>(v.i()) : (v.b() ? 1.0 : 0.0);
    // Infinities and NaN have no digits to round and are returned unchanged.
    if (!std::isfinite(x)) return x;
    if (method != "common") {
      double scale = std::pow(10.0, p);
      // Shifts the wanted digits in front of the point, rounds there and shifts back. For 2.567
      // with precision 2, floor works on 256.7 and gives 2.56, and ceil gives 2.57.
      return (method == "ceil" ? std::ceil(x * scale) : std::floor(x * scale)) / scale;
    }
    if (p >= 0) {
      // Correctly rounded, half to even on the exact binary value, as Python's round().
      int n = std::snprintf(nullptr, 0, "%.*f", p, x);
      // The first snprintf call only measures the text; the extra byte is for the terminating zero
      // that the second one writes.
      std::string buf(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(buf.data(), buf.size(), "%.*f", p, x);
      // Reading the digits back avoids the error that scaling would add. 2.675 is stored slightly
      // below its decimal value, so two digits give 2.67.
      return std::strtod(buf.c_str(), nullptr);
    }
    double scale = std::pow(10.0, -p);
    // nearbyint rounds halves to even in the default rounding mode: 1250.0 with precision -2 is
    // 12.5 hundreds, which gives 1200.0.
    return std::nearbyint(x / scale) * scale;
  }

  // Python's round() of an integer: unchanged for precision >= 0, else to a multiple of 10^-precision with
  // halves going to the even multiple; the result stays an integer.
  static Value round_integer(int64_t x, int precision) {
    if (precision >= 0) return x;
    // 10^18 is the largest power of ten that int64_t holds, so the loop below must not go further.
    if (precision < -18) return int64_t{0};
    int64_t m = 1;
    for (int k = 0; k < -precision; ++k) m *= 10;
    int64_t q = x / m, r = x % m;
    // Brings the remainder into the range 0 to m - 1, so that one test serves both signs. For -150
    // and m = 100, q = -1 and r = -50 become -2 and 50.
    if (r < 0) {  // floor division
      q -= 1;
      r += m;
    }
    // Rounds up past the half, and at the half only when q is odd. With m = 100, 1250 has q = 12
    // and stays at 1200, while 1350 has q = 13 and goes to 1400.
    if (r * 2 > m || (r * 2 == m && (q & 1))) q += 1;
    int64_t out;
    // Near the ends of the range the rounded multiple may not fit. INT64_MAX with precision -1
    // would be 9223372036854775810, so the result is then a float.
    if (__builtin_mul_overflow(q, m, &out)) return static_cast<double>(q) * static_cast<double>(m);
    return out;
  }

  static Value to_int(const Value& v, const Value& fallback, int base) {
    if (v.is_int()) return v;
    if (v.is_bool()) return int64_t{v.b()};
    if (v.is_float()) {
      double t = std::trunc(v.f());
      // The upper bound is 2^63, which a double holds exactly, while INT64_MAX it does not; hence
      // >= above and < below, where -2^63 itself is still valid. Without this test the cast would
      // be undefined for such values.
      if (!std::isfinite(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) return fallback;
      return static_cast<int64_t>(t);
    }
    if (v.is_str()) {
      std::string s = trim_space(v.s());
      // Underscores are dropped as digit separators, so "1_000" reads as 1000.
      std::string digits;
      for (char c : s) {
        if (c != '_') digits += c;
      }
      if (!digits.empty()) {
        // strtoll sets errno when the number is out of range but does not clear it, so an old
        // error would be mistaken for a new one.
        errno = 0;
        char* end = nullptr;
        long long r = std::strtoll(digits.c_str(), &end, base);
        // The whole text has to be consumed: "12abc" stops at "a" and is not accepted as 12.
        if (errno == 0 && end && *end == '\0') return static_cast<int64_t>(r);
        // A decimal text such as "4.2" gives its integral part, as the int filter does.
        if (base == 10) {
          // None as the fallback makes a failed conversion recognizable. When it succeeds the
          // value is a float, so the nested call ends in the float branch and goes no deeper.
          Value f = to_float(Value(s), None{});
          if (f.is_float()) return to_int(f, fallback, base);
        }
      }
    }
    return fallback;
  }

  static Value to_float(const Value& v, const Value& fallback) {
    if (v.is_float()) return v;
    if (v.is_int()) return static_cast<double>(v.i());
    if (v.is_bool()) return (v.b() ? 1.0 : 0.0);
    if (v.is_str()) {
      std::string s = trim_space(v.s());
      // strtod would also read hexadecimal forms such as 0x1p3, which are refused here. Empty text
      // is excluded because strtod consumes nothing from it and the end test would then pass,
      // giving 0.
      if (!s.empty() && s.find_first_of("xXpP") == std::string::npos) {
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (end && *end == '\0') return d;
      }
    }
    return fallback;
  }

  // Whether the character `piece` is Unicode White_Space.
  static bool is_space_char(std::string_view piece) {
    // The range 0x1C to 0x1F is included as well, as in Python's str.isspace.
    static constexpr uint32_t kSpace[] = {0x9,    0xA,    0xB,    0xC,    0xD,    0x1C,   0x1D,   0x1E,   0x1F,
                                          0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F,
                                          0x205F, 0x3000};
    // Decodes UTF-8 by hand, joining the payload bits: the bytes E2 80 83 give 0x2000 + 0 + 3 =
    // 0x2003. A piece of four bytes leaves cp at 0, which is not in the table, so it does not
    // count as space.
    uint32_t cp = 0;
    auto c0 = static_cast<unsigned char>(piece[0]);
    if (piece.size() == 1) cp = c0;
    else if (piece.size() == 2) cp = ((c0 & 0x1Fu) << 6) | (static_cast<unsigned char>(piece[1]) & 0x3Fu);
    else if (piece.size() == 3) cp = ((c0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(piece[1]) & 0x3Fu) << 6) | (static_cast<unsigned char>(piece[2]) & 0x3Fu);
    for (uint32_t sp : kSpace) {
      if (sp == cp) return true;
    }
    return false;
  }

  // The characters given to trim: single bytes in a table, longer characters in a hash set.
  class CharSet {
   public:
    // The longer characters are stored as views into `chars`, so that text must outlive the set.
    explicit CharSet(std::string_view chars) {
      for (size_t at = 0; at < chars.size();) {
        size_t end = char_end(chars, at);
        if (end - at == 1) bytes_[static_cast<unsigned char>(chars[at])] = true;
        else longer_.emplace(chars.substr(at, end - at));
        at = end;
      }
    }
    bool contains(std::string_view piece) const {
      return piece.size() == 1 ? bytes_[static_cast<unsigned char>(piece[0])] : longer_.contains(piece);
    }

   private:
    // Has an entry for all 256 byte values, so any unsigned char can be used as an index.
    std::array<bool, 256> bytes_{};
    std::unordered_set<std::string_view> longer_;
  };

  // The bounds [begin, end) of `s` once the characters at both ends that are in `strip` (white space when
  // `strip` is null) are taken off. Looks only at the characters it takes off and the two it stops at.
  static std::pair<size_t, size_t> trimmed(std::string_view s, const CharSet* strip) {
    auto strip_here = [&](std::string_view piece) { return strip ? strip->contains(piece) : is_space_char(piece); };
    size_t b = 0, e = s.size();
    while (b < e) {
      size_t next = char_end(s, b);
      if (!strip_here(s.substr(b, next - b))) break;
      b = next;
    }
    // Runs back no further than b. For text made up of stripped characters only, the first loop
    // ends with b == e and this one does not start, giving an empty range.
    while (e > b) {
      size_t prev = char_start(s, e);
      if (!strip_here(s.substr(prev, e - prev))) break;
      e = prev;
    }
    return {b, e};
  }

  static std::string trim_space(std::string_view s) {
    auto [b, e] = trimmed(s, nullptr);
    return std::string(s.substr(b, e - b));
  }

  // The trim filter: strips `chars` from both ends, or Unicode White_Space when no characters are given.
  // A string with nothing to strip comes back as itself, without a copy.
  Value trim(const Value& v, const std::string* chars, int line) {
    std::string buffer;
    const std::string& s = text_of(v, buffer, line);
    if (chars) budget_.bytes(chars->size(), line);
    // Built only when characters were given; an empty optional makes trimmed use the white space
    // test.
    std::optional<CharSet> set;
    if (chars) set.emplace(*chars);
    auto [b, e] = trimmed(s, set ? &*set : nullptr);
    budget_.bytes(s.size() - (e - b), line);
    // The is_str test matters: an untouched number must still come back as its text, not as the
    // number.
    if (b == 0 && e == s.size() && v.is_str()) return v;
    budget_.bytes(e - b, line);
    return s.substr(b, e - b);
  }

  std::string replace(const std::string& s, const std::string& from, const std::string& to, int64_t count, int line) {
    std::string out;
    if (from.empty()) {  // Python inserts the new text around every character
      // The size of the result is known beforehand: one insertion per character and one at the end.
      budget_.bytes(s.size(), line);
      // "ab" with "-" has two characters and so three insertions, giving "-a-b-". With a count of
      // 2 the last is left out, giving "-a-b".
      uint64_t inserts = char_count(s) + 1;
      if (count >= 0) inserts = std::min(inserts, static_cast<uint64_t>(count));
      // Compares by division so that inserts * to.size() cannot overflow before it has been
      // checked. The inner min keeps the subtraction from wrapping when `s` alone is over the
      // limit.
      if (!to.empty() && inserts > (limits_.max_output - std::min(limits_.max_output, s.size())) / to.size()) {
        check_size(limits_.max_output + 1, line);
      }
      check_size(s.size() + inserts * to.size(), line);
      budget_.bytes(s.size() + inserts * to.size(), line);
      out.reserve(s.size() + inserts * to.size());
      for (size_t at = 0, k = 0;; ++k) {
        // Once the insertions are used up, the rest of the text is copied in one go.
        if (k >= inserts) {
          out.append(s, at, std::string::npos);
          break;
        }
        out += to;
        // The insertion after the last character has just been made, so there is nothing left to
        // copy.
        if (at >= s.size()) break;
        size_t end = char_end(s, at);
        out.append(s, at, end - at);
        at = end;
      }
      return out;
    }
    size_t pos = 0;
    int64_t done = 0;
    // Matches are taken from left to right without overlap, and inserted text is not searched
    // again: replacing "aa" by "b" in "aaa" gives "ba".
    while (count < 0 || done < count) {
      size_t f = find_text(s, from, pos);
      budget_.bytes((f == std::string::npos ? s.size() : f + from.size()) - pos, line);
      if (f == std::string::npos) break;
      out.append(s, pos, f - pos);
      out += to;
      // Checked after each replacement, so a long new text cannot grow the result far past the
      // limit.
      check_size(out.size(), line);
      pos = f + from.size();
      ++done;
    }
    // Copies what follows the last match, which is the entire text when nothing matched or the
    // count is 0.
    out.append(s, pos, std::string::npos);
    check_size(out.size(), line);
    budget_.bytes(out.size(), line);
    return out;
  }

  // The first or last element of a list, key of a dict or character of a string; undefined when empty.
  Value first_or_last(const Value& v, bool first, const Expr& e) {
    check_iterable(v, e.line);
    if (v.is_list()) {
      if (v.list().empty()) return Undef{&e};
      return first ? v.list().front() : v.list().back();
    }
    if (v.is_map()) {
      if (v.map().empty()) return Undef{&e};
      const std::string& key = first ? v.map().begin()->first : v.map().rbegin()->first;
      budget_.bytes(key.size(), e.line);
      return key;
    }
    const std::string& s = v.s();
    if (s.empty()) return Undef{&e};
    // The last character is found by stepping back from the end, so a long string is not walked
    // through.
    size_t b = first ? 0 : char_start(s, s.size());
    size_t end = first ? char_end(s, 0) : s.size();
    budget_.bytes(end - b, e.line);
    return char_value(s, b, end);
  }

  // The text of `v`: a string's own bytes, or the printed form of any other value, kept in `buffer`.
  const std::string& text_of(const Value& v, std::string& buffer, int line) {
    // The result refers either to `v` or to `buffer`, so both must outlive its use.
    if (v.is_str()) return v.s();
    buffer = to_text(v, budget_, line);
    return buffer;
  }

  // ---- tests ----
  bool apply_test(const Expr& e) {
    if (e.test == TestId::Unknown) fail(ErrorKind::UnknownTest, "'" + e.name + "'", e.line);
    // An undefined value is passed on to the tests, as `defined` and `undefined` have to see it.
    // Most of the others just answer false for it, and odd and even fail.
    Value v = eval(*e.kids[0]);
    Args a = eval_args(e);
    check_args(e, a, {});
    switch (e.test) {
      case TestId::Defined: return !v.is_undef();
      case TestId::Undefined: return v.is_undef();
      case TestId::None: return v.is_none();
      case TestId::String: return v.is_str();
      case TestId::Number: return v.is_number();
      case TestId::Integer: return v.is_int();
      case TestId::Float: return v.is_float();
      case TestId::Boolean: return v.is_bool();
      case TestId::Mapping: return v.is_map();
      // Strings and dicts count as sequences here along with lists.
      case TestId::Sequence: return v.is_list() || v.is_str() || v.is_map();
      case TestId::True: return v.is_bool() && v.b();
      case TestId::False: return v.is_bool() && !v.b();
      case TestId::Odd:
      case TestId::Even: {
        if (v.is_undef()) fail_undefined(v, e.line);
        if (!v.is_int()) fail(ErrorKind::InvalidOperation, "'" + e.name + "' needs an integer, not " + type_name(v), e.line);
        // Compared with 0 and not with 1, since the remainder of a negative odd number is -1 in
        // C++.
        bool odd = (v.i() % 2) != 0;
        return e.test == TestId::Odd ? odd : !odd;
      }
      case TestId::Unknown: break;
    }
    fail(ErrorKind::UnknownTest, "'" + e.name + "'", e.line);
  }

  // Refers to the limits inside the program, which are therefore not copied.
  const Limits& limits_;
  // Passed by reference to the helpers that walk, compare or print values, so all the work of a
  // render draws on the same allowance.
  Budget budget_;
  const tolvane_core::json::Value* context_;
  const tolvane_core::json::Value* extra_;
  // Kept apart from the scopes and searched after them, so a name set by the template wins even
  // when the variable was converted earlier.
  Scope converted_;  // variables of extra and context converted so far
  std::vector<Scope> scopes_;  // the first depth_ are in use, innermost last
  size_t depth_ = 0;
  // Text is added through emit alone, which enforces the output limit.
  std::string out_;
  uint64_t iterations_ = 0;
};

}  // namespace

std::string evaluate(const Program& program, const tolvane_core::json::Value* context,
                     const tolvane_core::json::Value* extra) {
  // Makes a fresh evaluator per call, so scopes, output and budget do not carry over from one
  // render to the next. The result owns its text and does not depend on the arguments afterwards.
  return Evaluator(program, context, extra).run(program.body);
}

}  // namespace tolvane_rules::tmpl::detail
