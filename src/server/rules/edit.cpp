// Rule creation, change and deletion through the API.
#include "server/rules/edit.hpp"

#include <string>

#include "core/json/value.hpp"
#include "rules/validation.hpp"
#include "server/rules/runtime.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::rules {

namespace json = tolvane_core::json;
using tolvane_core::RuleRow;
using tolvane_core::RuleSpec;

namespace {

// Sent as the Unprocessable text wherever an API caller supplies a call action, on creation and on
// change alike.
constexpr const char* kCallRefusal = "call actions are only available to code rules";

bool has_call(const std::vector<tolvane_core::RuleAction>& actions) {
  for (const auto& a : actions)
    if (a.kind == "call") return true;
  return false;
}

// Reads the runtime's in-memory set and not the store, so the row is as fresh as the last load. A
// missing runtime and an unknown id both give nullopt, and callers cannot tell the two apart.
std::optional<RuleRow> loaded_rule(const AppState& state, std::int64_t id) {
  auto* rs = rules_of(state);
  if (!rs) return std::nullopt;
  return rs->get(id);
}

// The stream shows action secrets masked.
void publish_rule(AppState& state, const RuleRow& row) {
  state.stream.publish("rule.updated", std::to_string(row.id), masked_rule_json(row));
}

}  // namespace

// Tests whether each member was given, not what it holds: `allow_self` set to false counts, and so
// does an `unless` whose inner value is empty, since that asks for a removal.
bool RulePatch::changes_more_than_enabled() const {
  return name || when || actions || once || cooldown || per_minute || allow_self || unless || within || at;
}

// Both refusals come before the first write, so a refused rule changes neither the store nor the
// runtime.
std::expected<RuleRow, ApiError> create_rule(const std::shared_ptr<AppState>& state, NewRule rule) {
  if (auto bad = tolvane_rules::validate_spec(rule.spec)) return std::unexpected(ApiError::unprocessable(*bad));
  if (has_call(rule.spec.do_)) return std::unexpected(ApiError::unprocessable(kCallRefusal));
  // The id stays unset because it is known only once upsert_rule answers it; patch_rule sets it to
  // address an existing row.
  tolvane_store::writer::RuleWrite w;
  w.name = std::move(rule.name);
  w.enabled = rule.enabled;
  w.source = "ui";
  w.spec = tolvane_core::rule_spec_to_json(rule.spec);
  auto id = tolvane_store::upsert_rule(*state->store, w);
  if (!id) return std::unexpected(ApiError::from(id.error()));
  // The reload has to come first: loaded_rule looks only in memory and would not find the new id.
  load(state);
  auto row = loaded_rule(*state, *id);
  // The write has already succeeded here, so this error does not mean that nothing was stored.
  if (!row) return std::unexpected(ApiError::internal("rule vanished"));
  publish_rule(*state, *row);
  return std::move(*row);
}

std::expected<RuleRow, ApiError> patch_rule(const std::shared_ptr<AppState>& state, std::int64_t id,
                                            RulePatch p) {
  const bool other_than_enabled = p.changes_more_than_enabled();
  auto current = loaded_rule(*state, id);
  if (!current) return std::unexpected(ApiError::not_found("rule not found"));
  if (current->source == "code" && other_than_enabled)
    return std::unexpected(
        ApiError::conflict(json::Value::object({{"error", "code rules are read-only; only enabled can change"}})));

  // True only for a real change from on to off. Sending `enabled` false for a rule that is already
  // off leaves its expectations and clock alone.
  const bool switching_off = p.enabled && !*p.enabled && current->enabled;
  const bool enabled = p.enabled.value_or(current->enabled);
  if (!other_than_enabled) {
    // Only the flag changes: the stored specification stays as it is, even one that no longer
    // validates or cannot be read, so such a rule can always be switched off.
    auto r = tolvane_store::set_rule_enabled(*state->store, id, enabled);
    if (!r) return std::unexpected(ApiError::from(r.error()));
  } else {
    // The patch is laid over a copy of the loaded specification; each member given replaces its
    // whole part, so new actions replace the old list and are not appended to it.
    RuleSpec spec = current->spec;
    if (p.when) spec.when = std::move(*p.when);
    if (p.actions) spec.do_ = std::move(*p.actions);
    if (p.once) spec.once = std::move(*p.once);
    if (p.cooldown) spec.cooldown_seconds = *p.cooldown;
    if (p.per_minute) spec.max_per_minute = *p.per_minute;
    if (p.allow_self) spec.allow_self = *p.allow_self;
    // The outer optional says whether the member was given, and the inner one is assigned as it
    // is, so an empty inner value clears the part. `within` and `at` work the same way.
    if (p.unless) spec.unless = std::move(*p.unless);
    if (p.within) spec.within = *p.within;
    if (p.at) spec.at = std::move(*p.at);
    // The merged result is validated, not the patch, because a new part may clash with one that
    // was kept.
    if (auto bad = tolvane_rules::validate_spec(spec)) return std::unexpected(ApiError::unprocessable(*bad));
    // Only actions brought by this patch are tested; a change of the cooldown alone is not refused
    // for actions already stored.
    if (p.actions && has_call(spec.do_)) return std::unexpected(ApiError::unprocessable(kCallRefusal));
    tolvane_store::writer::RuleWrite w;
    w.id = id;
    w.name = p.name.value_or(current->name);
    w.enabled = enabled;
    // Source and module come from the loaded row, as a patch has no say in where a rule belongs.
    w.source = current->source;
    w.module = current->module;
    w.spec = tolvane_core::rule_spec_to_json(spec);
    auto r = tolvane_store::upsert_rule(*state->store, w);
    if (!r) return std::unexpected(ApiError::from(r.error()));
  }
  // Done only after the write succeeded, so a failed store call leaves a rule that is still on
  // with its expectations and clock.
  if (switching_off) {
    best_effort("cancelling a rule's expectations", tolvane_store::cancel_rule_expectations(*state->store, id));
    state->timer.remove_rule_clock(id);
  }
  load(state);
  auto row = loaded_rule(*state, id);
  // Reached when the rule is gone by the time of the reload, for instance through a deletion in
  // between.
  if (!row) return std::unexpected(ApiError::not_found("rule not found"));
  publish_rule(*state, *row);
  return std::move(*row);
}

std::expected<void, ApiError> delete_rule(const std::shared_ptr<AppState>& state, std::int64_t id) {
  auto row = loaded_rule(*state, id);
  if (!row) return std::unexpected(ApiError::not_found("rule not found"));
  if (row->source == "code")
    return std::unexpected(
        ApiError::conflict(json::Value::object({{"error", "code rules are removed by deleting the decorator"}})));
  // The result of this cleanup does not decide the answer; only an error from the deletion itself
  // is returned.
  best_effort("cancelling a rule's expectations", tolvane_store::cancel_rule_expectations(*state->store, id));
  state->timer.remove_rule_clock(id);
  if (auto d = tolvane_store::delete_rule(*state->store, id); !d) return std::unexpected(ApiError::from(d.error()));
  load(state);
  // There is no row left to send, so subscribers get the id with a `deleted` marker under the same
  // event name.
  state->stream.publish("rule.updated", std::to_string(id), json::Value::object({{"deleted", true}, {"id", id}}));
  return {};
}

}  // namespace tolvane_server::rules
