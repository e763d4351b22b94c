// A remote runtime's text frame: wherever the streaming-delta scanner
// answers, the full parser and the router's conversion must give the same
// event, and neither may crash on any input.
#include <cstdlib>
#include <variant>

#include "fuzz/fuzz_input.h"
#include "remote/delta_frame.h"
#include "remote/notifications.h"
#include "remote/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  using namespace vorlan::remote;
  const std::string_view frame = fuzz::Text(data, size);
  const auto scanned = ScanDeltaNotification(frame);
  auto decoded = DecodeRuntimeFrame(frame);
  std::optional<agent::StreamEvent> general;
  if (decoded) {
    if (auto* note = std::get_if<runtimeWSNotification>(&*decoded)) {
      auto converted = runtimeEventToStreamEvent(*note);
      if (converted && converted->converted) general = converted->event;
    }
  }
  if (!scanned) return 0;
  if (!general) std::abort();
  agent::StreamEvent built;
  switch (scanned->kind) {
    case streamDelta::text:
      built.Type = agent::kStreamEventTextDelta;
      built.TextDelta = scanned->text;
      break;
    case streamDelta::reasoning:
      built.Type = agent::kStreamEventReasoningDelta;
      built.ReasoningDelta = scanned->text;
      break;
    case streamDelta::arguments:
      built.Type = agent::kStreamEventToolCallDelta;
      built.ArgumentsDelta = scanned->text;
      break;
  }
  if (general->Payload().dump() != built.Payload().dump()) std::abort();
  return 0;
}
