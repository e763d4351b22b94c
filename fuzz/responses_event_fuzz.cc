// One streamed event's data decoded as the stream reader decodes it, with
// the typed views of the items it carries.
#include "fuzz/fuzz_input.h"
#include "responses/responses.h"

namespace {

void ReadItem(const vorlan::responses::OutputItem& item) {
  using namespace vorlan::responses;
  (void)AsMessage(item);
  (void)AsFunctionCall(item);
  (void)AsCustomToolCall(item);
  (void)AsReasoning(item);
  (void)AsCompaction(item);
  (void)AsToolSearchCall(item);
  (void)AsToolSearchOutput(item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  const fuzz::Parts in = fuzz::SplitAtNul(fuzz::Text(data, size));
  auto event = responses::ParseEvent(in.first, in.rest);
  if (!event) return 0;
  if (event->item) ReadItem(*event->item);
  if (event->response) {
    for (const auto& item : event->response->output) ReadItem(item);
    (void)event->response->OutputText();
  }
  return 0;
}
