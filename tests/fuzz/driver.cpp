// The libFuzzer entry of one fuzz target; TOLVANE_FUZZ_TARGET names its function (fuzz.hpp).
#include "fuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvane_fuzz::under_fuzzer = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tolvane_fuzz::TOLVANE_FUZZ_TARGET(data, size);
}
