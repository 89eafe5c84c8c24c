// Internal parts of the template engine: the engine's value model, the syntax tree, and the failure that
// unwinds a compile or a render. Only the engine's own .cpp files include this header.
#pragma once

#include "rules/template/template.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tolvane_rules::tmpl::detail {

struct Expr;

// An undefined value remembers the expression that produced it, so that the error raised when it is used
// can name it ("'state.details' is undefined").
struct Undef {
  const Expr* origin = nullptr;
};
struct None {};

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;  // byte order of keys, as in the JSON value tree
using StrPtr = std::shared_ptr<const std::string>;
using ListPtr = std::shared_ptr<const List>;
using MapPtr = std::shared_ptr<const Map>;

// Values are immutable and share their text, lists and dicts: copying one (a variable lookup, a loop
// variable, a list element) costs a reference count, never the bytes it holds.
struct Value {
  std::variant<Undef, None, bool, int64_t, double, StrPtr, ListPtr, MapPtr> v;

  Value() : v(None{}) {}
  Value(std::string s) : v(std::make_shared<const std::string>(std::move(s))) {}  // NOLINT: implicit
  Value(const char* s) : Value(std::string(s)) {}                                 // NOLINT: implicit
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && !std::is_convertible_v<T, std::string_view>)
  Value(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit by design

  bool is_undef() const { return std::holds_alternative<Undef>(v); }
  bool is_none() const { return std::holds_alternative<None>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_int() const { return std::holds_alternative<int64_t>(v); }
  bool is_float() const { return std::holds_alternative<double>(v); }
  bool is_number() const { return is_int() || is_float(); }
  bool is_str() const { return std::holds_alternative<StrPtr>(v); }
  bool is_list() const { return std::holds_alternative<ListPtr>(v); }
  bool is_map() const { return std::holds_alternative<MapPtr>(v); }

  bool b() const { return std::get<bool>(v); }
  int64_t i() const { return std::get<int64_t>(v); }
  double f() const { return std::get<double>(v); }
  const std::string& s() const { return *std::get<StrPtr>(v); }
  const List& list() const { return *std::get<ListPtr>(v); }
  const Map& map() const { return *std::get<MapPtr>(v); }
};

inline Value make_list(List items) { return Value(std::make_shared<const List>(std::move(items))); }
inline Value make_map(Map items) { return Value(std::make_shared<const Map>(std::move(items))); }

// The failure that unwinds the lexer, the parser and the evaluator; the public functions turn it into an
// Error value, so it never leaves the engine.
struct Failure {
  ErrorKind kind;
  std::string detail;
  int line;
};
[[noreturn]] void fail(ErrorKind kind, std::string detail, int line);

// The work one render may still do: bytes produced, copied, compared or scanned, and evaluation steps
// (statements run, expressions evaluated, elements walked). Every operation charges what it does before or
// while it does it, so a render that would run for long stops with a LimitExceeded failure instead, however
// its loops and string sizes combine.
class Budget {
 public:
  explicit Budget(const Limits& limits) : bytes_left_(limits.max_work), steps_left_(limits.max_steps), limits_(limits) {}

  void bytes(std::size_t n, int line) {
    if (n > bytes_left_) spent(true, line);
    bytes_left_ -= n;
  }
  void steps(std::size_t n, int line) {
    if (n > steps_left_) spent(false, line);
    steps_left_ -= n;
  }
  void step(int line) { steps(1, line); }

  // Fails when a string being built is longer than the render's cap on any one string.
  void check_size(std::size_t n, int line) const {
    if (n > limits_.max_output) too_long(line);
  }

 private:
  [[noreturn]] void too_long(int line) const;
  [[noreturn]] void spent(bool bytes, int line) const;

  std::uint64_t bytes_left_;
  std::uint64_t steps_left_;
  const Limits& limits_;
};

// ---- syntax tree ----

enum class ExprKind : uint8_t {
  Literal, Name, Attr, Item, ListLit, DictLit, Neg, Pos, Not, Binary, Concat, And, Or, Compare, Cond, Filter, Test
};
enum class BinOp : uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

enum class FilterId : uint8_t {
  Unknown, Default, ToJson, DictSort, Upper, Lower, Trim, Length, Join, Replace, First, Last, Round, Int,
  Float, String, Abs
};
enum class TestId : uint8_t {
  Unknown, Defined, Undefined, None, String, Number, Integer, Float, Boolean, Mapping, Sequence, True, False,
  Odd, Even
};

using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind;
  int line = 0;
  int depth = 1;  // height of the subtree; bounded at parse time so evaluation cannot run out of stack
  Value literal;                 // Literal
  std::string name;              // Name: variable; Attr: key; Filter/Test: name; also the display text
  std::string display;           // source-like text of a Name/Attr/Item chain, for undefined-value errors
  BinOp bin = BinOp::Add;
  FilterId filter = FilterId::Unknown;
  TestId test = TestId::Unknown;
  bool negated = false;          // Test: "is not"
  std::vector<CmpOp> cmp_ops;    // Compare: one operator between each pair of operands
  std::vector<ExprPtr> kids;     // operands; Filter/Test: subject first, then arguments
  std::vector<std::string> arg_names;  // Filter/Test: one per argument, empty for positional ones
};

