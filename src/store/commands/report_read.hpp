// The JSON form of engine report events (`ReportEvent`) and of log lines (`NewLog`).
//
// An event is an object whose member "kind" names the variant (anywhere among the members) and
// whose other members are the variant's fields, or an array [kind, field...] in field order.
// Errors of the kind are reported at the kind member; errors of the fields, of log lines, ids
// and states at the event itself (e.g. "events[3]: missing field `seq` at line 1 column 80").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "store/commands/commands.hpp"

namespace tolvane_store::writer {

void read_json(tolvane_core::json::Reader& r, NewLog& out);
void read_json(tolvane_core::json::Reader& r, ReportEvent& out);

// Reads the "events" member of a report body (other members are skipped) with paths.
std::expected<std::vector<ReportEvent>, tolvane_core::json::Error> read_report_events(std::string_view body);

// The plain-text answer to a refused body: 400 "Failed to parse the request body as JSON: ..."
// for syntax, depth and end-of-input errors, 422 "Failed to deserialize the JSON body into the
// target type: ..." for every other error.
std::pair<int, std::string> body_error_answer(const tolvane_core::json::Error& e);

template <class S>
void write_json(S& s, const NewLog& l) {
  s.begin_object();
  s.field("run_id", l.run_id);
  s.field("task_run_id", l.task_run_id);
  s.field("task_run_external_id", l.task_run_external_id);
  s.field("level", l.level);
  s.field("logger", l.logger);
  s.field("timestamp", l.timestamp);
  s.field("message", l.message);
  s.end_object();
}

template <class S>
void write_json(S& s, const ReportEvent& ev) {
  s.begin_object();
  s.field("kind", kind_of(ev));
  if (auto* e = std::get_if<TaskRunCreated>(&ev)) {
    s.field("seq", e->seq);
    s.field("external_id", e->external_id);
    s.field("name", e->name);
    s.field("task_key", e->task_key);
    s.field("dynamic_key", e->dynamic_key);
    s.field("parents", e->parents);
    s.field("pass", e->pass);
  } else if (auto* e = std::get_if<TaskRunTransition>(&ev)) {
    s.field("seq", e->seq);
    s.field("external_id", e->external_id);
    s.field("state", e->state);
    s.field("force", e->force);
  } else if (auto* e = std::get_if<Logs>(&ev)) {
    s.field("seq", e->seq);
    s.field("logs", e->logs);
  } else if (auto* e = std::get_if<Custom>(&ev)) {
    s.field("seq", e->seq);
    s.field("name", e->name);
    s.field("payload", e->payload);
    s.field("task_run_external_id", e->task_run_external_id);
  } else if (auto* e = std::get_if<Artifact>(&ev)) {
    s.field("seq", e->seq);
    s.field("external_id", e->external_id);
    s.field("task_run_external_id", e->task_run_external_id);
    s.field("artifact_kind", e->artifact_kind);
    s.field("key", e->key);
    s.field("data", e->data);
  }
  s.end_object();
}

}  // namespace tolvane_store::writer
