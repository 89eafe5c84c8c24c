// The engine's public face: compiling, rendering against JSON values, and error texts.
#include "rules/template/template.hpp"

#include "core/expected.hpp"
#include "rules/template/internal.hpp"

namespace tolvane_rules::tmpl {

// Turns the engine's exceptions into std::expected results, so that callers of the public
// functions get an Error for a failed parse or render. Compiling parses the source into a shared
// constant program, and rendering evaluates that program against the context and the optional
// extra object. The one-step function chains the two, but returns a text without template marks
// before any parsing. A Failure's kind, detail and line are copied into an Error, whose message
// starts with the kind's text.
std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Syntax: return "syntax error";
    case ErrorKind::UndefinedValue: return "undefined value";
    case ErrorKind::UnknownFilter: return "unknown filter";
    case ErrorKind::UnknownTest: return "unknown test";
    case ErrorKind::InvalidOperation: return "invalid operation";
    case ErrorKind::LimitExceeded: return "limit exceeded";
  }
  return "template error";
}

std::string Error::message() const {
  std::string out(kind_text(kind));
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  out += " (in <string>:";
  out += std::to_string(line);
  out += ')';
  return out;
}

namespace {

Error to_error(const detail::Failure& f) { return Error{f.kind, f.detail, f.line}; }

}  // namespace

std::expected<Template, Error> Template::compile(std::string_view source, const Limits& limits) {
  try {
    return Template(detail::parse(source, limits));
  } catch (const detail::Failure& f) {
    return std::unexpected(to_error(f));
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler must stay ahead of the general one, or
    // running out of memory would be reported as InvalidOperation. Neither exception carries a
    // source line, so both errors say 1.
    return std::unexpected(Error{ErrorKind::LimitExceeded, "out of memory", 1});
  } catch (const std::exception& e) {
    return std::unexpected(Error{ErrorKind::InvalidOperation, e.what(), 1});
  }
}

std::expected<std::string, Error> Template::render(const tolvane_core::json::Value& context,
                                                   const tolvane_core::json::Value* extra) const {
  try {
    return detail::evaluate(*program_, &context, extra);
  } catch (const detail::Failure& f) {
    return std::unexpected(to_error(f));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{ErrorKind::LimitExceeded, "out of memory", 1});
  } catch (const std::exception& e) {
    return std::unexpected(Error{ErrorKind::InvalidOperation, e.what(), 1});
  }
}

bool is_template(std::string_view text) {
  return text.find("{{") != std::string_view::npos || text.find("{%") != std::string_view::npos;
}

std::expected<std::string, Error> render_text(std::string_view source, const tolvane_core::json::Value& context,
                                              const tolvane_core::json::Value* extra, const Limits& limits) {
  // This test has to come before compiling, which drops one trailing newline and so would not give
  // a plain text back unchanged.
  if (!is_template(source)) return std::string(source);
  TV_LET(auto t, Template::compile(source, limits));
  return t.render(context, extra);
}

}  // namespace tolvane_rules::tmpl
