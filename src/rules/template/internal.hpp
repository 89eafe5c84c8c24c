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
using ListPtr = std::shared_ptr<const List>;
using MapPtr = std::shared_ptr<const Map>;

struct Value {
  std::variant<Undef, None, bool, int64_t, double, std::string, ListPtr, MapPtr> v;

  Value() : v(None{}) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value>)
  Value(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit by design

  bool is_undef() const { return std::holds_alternative<Undef>(v); }
  bool is_none() const { return std::holds_alternative<None>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_int() const { return std::holds_alternative<int64_t>(v); }
  bool is_float() const { return std::holds_alternative<double>(v); }
  bool is_number() const { return is_int() || is_float(); }
  bool is_str() const { return std::holds_alternative<std::string>(v); }
  bool is_list() const { return std::holds_alternative<ListPtr>(v); }
  bool is_map() const { return std::holds_alternative<MapPtr>(v); }

  bool b() const { return std::get<bool>(v); }
  int64_t i() const { return std::get<int64_t>(v); }
  double f() const { return std::get<double>(v); }
  const std::string& s() const { return std::get<std::string>(v); }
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

bool truthy(const Value& v, int line);            // fails on undefined
std::string to_text(const Value& v, int line);    // the printed form; fails on undefined
void append_text(std::string& out, const Value& v, int line);
void append_json(std::string& out, const Value& v, int line, int depth = 0);  // compact, HTML-safe tojson
std::string python_float(double d);
std::string type_name(const Value& v);
bool equal(const Value& a, const Value& b, int line, int depth = 0);
int compare(const Value& a, const Value& b, int line, int depth = 0);  // <0, 0, >0; fails when unordered
[[noreturn]] void fail_undefined(const Value& v, int line);
size_t utf8_length(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

constexpr int kMaxValueDepth = 512;

}  // namespace tolvane_rules::tmpl::detail
