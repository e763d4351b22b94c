/*
 * Checks a language server's parsed JSON by hand and builds typed records from it. Small helpers
 * read one member and return an error naming the key, the record decoders call them in turn and
 * stop at the first failure, and the normalisers look at a result's outer shape before choosing a
 * decoder. Each type test comes before the matching get, so a wrong type ends as an error result
 * and not as a JSON library exception. Nothing is shared between calls, and a failure returns no
 * partly filled record.
 */
#include "lsp/protocol.h"

#include <fmt/format.h>

#include <limits>

#include "base/record_codec.h"

namespace vorlan::lsp {

namespace {

// An absent key and an explicit null count as the same: an error if required, otherwise an empty
// string. A present but empty string passes even when required, so a caller that needs content
// must test for it, as NormalizeDefinitionResult does with the uri.
base::Result<std::string> Text(const base::Json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return base::Fail("missing {}", key);
    return std::string();
  }
  if (!it->is_string()) return base::Fail("{} is not a string", key);
  return it->get<std::string>();
}

base::Result<int> Int(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return base::Fail("missing integer {}", key);
  // Read as 64 bits first so that the range test happens before narrowing: 2147483648 is refused
  // here, where a direct cast to int would change its value. A number written as 1.0 is a float to
  // the library and has already failed above.
  auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return base::Fail("{} out of range", key);
  }
  return static_cast<int>(v);
}

base::Result<uint32_t> Unsigned(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return base::Fail("missing integer {}", key);
  auto v = it->get<int64_t>();
  // The sign must be tested before the cast, which would turn -1 into 4294967295, a
  // plausible-looking line number.
  if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return base::Fail("{} out of range", key);
  return static_cast<uint32_t>(v);
}

base::Result<Position> DecodePosition(const base::Json& json) {
  if (!json.is_object()) return base::Fail("position is not an object");
  auto line = Unsigned(json, "line");
  if (!line) return base::Fail(line.error());
  auto ch = Unsigned(json, "character");
  if (!ch) return base::Fail(ch.error());
  return Position{*line, *ch};
}

// Only an absent key gives "missing"; a null value goes on to DecodeRange and fails there as not
// an object.
base::Result<Range> RangeMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Fail("missing {}", key);
  return DecodeRange(*it);
}

