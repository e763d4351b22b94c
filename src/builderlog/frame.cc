#include "base/json.h"
#include "base/json_string_scan.h"
#include "base/record_codec.h"
#include "builderlog/builderlog.h"

namespace vorlan::builderlog {

base::Result<BuilderFrame> DecodeBuilderFrame(std::string_view message) {
  // Most of a build's frames are output lines in the form the builder
  // writes: read those straight from the frame, everything else (another
  // form, an escape only the parser may judge) through it.
  static constexpr std::string_view kOutputHead = R"({"event":"output","data":)";
  if (message.starts_with(kOutputHead)) {
    size_t pos = kOutputHead.size();
    BuilderFrame frame;
    if (base::ScanPlainJSONString(message, pos, &frame.text) && pos + 1 == message.size() && message[pos] == '}') {
      frame.event = "output";
      return frame;
    }
  }
  auto v = base::ParseJSON(message);
  if (!v) return std::unexpected(v.error());
  BuilderFrame frame;
  if (auto ok = base::codec::CheckObject(*v, "BuilderFrame", "vximagebuild"); !ok) return std::unexpected(ok.error());
  if (auto ok = base::codec::Reader(*v, "BuilderFrame").OptStr("event", &frame.event).Done(); !ok) {
    return std::unexpected(ok.error());
  }
  for (const char* key : {"data", "response", "payload"}) {
    if (auto it = v->find(key); it != v->end()) {
      if (it->is_string()) frame.text = it->get<std::string>();
      break;
    }
  }
  return frame;
}

}  // namespace vorlan::builderlog
