// Event append and artifact upsert.
#include "core/json/parse.hpp"
#include "store/commands/commands.hpp"
#include "store/commands/util.hpp"

namespace tolvane_store::writer {

namespace json = tolvane_core::json;

namespace {
// The event's insert; the record given back takes its payload from `take`, when given (the
// caller's event, which it no longer needs), instead of a copy.
Result<std::pair<tolvane_core::Event, Id>> insert_event(Connection& c, const NewEvent& e, json::Value* take) {
  const Id id = tolvane_core::new_id();
  std::optional<int64_t> flow_id = e.flow_id;
  // A run given without a flow supplies its own flow_id. If the run has no row, flow_id stays
  // empty and the event is still stored.
  if (e.run_id && !e.flow_id) {
    TV_LET(auto st, c.cached("SELECT flow_id FROM run WHERE id = ?1"));
    TV_TRY(st.bind(1, *e.run_id));
    TV_LET(auto row, st.step());
    if (row) flow_id = st.column_int64(0);
  }
  const int64_t ts = detail::now();
  // Serialized before the payload can be moved out below, so the stored text is the same for both
  // overloads of append_event.
  std::string payload = detail::compact(e.payload);
  std::string related = json::write_to_string([&](auto& w) {
    w.begin_array();
    for (const auto& r : e.related) {
      w.begin_object();
      w.field("kind", r.kind);
      w.field("id", r.id);
      w.field("name", r.name);
      w.end_object();
    }
    w.end_array();
  });
  {
    TV_LET(auto st, c.cached(
        "INSERT INTO event (external_id, kind, timestamp, run_id, flow_id, payload, resource_kind, resource_id, "
        "resource_name, related) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    TV_TRY(st.bind_all(detail::blob(id), e.name, ts, e.run_id, flow_id, payload, e.resource.kind, e.resource.id,
                        e.resource.name, related));
    TV_TRY(st.run());
  }
  tolvane_core::Event ev;
  // The row id serves as both id and seq. Read it before any other insert on this connection,
  // which would replace it.
  ev.id = ev.seq = c.last_insert_rowid();
  ev.external_id = id;
  ev.name = e.name;
  ev.occurred = ts;
  ev.resource = e.resource;
  ev.related = e.related;
  ev.run_id = e.run_id;
  ev.flow_id = flow_id;
  // The payload as stored, read back; a payload that is not an object comes back empty.
  if (json::Object* o = take ? take->if_object() : nullptr)
    ev.payload = std::move(*o);
  else if (const json::Object* o = e.payload.if_object())
    ev.payload = *o;
  return std::pair{std::move(ev), id};
}
}  // namespace

Result<std::pair<tolvane_core::Event, Id>> append_event(Connection& c, const NewEvent& e) {
  return insert_event(c, e, nullptr);
}

Result<std::pair<tolvane_core::Event, Id>> append_event(Connection& c, NewEvent&& e) {
  // `e` and `take` refer to the same event, so an object payload is left moved-from after the
  // insert; the other fields are only copied.
  return insert_event(c, e, &e.payload);
}

Result<std::vector<std::pair<tolvane_core::Event, Id>>> append_events(Connection& c,
                                                                      const std::vector<NewEvent>& events) {
  std::vector<std::pair<tolvane_core::Event, Id>> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    // The first failure ends the loop with its error. No transaction is opened here, so undoing
    // the inserts already made is up to the caller.
    TV_LET(auto r, append_event(c, e));
    out.push_back(std::move(r));
  }
  return out;
}

Result<int64_t> upsert_artifact(Connection& c, const UpsertArtifact& a) {
  const int64_t now = detail::now();
  if (a.key) {
    // NULL never equals NULL in SQL, so a missing task run is compared as 0 on both sides. An
    // artifact keyed on the run alone is thus found again instead of being inserted twice.
    TV_LET(auto st, c.cached(
        "SELECT id FROM artifact WHERE run_id = ?1 AND COALESCE(task_run_id, 0) = COALESCE(?2, 0) AND key = ?3"));
    TV_TRY(st.bind_all(a.run_id, a.task_run_id, *a.key));
    TV_LET(auto row, st.step());
    if (row) {
      const int64_t id = st.column_int64(0);
      // The keyed row keeps its external_id and created_at; an external_id passed in `a` is not
      // used on this path.
      TV_LET(auto up, c.cached("UPDATE artifact SET kind = ?1, data = ?2, updated_at = ?3 WHERE id = ?4"));
      TV_TRY(up.bind_all(a.kind, a.data, now, id));
      TV_TRY(up.run());
      return id;
    }
  }
  const Id ext = a.external_id ? *a.external_id : tolvane_core::new_id();
  // A repeated external_id refreshes only data and updated_at; kind, key and run stay as first
  // stored. RETURNING gives the row's id in both cases.
  TV_LET(auto st, c.cached(
      "INSERT INTO artifact (external_id, run_id, task_run_id, kind, key, data, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
      "ON CONFLICT (external_id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at "
      "RETURNING id"));
  TV_TRY(st.bind_all(detail::blob(ext), a.run_id, a.task_run_id, a.kind, a.key, a.data, now));
  TV_LET(auto row, st.step());
  if (!row) return std::unexpected(StoreError(error::SqliteError{0, "query returned no rows"}));
  const int64_t id = st.column_int64(0);
  // Steps the statement past its single row to completion. The id is read first because the column
  // values do not survive another step.
  TV_TRY(st.step());
  return id;
}

}  // namespace tolvane_store::writer
