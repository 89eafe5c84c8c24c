// Rule upserts and pruning, firings and expectation status changes.
#include "store/commands/commands.hpp"
#include "store/commands/util.hpp"

namespace tolvane_store::writer {

// With an id the existing row is rewritten in place, and its external_id, created_at and firing
// counters stay as they were. Without one a new row is inserted. Both paths return the row id.
Result<int64_t> upsert_rule(Connection& c, const RuleWrite& r) {
  const int64_t now = detail::now();
  if (r.id) {
    TV_LET(auto st, c.cached(
        "UPDATE rule SET name = ?1, enabled = ?2, source = ?3, module = ?4, spec = ?5, updated_at = ?6 WHERE id = ?7"));
    TV_TRY(st.bind_all(r.name, r.enabled, r.source, r.module, r.spec, now, *r.id));
    TV_TRY(st.run());
    // Rewriting a rule that does not exist changed nothing: say so.
    if (c.changes() == 0) return std::unexpected(StoreError(error::NotFound{"rule"}));
    return *r.id;
  }
  const Id id = tolvane_core::new_id();
  // The row id is chosen before the insert and bound explicitly as ?8. It is noted only after the
  // insert has succeeded, since a failed run() returns first.
  TV_LET(auto row_id, detail::next_row_id(c, detail::kRuleIds));
  TV_LET(auto st, c.cached(
      "INSERT INTO rule (external_id, name, enabled, source, module, spec, created_at, updated_at, id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8)"));
  // Eight values fill nine columns: ?7 is used twice, so a new rule starts with created_at equal
  // to updated_at.
  TV_TRY(st.bind_all(detail::blob(id), r.name, r.enabled, r.source, r.module, r.spec, now, row_id));
  TV_TRY(st.run());
  TV_TRY(detail::note_row_id(c, detail::kRuleIds, row_id));
  return row_id;
}

Result<bool> delete_rule(Connection& c, int64_t rule_id) {
  TV_LET(auto st, c.cached("DELETE FROM rule WHERE id = ?1"));
  TV_TRY(st.bind(1, rule_id));
  TV_TRY(st.run());
  return c.changes() > 0;
}

Result<bool> set_rule_enabled(Connection& c, int64_t rule_id, bool enabled) {
  TV_LET(auto st, c.cached("UPDATE rule SET enabled = ?1, updated_at = ?2 WHERE id = ?3"));
  TV_TRY(st.bind_all(static_cast<int64_t>(enabled ? 1 : 0), detail::now(), rule_id));
  TV_TRY(st.run());
  // SQLite counts matched rows even when the value stays the same, so enabling an already enabled
  // rule still answers true; false means no rule has this id.
  return c.changes() > 0;
}

// Only rules with source 'code' can go. Keeping {3, 5} binds "[3,5]" and deletes the other code
// rules; an empty list binds "[]", which excludes nothing, so every code rule is deleted.
Result<std::size_t> prune_code_rules(Connection& c, const std::vector<int64_t>& keep_ids) {
  TV_LET(auto st, c.prepare("DELETE FROM rule WHERE source = 'code' AND id NOT IN (SELECT value FROM json_each(?1))"));
  TV_TRY(st.bind(1, id_array(keep_ids)));
  TV_TRY(st.run());
  return static_cast<std::size_t>(c.changes());
}

Result<int64_t> record_firing(Connection& c, int64_t rule_id, std::optional<int64_t> event_id,
                              std::optional<int64_t> run_id, std::string_view outcomes) {
  // One clock reading serves both statements, so the firing's timestamp and the rule's last_fired
  // agree.
  const int64_t now = detail::now();
  {
    TV_LET(auto st, c.cached(
        "INSERT INTO rule_firing (rule_id, event_id, run_id, timestamp, outcomes) VALUES (?1, ?2, ?3, ?4, ?5)"));
    TV_TRY(st.bind_all(rule_id, event_id, run_id, now, outcomes));
    TV_TRY(st.run());
  }
  // Read straight after the insert, while the connection's last row id is still the firing's.
  const int64_t id = c.last_insert_rowid();
  TV_LET(auto st, c.cached("UPDATE rule SET fire_count = fire_count + 1, last_fired = ?1 WHERE id = ?2"));
  TV_TRY(st.bind_all(now, rule_id));
  TV_TRY(st.run());
  return id;
}

// The changed-row count is not read, so an id that matches no firing also returns success.
Result<void> set_firing_outcomes(Connection& c, int64_t firing_id, std::string_view outcomes) {
  TV_LET(auto st, c.cached("UPDATE rule_firing SET outcomes = ?1 WHERE id = ?2"));
  TV_TRY(st.bind_all(outcomes, firing_id));
  TV_TRY(st.run());
  return {};
}

// At most one open expectation per rule and key comes from here: if one is open, its id is
// returned and its run, flow and deadline stay unchanged. Settled ones do not block a new one.
Result<int64_t> arm_expectation(Connection& c, const NewExpectation& e) {
  {
    TV_LET(auto st, c.cached("SELECT id FROM expectation WHERE rule_id = ?1 AND key = ?2 AND status = 'open'"));
    TV_TRY(st.bind_all(e.rule_id, e.key));
    TV_LET(auto row, st.step());
    if (row) return st.column_int64(0);
  }
  TV_LET(auto st, c.cached(
      "INSERT INTO expectation (rule_id, key, run_id, flow_id, armed_at, deadline, status) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'open')"));
  TV_TRY(st.bind_all(e.rule_id, e.key, e.run_id, e.flow_id, e.armed_at, e.deadline));
  TV_TRY(st.run());
  return c.last_insert_rowid();
}

// The deadline is inclusive: with `at` 100, a deadline of 100 is met, while one of 99 stays open
// and is not in the returned ids.
Result<std::vector<int64_t>> disarm_expectations(Connection& c, int64_t rule_id, std::string_view key, int64_t at) {
  std::vector<int64_t> ids;
  {
    TV_LET(auto st, c.cached(
        "SELECT id FROM expectation WHERE rule_id = ?1 AND key = ?2 AND status = 'open' AND deadline >= ?3"));
    TV_TRY(st.bind_all(rule_id, key, at));
    // The ids are collected to the end before any update, because the updates change the status
    // this query filters on.
    for (;;) {
      TV_LET(auto row, st.step());
      if (!row) break;
      ids.push_back(st.column_int64(0));
    }
  }
  for (int64_t id : ids) {
    TV_LET(auto st, c.cached("UPDATE expectation SET status = 'met' WHERE id = ?1"));
    TV_TRY(st.bind(1, id));
    TV_TRY(st.run());
  }
  return ids;
}

Result<bool> settle_expectation(Connection& c, int64_t expectation_id, std::string_view status) {
  // Only an open row matches, so the first settlement stands and a later call answers false.
  TV_LET(auto st, c.cached("UPDATE expectation SET status = ?1 WHERE id = ?2 AND status = 'open'"));
  TV_TRY(st.bind_all(status, expectation_id));
  TV_TRY(st.run());
  return c.changes() > 0;
}

Result<std::size_t> cancel_rule_expectations(Connection& c, int64_t rule_id) {
  TV_LET(auto st, c.cached("UPDATE expectation SET status = 'cancelled' WHERE rule_id = ?1 AND status = 'open'"));
  TV_TRY(st.bind(1, rule_id));
  TV_TRY(st.run());
  return static_cast<std::size_t>(c.changes());
}

}  // namespace tolvane_store::writer
