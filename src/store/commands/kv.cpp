// Key-value rows, variables, task state and run messages with their stored wait answers.
#include "core/json/parse.hpp"
#include "store/commands/commands.hpp"
#include "store/commands/util.hpp"

namespace tolvane_store::writer {

namespace json = tolvane_core::json;

Result<void> kv_set(Connection& c, std::string_view key, std::string_view value) {
  // A key has one row; setting it again replaces the value and the time.
  TV_LET(auto st, c.cached(
      "INSERT INTO kv (key, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
  TV_TRY(st.bind_all(key, value, detail::now()));
  TV_TRY(st.run());
  return {};
}

Result<bool> kv_delete(Connection& c, std::string_view key) {
  TV_LET(auto st, c.cached("DELETE FROM kv WHERE key = ?1"));
  TV_TRY(st.bind(1, key));
  TV_TRY(st.run());
  // False means that the key had no row, which is not an error. The count has to be read before
  // another statement changes rows on this connection.
  return c.changes() > 0;
}

Result<void> set_variable(Connection& c, std::string_view name, std::string_view value, std::string_view tags,
                          bool secret) {
  // One timestamp fills both time columns of a new variable, while an update leaves created_at
  // alone. The secret flag is replaced along with the value, so a later call with false clears it.
  TV_LET(auto st, c.cached(
      "INSERT INTO variable (name, value, tags, secret, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
      "ON CONFLICT (name) DO UPDATE SET value = excluded.value, tags = excluded.tags, secret = excluded.secret, "
      "updated_at = excluded.updated_at"));
  TV_TRY(st.bind_all(name, value, tags, secret, detail::now()));
  TV_TRY(st.run());
  return {};
}

Result<bool> delete_variable(Connection& c, std::string_view name) {
  TV_LET(auto st, c.cached("DELETE FROM variable WHERE name = ?1"));
  TV_TRY(st.bind(1, name));
  TV_TRY(st.run());
  return c.changes() > 0;
}

Result<bool> task_state_set(Connection& c, int64_t run_id, std::string_view scope, std::string_view key,
                            std::string_view value) {
  {
    // An unknown run is reported as false before anything is written, which lets the caller tell
    // it from a database error.
    TV_LET(auto st, c.cached("SELECT 1 FROM run WHERE id = ?1"));
    TV_TRY(st.bind(1, run_id));
    TV_LET(auto row, st.step());
    if (!row) return false;
  }
  TV_LET(auto st, c.cached(
      "INSERT INTO task_state (run_id, scope, key, value, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT (run_id, scope, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
  TV_TRY(st.bind_all(run_id, scope, key, value, detail::now()));
  TV_TRY(st.run());
  return true;
}

Result<bool> task_state_delete(Connection& c, int64_t run_id, std::string_view scope, std::string_view key) {
  TV_LET(auto st, c.cached("DELETE FROM task_state WHERE run_id = ?1 AND scope = ?2 AND key = ?3"));
  TV_TRY(st.bind_all(run_id, scope, key));
  TV_TRY(st.run());
  return c.changes() > 0;
}

Result<void> send_run_message(Connection& c, int64_t run_id, std::string_view topic, std::string_view payload) {
  // The ordinal is not given here; claim_run_message later uses it to hand messages out in order.
  TV_LET(auto st, c.cached("INSERT INTO run_message (run_id, topic, payload, created_at) VALUES (?1, ?2, ?3, ?4)"));
  TV_TRY(st.bind_all(run_id, topic, payload, detail::now()));
  TV_TRY(st.run());
  return {};
}

Result<std::optional<std::string>> claim_run_message(Connection& c, int64_t run_id, std::string_view topic,
                                                     int64_t index) {
  // The answers a run has received are kept in one kv record per run, under the wait's index as
  // text. Asking again with the same index and topic returns the stored answer instead of
  // consuming another message.
  const std::string key = detail::run_key("run.input:", run_id);
  const std::string member = std::to_string(index);
  std::optional<json::Value> record;
  {
    TV_LET(auto st, c.cached("SELECT value FROM kv WHERE key = ?1"));
    TV_TRY(st.bind(1, key));
    TV_LET(auto text, st.one_opt_text());
    if (text) {
      // A record that does not parse is treated like a missing one, so the claim goes on with no
      // stored answers.
      auto v = json::parse(*text);
      if (v) record = std::move(*v);
    }
  }
  // Points into `record`, which therefore has to stay alive and unchanged until the answers are
  // copied below.
  const json::Object* answers = nullptr;
  if (record && record->is_object()) {
    if (const json::Value* a = record->find("answers"); a && a->is_object()) answers = &a->as_object();
  }
  if (answers) {
    auto it = answers->find(member);
    if (it != answers->end()) {
      // A stored answer without a text topic counts as topic "input". If the topics differ, the
      // code goes on to claim a new message, whose answer then replaces this one.
      std::string_view stored_topic = "input";
      if (const json::Value* t = it->second.is_object() ? it->second.find("topic") : nullptr; t && t->is_string()) {
        stored_topic = t->as_string();
      }
      if (stored_topic == topic) return std::optional<std::string>(detail::compact(it->second));
    }
  }
  int64_t ordinal = 0;
  std::string payload;
  {
    TV_LET(auto st, c.cached(
        "SELECT ordinal, payload FROM run_message WHERE run_id = ?1 AND topic = ?2 AND consumed_at IS NULL "
        "ORDER BY ordinal LIMIT 1"));
    TV_TRY(st.bind_all(run_id, topic));
    TV_LET(auto row, st.step());
    // With no message waiting, the result is empty and nothing has been written, so the same index
    // can be asked for again later.
    if (!row) return std::optional<std::string>{};
    ordinal = st.column_int64(0);
    payload = std::string(st.column_text(1));
  }
  const int64_t now = detail::now();
  {
    // Marking the message and storing its answer belong in one transaction held by the caller.
    // With the mark alone, the message would be used up and no later call could return it.
    TV_LET(auto st, c.cached("UPDATE run_message SET consumed_at = ?1 WHERE ordinal = ?2"));
    TV_TRY(st.bind_all(now, ordinal));
    TV_TRY(st.run());
  }
  json::Object answer;
  auto input = json::parse(payload);
  // A payload that is not valid JSON is kept as a string: {"a":1} becomes an object, while a bare
  // hello becomes "hello".
  answer.emplace("input", input ? std::move(*input) : json::Value(payload));
  answer.emplace("topic", json::Value(topic));
  // Starts from the earlier answers so that those of other waits survive the rewrite of the
  // record.
  json::Object new_answers = answers ? *answers : json::Object{};
  // Has to be made before `answer` is moved into the record. It is the same compact form that a
  // repeated claim returns.
  const std::string answer_text = detail::compact(answer);
  new_answers.insert_or_assign(member, json::Value(std::move(answer)));
  json::Object new_record;
  new_record.emplace("answers", json::Value(std::move(new_answers)));
  new_record.emplace("v", json::Value(2));
  {
    TV_LET(auto st, c.cached(
        "INSERT INTO kv (key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
    TV_TRY(st.bind_all(key, detail::compact(new_record), now));
    TV_TRY(st.run());
  }
  return std::optional<std::string>(answer_text);
}

Result<void> carry_to_rerun(Connection& c, int64_t parent, int64_t rerun) {
  {
    // Gives the rerun the parent's stored answers, so its waits with the same index and topic get
    // them again. A parent without a record adds no row.
    TV_LET(auto st, c.cached(
        "INSERT INTO kv (key, value, updated_at) SELECT ?2, value, ?3 FROM kv WHERE key = ?1 "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
    TV_TRY(st.bind_all(detail::run_key("run.input:", parent), detail::run_key("run.input:", rerun), detail::now()));
    TV_TRY(st.run());
  }
  {
    // Only unconsumed messages are copied, since the answers made from consumed ones came with the
    // record above. Inserting by ordinal keeps their order, and this has to run before the update
    // below marks them consumed.
    TV_LET(auto st, c.cached(
        "INSERT INTO run_message (run_id, topic, payload, created_at) SELECT ?2, topic, payload, created_at "
        "FROM run_message WHERE run_id = ?1 AND consumed_at IS NULL ORDER BY ordinal"));
    TV_TRY(st.bind_all(parent, rerun));
    TV_TRY(st.run());
  }
  {
    // The rerun takes them: a message is handed to one run of a lineage, so a later rerun of the
    // same run (a retry after its crash rerun) does not get them again.
    TV_LET(auto st, c.cached("UPDATE run_message SET consumed_at = ?2 WHERE run_id = ?1 AND consumed_at IS NULL"));
    TV_TRY(st.bind_all(parent, detail::now()));
    TV_TRY(st.run());
  }
  // Only the first rerun sets the time; a later one finds it filled and leaves it as it is.
  TV_LET(auto st, c.cached("UPDATE run SET rerun_made_at = ?2 WHERE id = ?1 AND rerun_made_at IS NULL"));
  TV_TRY(st.bind_all(parent, detail::now()));
  TV_TRY(st.run());
  return {};
}

}  // namespace tolvane_store::writer
