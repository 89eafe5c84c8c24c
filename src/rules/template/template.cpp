// The engine's public face: compiling, rendering against JSON values, and error texts.
#include "rules/template/template.hpp"

#include "rules/template/internal.hpp"

namespace tolvane_rules::tmpl {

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

using tolvane_core::json::Kind;

detail::Value from_json(const tolvane_core::json::Value& j, int depth) {
  if (depth > detail::kMaxValueDepth) {
    detail::fail(ErrorKind::LimitExceeded,
                 "the variables nest deeper than " + std::to_string(detail::kMaxValueDepth) + " levels", 1);
  }
  switch (j.kind()) {
    case Kind::Null: return detail::None{};
    case Kind::Bool: return j.as_bool();
    case Kind::Int: return j.as_int();
    case Kind::UInt: return static_cast<double>(j.as_uint());  // beyond int64: kept as the nearest float
    case Kind::Float: return j.as_float();
    case Kind::String: return j.as_string();
    case Kind::Array: {
      detail::List items;
      items.reserve(j.as_array().size());
      for (const auto& x : j.as_array()) items.push_back(from_json(x, depth + 1));
      return detail::make_list(std::move(items));
    }
    case Kind::Object: {
      detail::Map m;
      for (const auto& [k, x] : j.as_object()) m.emplace_hint(m.end(), k, from_json(x, depth + 1));
      return detail::make_map(std::move(m));
    }
  }
  return detail::None{};
}

detail::MapPtr variables(const tolvane_core::json::Value* j) {
  if (!j || !j->is_object()) return nullptr;
  detail::Value v = from_json(*j, 0);
  return std::get<detail::MapPtr>(v.v);
}

Error to_error(const detail::Failure& f) { return Error{f.kind, f.detail, f.line}; }

}  // namespace

std::expected<Template, Error> Template::compile(std::string_view source, const Limits& limits) {
  try {
    return Template(detail::parse(source, limits));
  } catch (const detail::Failure& f) {
    return std::unexpected(to_error(f));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{ErrorKind::LimitExceeded, "out of memory", 1});
  }
}

std::expected<std::string, Error> Template::render(const tolvane_core::json::Value& context,
                                                   const tolvane_core::json::Value* extra) const {
  try {
    detail::MapPtr ctx = variables(&context);
    detail::MapPtr ext = variables(extra);
    return detail::evaluate(*program_, ctx, ext);
  } catch (const detail::Failure& f) {
    return std::unexpected(to_error(f));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{ErrorKind::LimitExceeded, "out of memory", 1});
  }
}

bool is_template(std::string_view text) {
  return text.find("{{") != std::string_view::npos || text.find("{%") != std::string_view::npos;
}

std::expected<std::string, Error> render_text(std::string_view source, const tolvane_core::json::Value& context,
                                              const tolvane_core::json::Value* extra, const Limits& limits) {
  if (!is_template(source)) return std::string(source);
  auto t = Template::compile(source, limits);
  if (!t) return std::unexpected(std::move(t.error()));
  return t->render(context, extra);
}

}  // namespace tolvane_rules::tmpl
