// The committed inputs of the server's fuzz targets (tests/fuzz/), replayed through their
// harnesses; the HTTP target's server is stopped once its inputs are done.
#include "replay.hpp"

namespace tolvane_fuzz {

INSTANTIATE_TEST_SUITE_P(Server, FuzzReplay,
                         ::testing::Values(ReplayCase{"records", records_target}, ReplayCase{"time", time_target},
                                           ReplayCase{"toml", toml_target},
                                           ReplayCase{"http", http_target, http_target_stop}),
                         replay_name);

}  // namespace tolvane_fuzz