enum class StmtKind : uint8_t { Text, Print, Set, For, If };

struct Stmt {
  StmtKind kind = StmtKind::Text;
  int line = 0;
  std::string text;                       // Text
  ExprPtr expr;                           // Print, Set (value), For (iterable)
  std::vector<std::string> targets;       // Set: one name; For: one or more names
  ExprPtr loop_filter;                    // For: optional "if" clause
  bool uses_loop = false;                 // For: the body mentions `loop`, so it is built per iteration
  std::vector<Stmt> body;                 // For body
  std::vector<Stmt> else_body;            // For else, If else
  std::vector<std::pair<ExprPtr, std::vector<Stmt>>> branches;  // If: condition and body, elif included
};

struct Program {
  std::vector<Stmt> body;
  Limits limits;
};

// Compiles a source into a program (lexer and parser).
std::shared_ptr<const Program> parse(std::string_view source, const Limits& limits);

// Runs a program against its variables: the members of `extra`, then those of `context` (either may be null
// or not an object, which gives no variables). A variable's JSON value is converted on its first use only,
// so a large member the template never names costs nothing.
std::string evaluate(const Program& program, const tolvane_core::json::Value* context,
                     const tolvane_core::json::Value* extra);

// The engine value of a JSON value; fails past kMaxValueDepth levels of nesting.
Value from_json(const tolvane_core::json::Value& j, int line, int depth = 0);

// ---- value helpers shared by the evaluator and the filters ----

// The ones that walk a value or its text charge `budget` for what they produce, compare or scan.
bool truthy(const Value& v, int line);                           // fails on undefined
std::string to_text(const Value& v, Budget& budget, int line);  // the printed form; fails on undefined
void append_text(std::string& out, const Value& v, Budget& budget, int line);
void append_json(std::string& out, const Value& v, Budget& budget, int line, int depth = 0);  // compact, HTML-safe
std::string python_float(double d);
std::string type_name(const Value& v);
bool equal(const Value& a, const Value& b, Budget& budget, int line, int depth = 0);
int compare(const Value& a, const Value& b, Budget& budget, int line, int depth = 0);  // <0, 0, >0; fails when unordered
[[noreturn]] void fail_undefined(const Value& v, int line);
size_t utf8_length(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Characters of a text, as indexing, iteration, first, last, trim and replace see them: a character is a
// byte that is not a UTF-8 continuation byte (or the text's first byte, whatever it is) with the
// continuation bytes that follow it, so valid UTF-8 gives its code points and no byte is ever lost.
inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// The end of the character that starts at `at` (< s.size()).
inline size_t char_end(std::string_view s, size_t at) {
  size_t e = at + 1;
  while (e < s.size() && is_continuation(s[e])) ++e;
  return e;
}
// The start of the character that ends at `end` (> 0).
inline size_t char_start(std::string_view s, size_t end) {
  size_t b = end - 1;
  while (b > 0 && is_continuation(s[b])) --b;
  return b;
}
// The number of characters of `s`.
inline size_t char_count(std::string_view s) {
  return s.empty() ? 0 : 1 + utf8_length(s.substr(1));
}

constexpr int kMaxValueDepth = 512;

}  // namespace tolvane_rules::tmpl::detail
