/*
 * Builds the JSON body of a request as an ordered list of keys and raw JSON values, joined into
 * one object at the end. Strings are quoted, input items and tools go in as the raw text they
 * already are, and small objects are built as OrderedJson and marshalled first. Model and input
 * are written for every request, while other fields are left out when unset or empty. The config's
 * own body fields are applied last.
 */
#include <utility>

#include "responses/responses.h"

namespace vorlan::responses {

namespace {

using Members = base::RawJSONMembers;

std::string Quote(std::string_view s) { return base::GoJSONQuote(s); }
std::string List(const std::vector<std::string>& raw_items) { return base::RawJSONArray(raw_items); }

template <class T, class Write>
void AddTristate(Members& m, const char* key, const base::Tristate<T>& v, Write write) {
  // A value that is neither null nor set adds no member, which keeps "not given" apart from an
  // explicit null.
  if (v.IsNull()) m.emplace_back(key, "null");
  if (v.IsSet()) m.emplace_back(key, write(v.Value()));
}

}  // namespace

base::Result<std::string> MarshalTextConfig(const TextConfig& text) {
  base::OrderedJson o = base::OrderedJson::object();
  // Name, schema and strict are written even when empty or false, unlike description and
  // verbosity, so a config with nothing set gives an empty object.
  if (text.format) {
    const auto& f = *text.format;
    base::OrderedJson fo = base::OrderedJson::object();
    fo["type"] = "json_schema";
    fo["name"] = f.name;
    fo["schema"] = f.schema;
    fo["strict"] = f.strict;
    if (!f.description.empty()) fo["description"] = f.description;
    o["format"] = std::move(fo);
  }
  if (!text.verbosity.empty()) o["verbosity"] = text.verbosity;
  return base::MarshalGo(o);
}

base::Result<std::string> MarshalRequest(const CreateRequest& r, bool stream,
                                         const http::transport::RequestConfig& config) {
  Members m;
  m.emplace_back("model", Quote(r.model));
  // input_text wins over the item list when both are given; with neither, the empty list is still
  // sent.
  if (r.input_text) {
    m.emplace_back("input", Quote(*r.input_text));
  } else {
    m.emplace_back("input", List(r.input));
  }
  if (!r.instructions.empty()) m.emplace_back("instructions", Quote(r.instructions));
  if (!r.tools.empty()) m.emplace_back("tools", List(r.tools));
  if (!r.previous_response_id.empty()) m.emplace_back("previous_response_id", Quote(r.previous_response_id));
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  AddTristate(m, "store", r.store, boolean);
  AddTristate(m, "user", r.user, [](const std::string& s) { return Quote(s); });
  AddTristate(m, "service_tier", r.service_tier, [](const std::string& s) { return Quote(s); });
  if (!r.reasoning.empty()) {
    base::OrderedJson o = base::OrderedJson::object();
    if (!r.reasoning.effort.empty()) o["effort"] = r.reasoning.effort;
    if (!r.reasoning.summary.empty()) o["summary"] = r.reasoning.summary;
    auto text = base::MarshalGo(o);
    if (!text) return base::Fail(base::Error("marshal reasoning", text.error()));
    m.emplace_back("reasoning", *text);
  }
  if (!r.include.empty()) {
    std::vector<std::string> quoted;
    for (const auto& s : r.include) quoted.push_back(Quote(s));
    m.emplace_back("include", List(quoted));
  }
  if (r.text) {
    auto text = MarshalTextConfig(*r.text);
    if (!text) return base::Fail(base::Error("marshal text format", text.error()));
    m.emplace_back("text", *text);
  }
  if (!r.metadata.empty()) {
    base::OrderedJson o = base::OrderedJson::object();
    for (const auto& [k, v] : r.metadata) o[k] = v;
    auto text = base::MarshalGo(o);
    if (!text) return base::Fail(base::Error("marshal metadata", text.error()));
    m.emplace_back("metadata", *text);
  }
  AddTristate(m, "parallel_tool_calls", r.parallel_tool_calls, boolean);
  if (!r.tool_choice.is_null()) {
    auto text = base::MarshalGo(r.tool_choice);
    if (!text) return base::Fail(base::Error("marshal tool choice", text.error()));
    m.emplace_back("tool_choice", *text);
  }
  if (stream) m.emplace_back("stream", "true");

  // Must follow the members above, so that a field with the same key, such as "model", replaces
  // the value and keeps its place. A new key is appended and joins m, so a later field with that
  // key replaces it too and no key is written twice.
  for (const auto& [key, value] : config.body_fields) {
    auto text = base::MarshalGo(value);
    if (!text) return base::Fail(base::Error(fmt::format("marshal request field {}", key), text.error()));
    bool replaced = false;
    for (auto& member : m) {
      if (member.first == key) {
        member.second = *text;
        replaced = true;
      }
    }
    if (!replaced) m.emplace_back(key, *text);
  }

  return base::RawJSONObject(m);
}

}  // namespace vorlan::responses
