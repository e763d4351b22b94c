// The result maps of the language-server tools.
#include <fmt/format.h>

#include "lsp/workspace_edit.h"
#include "tools/lsp/lsp.h"

namespace vorlan::tools::lsp {

namespace proto = vorlan::lsp;

namespace {

// Keeps the protocol's 0-based numbers as they are; formatRange nests this under "range" next to
// the shifted keys.
Json RangeJson(const proto::Range& r) {
  return Json{{"start", {{"line", r.start.line}, {"character", r.start.character}}},
              {"end", {{"line", r.end.line}, {"character", r.end.character}}}};
}

proto::Range RangeOf(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  auto r = proto::DecodeRange(*it);
  return r ? *r : proto::Range{};
}

std::string UriPath(const std::string& uri) {
  auto p = proto::FileURIToPath(uri);
  return p ? *p : "";
}

// Zero stands for a missing or non-numeric member as well as a real 0, so callers cannot tell
// these apart. A number sent as a float is truncated: 2.0 reads as 2.
int IntMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int>(it->get<double>()) : it->get<int>();
}

}  // namespace

Json formatRange(const proto::Range& range) {
  return Json{{"start_line", static_cast<int64_t>(range.start.line) + 1},
              {"start_char", static_cast<int64_t>(range.start.character) + 1},
              {"end_line", static_cast<int64_t>(range.end.line) + 1},
              {"end_char", static_cast<int64_t>(range.end.character) + 1},
              {"range", RangeJson(range)}};
}

Json formatLocation(const proto::Location& location) {
  Json out = formatRange(location.range);
  out["uri"] = location.uri;
  out["path"] = UriPath(location.uri);
  return out;
}

// Kinds count from 1 and the table from 0, so kind 12 reads kLabels[11], "function". The order of
// the table is the mapping: a new label goes at the end, together with a higher upper bound.
std::string symbolKindLabel(int kind) {
  static const char* const kLabels[] = {
      "file",     "module",   "namespace", "package", "class",    "method",      "property",
      "field",    "constructor", "enum",   "interface", "function", "variable",  "constant",
      "string",   "number",   "boolean",   "array",   "object",   "key",         "null",
      "enum_member", "struct", "event",    "operator", "type_parameter"};
  if (kind >= 1 && kind <= 26) return kLabels[kind - 1];
  return fmt::format("kind_{}", kind);
}

std::string diagnosticSeverityLabel(int severity) {
  switch (severity) {
    case 1:
      return "error";
    case 2:
      return "warning";
    case 3:
      return "information";
    case 4:
      return "hint";
    default:
      return "unknown";
  }
}

std::string diagnosticTagLabel(int tag) {
  switch (tag) {
    case 1:
      return "unnecessary";
    case 2:
      return "deprecated";
    default:
      return "unknown";
  }
}

