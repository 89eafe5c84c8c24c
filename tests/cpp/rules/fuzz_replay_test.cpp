// The committed inputs of the rules' fuzz targets (tests/fuzz/), replayed through their harnesses.
#include "replay.hpp"

namespace tolvane_fuzz {

INSTANTIATE_TEST_SUITE_P(Rules, FuzzReplay,
                         ::testing::Values(ReplayCase{"template", template_target}, ReplayCase{"rules", rules_target}),
                         replay_name);

}  // namespace tolvane_fuzz
