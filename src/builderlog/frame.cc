#include "base/json.h"
#include "base/json_string_scan.h"
#include "builderlog/builderlog.h"

namespace vorlan::builderlog {

namespace {

std::string jsonKind(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::boolean:
      return "bool";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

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
  if (v->is_null()) return frame;
  if (!v->is_object()) {
    return std::unexpected(
        base::Error("json: cannot unmarshal " + jsonKind(*v) + " into Go value of type vximagebuild.BuilderFrame"));
  }
  if (auto it = v->find("event"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::unexpected(base::Error("json: cannot unmarshal " + jsonKind(*it) +
                                         " into Go struct field BuilderFrame.event of type string"));
    }
    frame.event = it->get<std::string>();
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
