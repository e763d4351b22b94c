// One stored window item (a saved session's or a compaction snapshot's).
#include "agent/window/window_decode.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  const std::string_view text = fuzz::Text(data, size);
  auto item = agent::DecodeWindowItem(text);
  if (item && item->outputMessage) (void)responses::AsMessage(*item->outputMessage);
  (void)agent::isOutputMessageContent(text);
  return 0;
}
