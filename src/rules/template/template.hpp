// The template engine with Jinja syntax that renders rule-action fields (messages, URLs, bodies, headers,
// run parameters) against a JSON context.
//
// Usage:
//   auto t = tmpl::Template::compile(source);          // syntax errors come back here
//   if (!t) return t.error().message();                // "syntax error: ... (in <string>:3)"
//   auto out = t->render(context);                     // context: a JSON object; its keys are the variables
//   auto out2 = t->render(context, &extra);            // extra: a JSON object layered over the context
//
// Values that come from outside (a preset's topic, chat id or routing key, say) belong in `extra`, never
// spliced into the source: `{"topic": {{ topic | tojson }}}` rendered with extra {"topic": ...} can never
// execute template syntax held in the value. The output is the same JSON string as a spliced literal would
// give, except that "<", ">", "&" and "'" come out as \u escapes.
//
// What the engine accepts:
// - `{{ expr }}`, `{% set name = expr %}`, `{% for x in expr %}` / `{% for k, v in expr %}` with an optional
//   `if` filter, `{% else %}` and the `loop` variable (index, index0, revindex, revindex0, first, last,
//   length), `{% if %}{% elif %}{% else %}{% endif %}`, `{% raw %}`, `{# comments #}`, whitespace control
//   with `-` on either side of a tag.
// - Expressions: names, `a.b`, `a['b']`, `a[0]` (negative indexes count from the end), string, integer, float,
//   list and dict literals, true/false/none (also True/False/None), `x if c else y`, `or`, `and`, `not`,
//   `== != < <= > >= in not in`, `+ - * / // % **`, `~`, filters `| name(args)` and tests
//   `is [not] name`.
// - Filters: default (d), tojson, dictsort, upper, lower, trim, length (count), join, replace, first, last,
//   round, int, float, string, abs. Tests: defined, undefined, none, string, number, integer, float,
//   boolean, mapping, sequence, true, false, odd, even. Nothing else is callable and a lookup only ever reads
//   JSON data, so a template reaches nothing outside its variables. An unknown filter or test fails when a
//   render reaches it. upper and lower map ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters one
//   to one and leave other characters as they are; dictsort gives [key, value] lists.
//
// Undefined values are strict: a missing variable or key (or any key of none) is undefined; `default` and
// the tests accept it, while printing it, a truth test, a comparison, `~`, arithmetic, iteration, a lookup
// on it or any other filter fails with "undefined value".
//
// Printing follows Python's forms: integers plainly, floats as Python's repr (1.0, 0.1, 1e+16), booleans as
// True/False, none as None, lists and dicts as Python reprs. `tojson` writes compact JSON with keys in byte
// order and "<", ">", "&", "'" escaped as \u003c, \u003e, \u0026, \u0027.
//
// Strings index, iterate, trim and replace by character (a code point of UTF-8 text) and work on the text in
// place: no step builds a value per character.
//
// One trailing newline ("\n", "\r\n" or "\r") of a source is dropped, as Jinja does by default; there is no
// auto-escaping. Work is bounded by `Limits`: a compile is linear in its source, and a render stops with
// "limit exceeded" once it has spent its budget of work, whatever its loops and string sizes.
//
// A compiled Template is immutable and may be rendered from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace tolvane_rules::tmpl {

enum class ErrorKind : uint8_t {
  Syntax,            // "syntax error"
  UndefinedValue,    // "undefined value"
  UnknownFilter,     // "unknown filter"
  UnknownTest,       // "unknown test"
  InvalidOperation,  // "invalid operation"
  LimitExceeded,     // "limit exceeded"
};

// The text of a kind, as it starts an error message.
std::string_view kind_text(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  std::string detail;  // may be empty
  int line = 1;        // 1-based line of the source where the failure happened

  // "kind: detail (in <string>:line)", or "kind (in <string>:line)" without a detail.
  std::string message() const;
};

// Bounds on the work of one compile or render; exceeding one gives a LimitExceeded error.
struct Limits {
  int max_depth = 64;                        // nesting of expressions and of blocks in the source
  std::size_t max_output = 16u << 20;        // bytes of output, and of any one string a template builds
  std::uint64_t max_iterations = 1'000'000;  // loop iterations of one render, all loops together
  std::size_t max_items = 100'000;           // elements of any one list a template builds
  // The work budget of one render, all its operations together: bytes produced, copied, compared or
  // scanned (printing, joining, comparing, searching, slicing texts), and evaluation steps (statements
  // run, expressions evaluated, elements walked or copied).
  std::uint64_t max_work = 256u << 20;
  std::uint64_t max_steps = 10'000'000;
};

namespace detail {
struct Program;
}

class Template {
 public:
  // Compiles a source under the name "<string>". Unknown filters and tests are reported when a render
  // reaches them, not here.
  static std::expected<Template, Error> compile(std::string_view source, const Limits& limits = {});

  // Renders against `context`, whose members (when it is an object) are the template's variables. Members
  // of `extra` (when given and an object) take precedence over those of the context.
  std::expected<std::string, Error> render(const tolvane_core::json::Value& context,
                                           const tolvane_core::json::Value* extra = nullptr) const;

 private:
  explicit Template(std::shared_ptr<const detail::Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const detail::Program> program_;
};

// True when `text` holds "{{" or "{%", the marks that make a rule-action string a template.
bool is_template(std::string_view text);

// Compiles and renders in one step. A text that is not a template comes back unchanged, byte for byte.
std::expected<std::string, Error> render_text(std::string_view source, const tolvane_core::json::Value& context,
                                              const tolvane_core::json::Value* extra = nullptr,
                                              const Limits& limits = {});

}  // namespace tolvane_rules::tmpl