// Gives one entry per input, in the same order. "message" and "range" are present in each entry;
// the other keys appear when the server sent a usable value.
Json formatDiagnostics(const std::vector<Json>& diagnostics) {
  Json out = Json::array();
  for (const auto& d : diagnostics) {
    Json m = Json::object();
    // The checks run left to right: the key is looked up after d is known to be an object, and
    // read after it is known to exist.
    m["message"] = d.is_object() && d.contains("message") && d["message"].is_string() ? d["message"] : Json("");
    m["range"] = formatRange(RangeOf(d, "range"));
    // A non-object entry keeps its place in the list with an empty message and the zero range set
    // above.
    if (!d.is_object()) {
      out.push_back(std::move(m));
      continue;
    }
    // IntMember's 0 means no usable severity, so both keys are left out. A number outside 1 to 4
    // is kept and labelled "unknown".
    if (int severity = IntMember(d, "severity"); severity != 0) {
      m["severity"] = severity;
      m["severity_label"] = diagnosticSeverityLabel(severity);
    }
    // Copied with its own type, since a code may be a number such as 2322 or a string.
    if (auto it = d.find("code"); it != d.end() && !it->is_null()) m["code"] = *it;
    if (auto it = d.find("codeDescription"); it != d.end() && it->is_object()) {
      if (auto href = it->find("href"); href != it->end() && href->is_string()) m["code_description"] = *href;
    }
    if (auto it = d.find("source"); it != d.end() && it->is_string() && !it->get<std::string>().empty()) {
      m["source"] = *it;
    }
    if (auto it = d.find("tags"); it != d.end() && it->is_array() && !it->empty()) {
      Json tags = Json::array();
      for (const auto& t : *it) {
        // A tag that is not a number becomes 0, labelled "unknown", rather than being dropped.
        const int tag = t.is_number() ? t.get<int>() : 0;
        tags.push_back(Json{{"tag", tag}, {"label", diagnosticTagLabel(tag)}});
      }
      m["tags"] = std::move(tags);
    }
    if (auto it = d.find("relatedInformation"); it != d.end() && it->is_array() && !it->empty()) {
      Json related = Json::array();
      for (const auto& r : *it) {
        // Declared inside the loop, so an entry whose location does not decode gets a default one,
        // not the previous entry's.
        proto::Location loc;
        if (r.is_object() && r.contains("location")) {
          if (auto l = proto::DecodeLocation(r["location"])) loc = *l;
        }
        std::string message;
        if (r.is_object() && r.contains("message") && r["message"].is_string()) message = r["message"];
        related.push_back(Json{{"message", message}, {"location", formatLocation(loc)}});
      }
      m["related_information"] = std::move(related);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Calls itself for the children, so the output nests as deeply as the symbol tree. A leaf has no
// "children" key.
Json formatDocumentSymbol(const proto::DocumentSymbol& symbol) {
  Json out = {{"name", symbol.name},
              {"kind", symbol.kind},
              {"kind_label", symbolKindLabel(symbol.kind)},
              {"detail", symbol.detail},
              {"range", formatRange(symbol.range)},
              {"selection_range", formatRange(symbol.selectionRange)}};
  if (!symbol.children.empty()) {
    Json children = Json::array();
    for (const auto& c : symbol.children) children.push_back(formatDocumentSymbol(c));
    out["children"] = std::move(children);
  }
  return out;
}

Json formatSymbolInformation(const proto::SymbolInformation& info) {
  return Json{{"name", info.name},
              {"kind", info.kind},
              {"kind_label", symbolKindLabel(info.kind)},
              {"container_name", info.containerName},
              {"location", formatLocation(info.location)}};
}

// The location is still raw JSON here, unlike in formatSymbolInformation, and may be complete,
// hold a URI alone, or be unreadable. In the last case the result has no "location" key.
Json formatWorkspaceSymbol(const proto::WorkspaceSymbol& symbol) {
  Json out = {{"name", symbol.name},
              {"kind", symbol.kind},
              {"kind_label", symbolKindLabel(symbol.kind)},
              {"container_name", symbol.containerName}};
  if (auto full = proto::DecodeLocation(symbol.location); full && !full->uri.empty()) {
    out["location"] = formatLocation(*full);
  } else if (symbol.location.is_object()) {
    auto it = symbol.location.find("uri");
    if (it != symbol.location.end() && it->is_string() && !it->get<std::string>().empty()) {
      // With a URI alone the range is the default one, so the four 1-based keys all read 1.
      out["location"] = formatLocation(proto::Location{it->get<std::string>(), {}});
    }
  }
  return out;
}

Json formatStatusRow(const proto::ClientStatus& row) {
  Json out = {{"name", row.Name},
              {"state", std::string(proto::StateWord(row.State))},
              {"command", row.Command},
              {"error", row.Error},
              {"work_dir", row.WorkDir},
              {"root_uri", row.RootURI},
              {"workspace_folders", row.WorkspaceFolders}};
  // Tests the optional before its content: an unset map and an empty one both leave the key out.
  if (row.GoEnv && !row.GoEnv->empty()) out["go_env"] = *row.GoEnv;
  return out;
}

}  // namespace vorlan::tools::lsp
