// One message of a cloud build's log stream: the reader's fast path for
// output lines must give what the full JSON parser gives for the same
// frame, and neither may crash on any input.
#include <cstdlib>
#include <optional>
#include <string>

#include "base/json.h"
#include "builderlog/builderlog.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlan;
  const std::string_view message = fuzz::Text(data, size);
  auto frame = builderlog::DecodeBuilderFrame(message);
  if (!frame) return 0;
  // What the frame holds, read from the parsed value alone.
  auto v = base::ParseJSON(message);
  if (!v) std::abort();
  std::optional<std::string> event;
  std::string text;
  if (!v->is_null()) {
    if (!v->is_object()) std::abort();
    if (auto it = v->find("event"); it != v->end() && !it->is_null()) {
      if (!it->is_string()) std::abort();
      event = it->get<std::string>();
    }
    for (const char* key : {"data", "response", "payload"}) {
      if (auto it = v->find(key); it != v->end()) {
        if (it->is_string()) text = it->get<std::string>();
        break;
      }
    }
  }
  if (frame->event != event || frame->text != text) std::abort();
  return 0;
}
