#include "rules/render.hpp"

#include "rules/presets.hpp"

namespace tolvane_rules {

using tolvane_core::RuleAction;
namespace json = tolvane_core::json;

namespace {

std::expected<json::Value, RenderError> render_value_at(const Environment& env, std::string& path,
                                                        const json::Value& value, const json::Value& context,
                                                        std::size_t depth) {
  if (depth > MAX_RENDER_DEPTH) {
    tmpl::Error e{tmpl::ErrorKind::LimitExceeded,
                  "the value nests deeper than " + std::to_string(MAX_RENDER_DEPTH) + " levels", 1};
    return std::unexpected(RenderError{path, e.message()});
  }
  if (const std::string* s = value.if_string()) {
    auto out = render(env, path, *s, context);
    if (!out) return std::unexpected(std::move(out.error()));
    return json::Value(std::move(*out));
  }
  const std::size_t base = path.size();
  if (const json::Array* a = value.if_array()) {
    json::Array out;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      path += '[';
      path += std::to_string(i);
      path += ']';
      auto r = render_value_at(env, path, (*a)[i], context, depth + 1);
      path.resize(base);
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    return json::Value(std::move(out));
  }
  if (const json::Object* o = value.if_object()) {
    json::Object out;
    for (const auto& [key, member] : *o) {
      path += '.';
      path += key;
      auto r = render_value_at(env, path, member, context, depth + 1);
      path.resize(base);
      if (!r) return r;
      out.emplace_hint(out.end(), key, std::move(*r));
    }
    return json::Value(std::move(out));
  }
  return value;
}

std::expected<void, RenderError> render_field(const Environment& env, std::string_view path,
                                              std::optional<std::string>& field, const json::Value& context) {
  if (!field) return {};
  auto out = render(env, path, *field, context);
  if (!out) return std::unexpected(std::move(out.error()));
  field = std::move(*out);
  return {};
}

std::expected<void, RenderError> render_object(const Environment& env, std::string_view path,
                                               json::Object& object, const json::Value& context) {
  json::Value whole(std::move(object));
  auto out = render_value(env, path, whole, context);
  if (!out) return std::unexpected(std::move(out.error()));
  object = std::move(out->as_object());
  return {};
}

// Renders a preset body. Presets with a per-action field read it from an extra variable that holds the
// field as a JSON string literal, so the field's text is printed as data and never run as template code.
std::expected<std::string, RenderError> render_preset(const Environment& env, const std::string& source,
                                                      const RuleAction& action, const json::Value& context) {
  auto literal = preset_field_literal(action);
  if (!literal) return render(env, "body", source, context);
  json::Value extra = json::Value::object({{PRESET_FIELD_VARIABLE, json::Value(std::move(*literal))}});
  return render(env, "body", source, context, &extra);
}

}  // namespace

std::string RenderError::to_string() const { return "template error in " + path + ": " + message; }

std::expected<std::string, RenderError> render(const Environment& env, std::string_view path,
                                               std::string_view source, const json::Value& context,
                                               const json::Value* extra) {
  auto out = tmpl::render_text(source, context, extra, env.limits);
  if (!out) return std::unexpected(RenderError{std::string(path), out.error().message()});
  return std::move(*out);
}

std::expected<json::Value, RenderError> render_value(const Environment& env, std::string_view path,
                                                     const json::Value& value, const json::Value& context) {
  std::string p(path);
  return render_value_at(env, p, value, context, 0);
}

std::expected<RuleAction, RenderError> render_action(const Environment& env, const RuleAction& action,
                                                     const json::Value& context) {
  RuleAction out = action;
  if (auto r = render_object(env, "parameters", out.parameters, context); !r)
    return std::unexpected(r.error());
  if (auto r = render_field(env, "message", out.message, context); !r) return std::unexpected(r.error());
  if (auto r = render_field(env, "url", out.url, context); !r) return std::unexpected(r.error());
  if (out.kind == "cancel_runs")
    if (auto r = render_field(env, "flow", out.flow, context); !r) return std::unexpected(r.error());
  if (auto r = render_object(env, "headers", out.headers, context); !r) return std::unexpected(r.error());

  if (out.kind == "email") {
    std::string subject = out.subject ? *out.subject : std::string(DEFAULT_EMAIL_SUBJECT);
    std::string body = out.body ? *out.body : std::string(DEFAULT_EMAIL_BODY);
    auto s = render(env, "subject", subject, context);
    if (!s) return std::unexpected(std::move(s.error()));
    auto b = render(env, "body", body, context);
    if (!b) return std::unexpected(std::move(b.error()));
    out.subject = std::move(*s);
    out.body = std::move(*b);
  } else if (out.kind == "webhook") {
    std::expected<std::string, RenderError> b;
    if (out.body && !is_blank(*out.body)) {
      b = render(env, "body", *out.body, context);
    } else if (auto preset = preset_body(out)) {
      b = render_preset(env, *preset, out, context);
    } else {
      b = render(env, "body", DEFAULT_WEBHOOK_BODY, context);
    }
    if (!b) return std::unexpected(std::move(b.error()));
    out.body = std::move(*b);
  } else {
    if (auto r = render_field(env, "body", out.body, context); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace tolvane_rules