// Lenient, unlike the other helpers: a value that isn't a boolean, such as "yes" or 1, reads as
// false and does not fail the symbol.
bool Deprecated(const base::Json& obj) {
  auto it = obj.find("deprecated");
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

base::Result<DocumentSymbol> DecodeDocumentSymbol(const base::Json& json) {
  if (!json.is_object()) return base::Fail("document symbol is not an object");
  DocumentSymbol s;
  auto name = Text(json, "name", true);
  if (!name) return base::Fail(name.error());
  s.name = *name;
  auto detail = Text(json, "detail", false);
  if (!detail) return base::Fail(detail.error());
  s.detail = *detail;
  auto kind = Int(json, "kind");
  if (!kind) return base::Fail(kind.error());
  s.kind = *kind;
  s.deprecated = Deprecated(json);
  auto range = RangeMember(json, "range");
  if (!range) return base::Fail(range.error());
  s.range = *range;
  auto sel = RangeMember(json, "selectionRange");
  if (!sel) return base::Fail(sel.error());
  s.selectionRange = *sel;
  // Children have the same form as their parent, so the decoder calls itself, to the depth of the
  // JSON. One bad descendant fails the whole tree, while an absent or null list leaves the symbol
  // a leaf.
  if (auto ch = json.find("children"); ch != json.end() && !ch->is_null()) {
    if (!ch->is_array()) return base::Fail("children is not a list");
    for (const auto& c : *ch) {
      auto child = DecodeDocumentSymbol(c);
      if (!child) return base::Fail(child.error());
      s.children.push_back(std::move(*child));
    }
  }
  return s;
}

base::Result<SymbolInformation> DecodeSymbolInformation(const base::Json& json) {
  if (!json.is_object()) return base::Fail("symbol information is not an object");
  SymbolInformation s;
  auto name = Text(json, "name", true);
  if (!name) return base::Fail(name.error());
  s.name = *name;
  auto kind = Int(json, "kind");
  if (!kind) return base::Fail(kind.error());
  s.kind = *kind;
  s.deprecated = Deprecated(json);
  auto loc = json.find("location");
  if (loc == json.end()) return base::Fail("missing location");
  auto l = DecodeLocation(*loc);
  if (!l) return base::Fail(l.error());
  s.location = *l;
  auto container = Text(json, "containerName", false);
  if (!container) return base::Fail(container.error());
  s.containerName = *container;
  return s;
}

base::Result<WorkspaceSymbol> DecodeWorkspaceSymbol(const base::Json& json) {
  if (!json.is_object()) return base::Fail("workspace symbol is not an object");
  WorkspaceSymbol s;
  auto name = Text(json, "name", true);
  if (!name) return base::Fail(name.error());
  s.name = *name;
  auto kind = Int(json, "kind");
  if (!kind) return base::Fail(kind.error());
  s.kind = *kind;
  auto container = Text(json, "containerName", false);
  if (!container) return base::Fail(container.error());
  s.containerName = *container;
  auto loc = json.find("location");
  if (loc == json.end() || !loc->is_object()) return base::Fail("missing location");
  // Kept as raw JSON because the range may still be missing; passing it through DecodeLocation
  // would refuse a location that holds only a uri. Its members are therefore unchecked, and a
  // reader must test them.
  s.location = *loc;
  if (auto d = json.find("data"); d != json.end()) s.data = *d;
  return s;
}

// A list of objects, or the error that says why not.
base::Result<const base::Json*> ObjectList(const base::Json& raw) {
  if (!raw.is_array())
    return base::Fail(base::UnmarshalError(base::GoJSONKind(raw), "a list of objects"));
  // Checking every entry up front lets the callers probe the first one for keys knowing that it is
  // an object. An empty list passes, so they must still test for it before calling front().
  for (const auto& e : raw) {
    if (!e.is_object())
      return base::Fail(base::UnmarshalError(base::GoJSONKind(e), "an object"));
  }
  return &raw;
}

// Gives nullopt and no reason, since the caller reports one message for every unsupported shape.
// The location takes its range from targetRange; other members of the link are ignored.
std::optional<Location> LinkAsLocation(const base::Json& link) {
  if (!link.is_object()) return std::nullopt;
  auto uri = link.find("targetUri");
  if (uri == link.end() || !uri->is_string() || uri->get<std::string>().empty())
    return std::nullopt;
  auto range = link.find("targetRange");
  if (range == link.end()) return std::nullopt;
  auto r = DecodeRange(*range);
  if (!r) return std::nullopt;
  return Location{uri->get<std::string>(), *r};
}

}  // namespace

base::Result<Range> DecodeRange(const base::Json& json) {
  if (!json.is_object()) return base::Fail("range is not an object");
  // The const operator[] must not be used with an absent key, hence the contains test. A missing
  // start becomes null, which DecodePosition refuses as not an object.
  auto start = DecodePosition(json.contains("start") ? json["start"] : base::Json());
  if (!start) return base::Fail(start.error());
  auto end = DecodePosition(json.contains("end") ? json["end"] : base::Json());
  if (!end) return base::Fail(end.error());
  return Range{*start, *end};
}

base::Result<Location> DecodeLocation(const base::Json& json) {
  if (!json.is_object()) return base::Fail("location is not an object");
  auto uri = Text(json, "uri", true);
  if (!uri) return base::Fail(uri.error());
  auto range = RangeMember(json, "range");
  if (!range) return base::Fail(range.error());
  return Location{*uri, *range};
}

