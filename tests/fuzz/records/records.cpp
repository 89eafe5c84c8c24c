// The record readers: every record that the server reads from outside JSON (flow options, events,
// runs, rule specifications, schedules, engine reports, request bodies, the start configuration,
// list filters), read from the input as text and as buffered content, and the whole-text and
// query-string readers around them. A record read from text reads the same from content, and one
// with a writer writes back to text that reads as the same record.
#include <concepts>
#include <variant>

#include "core/json/json.hpp"
#include "core/model/model.hpp"
#include "core/model/rule_spec.hpp"
#include "core/schedule/records.hpp"
#include "fuzz.hpp"
#include "server/backfill/plan.hpp"
#include "server/config.hpp"
#include "server/schedule/schedule_bodies.hpp"
#include "server/workers/records.hpp"
#include "store/commands/report_read.hpp"
#include "store/read/filter.hpp"
#include "store/read/records.hpp"

namespace tolvane_fuzz {

namespace records_fuzz {

namespace json = tolvane_core::json;

// A record with a writer of its own (found by ADL, as the sinks find it).
template <class T>
concept Writable = requires(json::Writer& w, const T& v) { write_json(w, v); };

// Comparable records (a variant's == compiles only when each of its alternatives has one).
template <class T>
constexpr bool comparable = std::equality_comparable<T>;
template <class... A>
constexpr bool comparable<std::variant<A...>> = (std::equality_comparable<A> && ...);

template <class T>
std::string text_of(const T& v) {
  return json::write_to_string([&](json::Writer& w) { w.value(v); });
}

// A record read from text reads the same from the text's buffered content, and writes back to
// text that reads as itself.
template <class T>
void check_record(const char* name, std::string_view text, const json::Content* content) {
  // Paths and surplus-as-length errors for every other input length: each refusal is a throw,
  // and reading twice would halve the executions.
  const json::ReadOptions opts{text.size() % 2 == 1, text.size() % 2 == 1};
  {
    const auto from_text = json::read_text<T>(text, opts);
    if (!from_text) return;
    if (content) {
      const auto from_content = json::read_content<T>(*content, opts);
      if (!from_content) {
        fail(std::string(name) + ": read from text, refused from content: " + from_content.error().to_string());
      } else if constexpr (comparable<T>) {
        if (!(*from_content == *from_text)) fail(std::string(name) + ": text and content read different records");
      }
    }
    if constexpr (Writable<T> && comparable<T>) {
      const std::string written = text_of(*from_text);
      const auto again = json::read_text<T>(written, opts);
      if (!again)
        fail(std::string(name) + ": its own text does not read: " + again.error().to_string() + " in " + written);
      else if (!(*again == *from_text))
        fail(std::string(name) + ": its own text reads as another record: " + written);
    }
  }
}

template <class... T>
struct Each {
  static void check(const char* const* names, std::string_view text, const json::Content* content) {
    std::size_t i = 0;
    (check_record<T>(names[i++], text, content), ...);
  }
};

void check_core(std::string_view text, const json::Content* content) {
  namespace core = tolvane_core;
  namespace sch = tolvane_core::schedule;
  static const char* const names[] = {"Resource", "Event",     "FlowOptions",  "AfterSpec", "UniqueSpec",
                                      "DisableAfter", "RuleAction", "RuleMatch", "RuleClock", "RuleSpec",
                                      "Run",      "Id",        "StateType",   "State",     "ScheduleDecl",
                                      "Schedule", "CatchupPolicy"};
  Each<core::Resource, core::Event, core::FlowOptions, core::AfterSpec, core::UniqueSpec, core::DisableAfter,
       core::RuleAction, core::RuleMatch, core::RuleClock, core::RuleSpec, core::Run, core::Id, core::StateType,
       core::State, sch::ScheduleDecl, sch::Schedule, sch::CatchupPolicy>::check(names, text, content);
}

void check_server(std::string_view text, const json::Content* content) {
  namespace rd = tolvane_store::read;
  namespace wr = tolvane_store::writer;
  namespace srv = tolvane_server;
  static const char* const names[] = {
      "Checkpoint",   "ListRunsFilter", "EventFilter",  "LogFilter",     "NewLog",        "ReportEvent",
      "EmailConfig",  "SettingSource",  "RouteSpec",    "ServeConfig",   "BackfillBody",  "ScheduleBody",
      "SchedulePatchBody", "SkipBody",  "PreviewBody",  "WorkerFlow",    "RegisterBody",  "HeartbeatBody",
      "WorkerPatch"};
  Each<rd::Checkpoint, rd::ListRunsFilter, rd::EventFilter, rd::LogFilter, wr::NewLog, wr::ReportEvent,
       srv::EmailConfig, srv::SettingSource, srv::RouteSpec, srv::ServeConfig, srv::backfill::BackfillBody,
       srv::schedules::ScheduleBody, srv::schedules::SchedulePatchBody, srv::schedules::SkipBody,
       srv::schedules::PreviewBody, srv::workers::WorkerFlow, srv::workers::RegisterBody,
       srv::workers::HeartbeatBody, srv::workers::WorkerPatch>::check(names, text, content);
}

// The readers of whole texts and of stored texts, which must never fail in another way than
// with their error value.
void check_whole_texts(std::string_view text, const json::Content* content) {
  namespace core = tolvane_core;
  namespace sch = tolvane_core::schedule;
  namespace rd = tolvane_store::read;
  (void)core::read_run(text);
  (void)core::parse_id(text);
  if (auto spec = core::rule_spec_from_json(text)) {
    const auto stored = core::read_stored_spec(core::rule_spec_to_json(*spec));
    if (stored.error || !(stored.spec == *spec)) fail("a rule spec does not read back from its stored text");
  }
  (void)core::read_stored_spec(text);
  if (auto s = sch::read_schedule_text(text)) {
    const auto stored = sch::read_stored_schedule(sch::to_json(*s));
    if (!stored || !(*stored == *s)) fail("a schedule does not read back from its stored text");
  }
  (void)sch::read_stored_schedule(text);
  (void)sch::parse_catchup(text);
  if (content) (void)sch::read_schedule_decls(content->to_value());
  if (auto list = rd::checkpoints_from_json(text)) {
    const auto again = rd::checkpoints_from_json(rd::checkpoints_to_json(*list));
    if (!again || *again != *list) fail("checkpoints do not read back from their own text");
  }
  (void)tolvane_store::writer::read_report_events(text);
  (void)rd::list_runs_filter_from_json(text);
  (void)rd::event_filter_from_json(text);
  (void)rd::log_filter_from_json(text);
  (void)tolvane_server::read_serve_config(text);
  (void)tolvane_server::read_route_specs(text);
}

void check_queries(std::string_view query) {
  namespace rd = tolvane_store::read;
  (void)rd::list_runs_filter_from_query(query);
  (void)rd::task_runs_filter_from_query(query);
  (void)rd::event_filter_from_query(query);
  (void)rd::artifact_filter_from_query(query);
  (void)rd::log_filter_from_query(query);
  (void)rd::split_csv(query);
}

}  // namespace records_fuzz

int records_target(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto content = tolvane_core::json::parse_content(text);
  const tolvane_core::json::Content* c = content ? &*content : nullptr;
  records_fuzz::check_core(text, c);
  records_fuzz::check_server(text, c);
  records_fuzz::check_whole_texts(text, c);
  records_fuzz::check_queries(text);
  return 0;
}

}  // namespace tolvane_fuzz
