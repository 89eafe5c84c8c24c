// Bounded run-message queueing: the append of a message with the run check and the queue bound in
// the same write command, and the read that tells whether a run has messages waiting on a topic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/commands/commands.hpp"

namespace tolvane_store {

class Store;

enum class PushOutcome { Queued, NoRun, Full };

// Appends the message (payload as compact JSON text, created_at = now) unless the run does not
// exist or already has `max_queued` unconsumed messages (over all topics). Check and insert are
// one command, so concurrent senders cannot pass the bound together.
writer::Result<PushOutcome> push_run_message_bounded(Store& s, int64_t run_id, std::string_view topic,
                                                     std::string_view payload, std::size_t max_queued);

// Whether the run has an unconsumed message on the topic.
writer::Result<bool> has_queued_message(Store& s, int64_t run_id, std::string_view topic);

}  // namespace tolvane_store