base::Result<PublishDiagnosticsParams> DecodePublishDiagnostics(const base::Json& json) {
  if (!json.is_object()) return base::Fail("params is not an object");
  PublishDiagnosticsParams p;
  auto uri = Text(json, "uri", true);
  if (!uri) return base::Fail(uri.error());
  p.uri = *uri;
  // Null is treated like an absent version and leaves the optional unset, so callers can tell "no
  // version" from version 0.
  if (auto v = json.find("version"); v != json.end() && !v->is_null()) {
    if (!v->is_number_integer()) return base::Fail("version is not an integer");
    p.version = v->get<int64_t>();
  }
  auto d = json.find("diagnostics");
  if (d != json.end() && !d->is_null()) {
    if (!d->is_array()) return base::Fail("diagnostics is not a list");
    for (const auto& e : *d) {
      if (!e.is_object()) return base::Fail("a diagnostic is not an object");
      p.diagnostics.push_back(e);
    }
  }
  return p;
}

base::Result<std::vector<Location>> NormalizeDefinitionResult(const base::Json& raw) {
  std::vector<Location> out;
  if (raw.is_null()) return out;
  if (raw.is_array() && raw.empty()) return out;
  if (raw.is_array()) {
    bool all_locations = true;
    for (const auto& e : raw) {
      auto l = DecodeLocation(e);
      // DecodeLocation accepts an empty uri, so it is refused here. The failure isn't final: it
      // only means that the list is tried again as links.
      if (!l || l->uri.empty()) {
        all_locations = false;
        break;
      }
      out.push_back(std::move(*l));
    }
    if (all_locations) return out;
    // Locations gathered before the failing entry must go, because the second pass starts again
    // from the first entry. The forms can't be mixed: for a plain location followed by a link, the
    // first pass stops at the link and the second fails on the location, which has no targetUri.
    out.clear();
  } else if (auto l = DecodeLocation(raw); l && !l->uri.empty()) {
    out.push_back(std::move(*l));
    return out;
  }
  if (raw.is_array()) {
    for (const auto& e : raw) {
      auto l = LinkAsLocation(e);
      if (!l) return base::Fail("unsupported definition result");
      out.push_back(std::move(*l));
    }
    return out;
  }
  if (auto l = LinkAsLocation(raw)) return std::vector<Location>{*l};
  return base::Fail("unsupported definition result");
}

base::Result<DocumentSymbolsResult> NormalizeDocumentSymbolResult(const base::Json& raw) {
  DocumentSymbolsResult out;
  if (raw.is_null()) return out;
  auto list = ObjectList(raw);
  if (!list) return base::Fail(list.error());
  if (raw.empty()) return out;
  const auto& first = raw.front();
  // Flat needs a location and neither range key. An entry with none of the three is taken as
  // hierarchical and fails in that decoder. The choice holds for the whole list, so a later entry
  // of the other form makes the result an error, and at most one of the two output vectors is
  // filled.
  const bool flat =
      !first.contains("range") && !first.contains("selectionRange") && first.contains("location");
  for (const auto& e : raw) {
    if (flat) {
      auto s = DecodeSymbolInformation(e);
      if (!s) return base::Fail(s.error());
      out.Infos.push_back(std::move(*s));
    } else {
      auto s = DecodeDocumentSymbol(e);
      if (!s) return base::Fail(s.error());
      out.Symbols.push_back(std::move(*s));
    }
  }
  return out;
}

base::Result<WorkspaceSymbolsResult> NormalizeWorkspaceSymbolResult(const base::Json& raw) {
  WorkspaceSymbolsResult out;
  if (raw.is_null()) return out;
  auto list = ObjectList(raw);
  if (!list) return base::Fail(list.error());
  if (raw.empty()) return out;
  // The presence of the key decides, even if its value is null. Later entries of a hierarchical
  // list may lack data and then keep a null one. Without data in the first entry, each location
  // must be complete, range included, because DecodeSymbolInformation decodes it in full.
  const bool hierarchical = raw.front().contains("data");
  for (const auto& e : raw) {
    if (hierarchical) {
      auto s = DecodeWorkspaceSymbol(e);
      if (!s) return base::Fail(s.error());
      out.Symbols.push_back(std::move(*s));
    } else {
      auto s = DecodeSymbolInformation(e);
      if (!s) return base::Fail(s.error());
      out.Infos.push_back(std::move(*s));
    }
  }
  return out;
}

}  // namespace vorlan::lsp
