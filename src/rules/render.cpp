#include "rules/render.hpp"

#include "core/expected.hpp"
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
    TV_LET(auto out, render(env, path, *s, context));
    return json::Value(std::move(out));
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
  TV_LET(auto out, render(env, path, *field, context));
  field = std::move(out);
  return {};
}

std::expected<void, RenderError> render_object(const Environment& env, std::string_view path,
                                               json::Object& object, const json::Value& context) {
  json::Value whole(std::move(object));
  TV_LET(auto out, render_value(env, path, whole, context));
  object = std::move(out.as_object());
  return {};
}

// The context member `name` with every key of `keys` it lacks set to null, or none when it already has them
// all. A member that is not an object (null, or missing) becomes an object of nulls.
std::optional<json::Value> with_keys(const json::Value& context, std::string_view name,
                                     std::initializer_list<std::string_view> keys) {
  const json::Value* member = context.find(name);
  json::Value out = member && member->is_object() ? *member : json::Value::object();
  bool changed = !(member && member->is_object());
  for (auto k : keys) {
    if (out.find(k)) continue;
    out.as_object().emplace(std::string(k), json::Value());
    changed = true;
  }
  if (!changed) return std::nullopt;
  return out;
}

// Renders a preset body. The preset's per-action field (topic, chat id, routing key) is handed over as an
// extra variable holding the field as a JSON string literal, so its text is printed as data and never run
// as template code. The presets fall back to "tolvane", no message and no link when the flow's name and
// project, the state's message or the run's address test false; a context without a flow, state or run
// (clock rules, custom events, dry runs, which carry no run address) takes those fallbacks instead of
// failing on the missing keys. Contexts that hold them render exactly as before.
std::expected<std::string, RenderError> render_preset(const Environment& env, const std::string& source,
                                                      const RuleAction& action, const json::Value& context) {
  json::Value extra = json::Value::object();
  if (auto literal = preset_field_literal(action))
    extra.as_object().emplace(std::string(PRESET_FIELD_VARIABLE), json::Value(std::move(*literal)));
  if (auto flow = with_keys(context, "flow", {"name", "project"}))
    extra.as_object().emplace("flow", std::move(*flow));
  if (auto state = with_keys(context, "state", {"message"}))
    extra.as_object().emplace("state", std::move(*state));
  if (auto run = with_keys(context, "run", {"url"})) extra.as_object().emplace("run", std::move(*run));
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
  TV_TRY(render_object(env, "parameters", out.parameters, context));
  TV_TRY(render_field(env, "message", out.message, context));
  TV_TRY(render_field(env, "url", out.url, context));
  if (out.kind == "cancel_runs")
    TV_TRY(render_field(env, "flow", out.flow, context));
  TV_TRY(render_object(env, "headers", out.headers, context));

  if (out.kind == "email") {
    std::string subject = out.subject ? *out.subject : std::string(DEFAULT_EMAIL_SUBJECT);
    std::string body = out.body ? *out.body : std::string(DEFAULT_EMAIL_BODY);
    TV_LET(auto s, render(env, "subject", subject, context));
    TV_LET(auto b, render(env, "body", body, context));
    out.subject = std::move(s);
    out.body = std::move(b);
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
    TV_TRY(render_field(env, "body", out.body, context));
  }
  return out;
}

}  // namespace tolvane_rules
