/*
 * Queues messages for a run in the run_message table and looks for waiting ones: the append goes
 * through the store's write path, the look-up through a reader connection, and a message counts as
 * waiting while its consumed_at is NULL.
 */
#include "store/message_queue.hpp"

#include <string>

#include "store/commands/util.hpp"
#include "store/store.hpp"

namespace tolvane_store {

writer::Result<PushOutcome> push_run_message_bounded(Store& s, int64_t run_id, std::string_view topic,
                                                     std::string_view payload, std::size_t max_queued) {
  // The command owns copies of topic and payload, so it does not rely on the caller's views.
  return s.write([run_id, topic = std::string(topic), payload = std::string(payload),
                  max_queued](Connection& c) -> writer::Result<PushOutcome> {
    {
      TV_LET(auto st, c.cached("SELECT 1 FROM run WHERE id = ?1"));
      TV_TRY(st.bind(1, run_id));
      TV_LET(auto row, st.step());
      if (!row) return PushOutcome::NoRun;
    }
    {
      // Counting stops at the bound, so a full queue costs no more than the bound to check.
      TV_LET(auto st, c.cached(
          "SELECT COUNT(*) FROM (SELECT 1 FROM run_message WHERE run_id = ?1 AND consumed_at IS NULL LIMIT ?2)"));
      TV_TRY(st.bind_all(run_id, static_cast<int64_t>(max_queued)));
      TV_LET(auto n, st.one_int64());
      // With max_queued 3 and five waiting, the inner select stops at three rows and 3 >= 3 gives
      // Full. A bound of 0 is Full for every existing run.
      if (n >= static_cast<int64_t>(max_queued)) return PushOutcome::Full;
    }
    TV_LET(auto st, c.cached("INSERT INTO run_message (run_id, topic, payload, created_at) VALUES (?1, ?2, ?3, ?4)"));
    TV_TRY(st.bind_all(run_id, topic, payload, writer::detail::now()));
    TV_TRY(st.run());
    return PushOutcome::Queued;
  });
}

writer::Result<bool> has_queued_message(Store& s, int64_t run_id, std::string_view topic) {
  return s.with_reader([&](Connection& c) -> writer::Result<bool> {
    TV_LET(auto st, c.cached("SELECT 1 FROM run_message WHERE run_id = ?1 AND topic = ?2 AND consumed_at IS NULL LIMIT 1"));
    TV_TRY(st.bind_all(run_id, topic));
    TV_LET(auto row, st.step());
    return row;
  });
}

}  // namespace tolvane_store
