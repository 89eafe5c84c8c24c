// The committed inputs of the core's fuzz targets (tests/fuzz/), replayed through their harnesses.
#include "replay.hpp"

namespace tolvane_fuzz {

INSTANTIATE_TEST_SUITE_P(Core, FuzzReplay,
                         ::testing::Values(ReplayCase{"json", json_target}, ReplayCase{"events", events_target},
                                           ReplayCase{"cron", cron_target}, ReplayCase{"rrule", rrule_target},
                                           ReplayCase{"schedule", schedule_target},
                                           ReplayCase{"schema", schema_target}),
                         replay_name);

}  // namespace tolvane_fuzz
