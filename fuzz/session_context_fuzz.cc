// A stored session's context.json and its journal, decoded as a load reads
// them.
#include "fuzz/fuzz_input.h"
#include "telemetry/sessionpersist/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  (void)telemetry::sessionpersist::decodePersistedContext(fuzz::Text(data, size));
  (void)telemetry::sessionpersist::decodeJournal(fuzz::Text(data, size));
  return 0;
}
