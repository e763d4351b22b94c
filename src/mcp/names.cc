/*
 * Turns the tool lists of several servers into function definitions with unique names and cleaned
 * schemas, and translates calls and results between the two sides. buildDefinitions drives the
 * first half: it names each tool, cleans its input schema and stores in the index the server, the
 * server's own tool name and the argument aliases. Those aliases are what reverseMapArgs later
 * needs to give a call its original argument names. The functions share no state; what one learns
 * reaches the next only through return values.
 */
#include "mcp/names.h"

#include <openssl/sha.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/hex.h"

namespace vorlan::mcp {
namespace {

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Replaces runs of bytes outside keep() by one "_", collapses "_" runs and
// strips "_" at both ends.
template <class Keep>
std::string squash(std::string_view s, Keep keep) {
  std::string out;
  for (unsigned char c : s) {
    char ch = keep(c) ? static_cast<char>(c) : '_';
    // Kept and replaced underscores are treated alike, so "a__b" and "a!_b" both become "a_b".
    if (ch == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(ch);
  }
  size_t b = out.find_first_not_of('_');
  // Nothing but underscores was left; the callers put their own fallback word in place of the
  // empty string.
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

std::string hex8(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  // Four digest bytes make eight hex digits.
  return base::HexEncode(md, 4);
}

}  // namespace

std::string sanitizeName(std::string_view s) {
  std::string lower = trimSpace(s);
  // Must come before squash, whose filter here keeps only lower-case letters and would turn "My"
  // into "_y", then "y".
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out =
      squash(lower, [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
  return out.empty() ? "unnamed" : out;
}

std::string baseToolName(std::string_view server, std::string_view tool) {
  return "mcp_" + sanitizeName(server) + "_" + sanitizeName(tool);
}

std::string fitToolName(const std::string& name) {
  if (name.size() <= kMaxToolNameBytes) return name;
  // 55 + 1 + 8 = 64 bytes. The hash covers the full name, so long names that share their first 55
  // bytes still come out different.
  return name.substr(0, 55) + "_" + hex8(name);
}

std::string toolDescription(std::string_view server, const client::ToolInfo& tool) {
  std::string d = trimSpace(tool.description);
  // Tested after trimming, so a description of blanks alone also gets the fallback text.
  if (!d.empty()) return fmt::format("[MCP {}] {}", server, d);
  return fmt::format("MCP tool '{}' from server '{}'", tool.name, server);
}

std::string sanitizePropKey(std::string_view key) {
  std::string out = squash(key, [](unsigned char c) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || c == '_' || c == '.' || c == '-';
  });
  if (out.empty()) return "param";
  // Only ASCII is left at this point, so cutting at a byte can't split a character.
  if (out.size() > 64) out.resize(64);
  return out;
}

std::pair<Json, PropKeyAlias> sanitizeSchemaNode(const Json& node) {
  // Starts as a full copy, so keywords not handled below, such as "$defs", stay as they were.
  // Reads go to node and writes to out.
  Json out = node;
  PropKeyAlias aliases;
  if (!node.is_object()) return {out, aliases};
  std::map<std::string, std::string> renamed;  // server key -> new key
  auto props = node.find("properties");
  bool propsObject = props != node.end() && props->is_object();
  if (propsObject) {
    Json np = Json::object();
    // Keys that are already clean go first, so they keep their names and
    // only the keys that must change get suffixes and aliases.
    for (int pass = 0; pass < 2; ++pass) {
      for (auto it = props->begin(); it != props->end(); ++it) {
        std::string base = sanitizePropKey(it.key());
        // Pass 0 takes the keys that sanitising leaves alone, pass 1 the others.
        if ((base == it.key()) != (pass == 0)) continue;
        std::string key = base;
        // Tries suffixes until the key is free among those already placed: with "a_b" present, "a
        // b" becomes "a_b_2" and the alias "a_b_2" -> "a b" is recorded.
        for (int n = 2; np.contains(key); ++n) key = fmt::format("{}_{}", base, n);
        np[key] = it.value().is_object() ? sanitizeSchemaNode(it.value()).first : it.value();
        renamed[it.key()] = key;
        if (key != it.key()) aliases[key] = it.key();
      }
    }
    out["properties"] = std::move(np);
  }
  auto req = node.find("required");
  if (propsObject && req != node.end() && req->is_array()) {
    Json nr = Json::array();
    for (const auto& r : *req) {
      if (r.is_string()) {
        // "required" must follow the renaming, or it would demand properties that no longer exist
        // under that name. Names not listed in "properties" and entries that aren't strings pass
        // through unchanged.
        auto f = renamed.find(r.get<std::string>());
        if (f != renamed.end()) {
          nr.push_back(f->second);
          continue;
        }
      }
      nr.push_back(r);
    }
    out["required"] = std::move(nr);
  }
  for (const char* k : {"items", "additionalProperties", "not", "if", "then", "else"}) {
    auto f = node.find(k);
    // Other forms, such as a boolean "additionalProperties" or an array under "items", keep the
    // copied value.
    if (f != node.end() && f->is_object()) out[k] = sanitizeSchemaNode(*f).first;
  }
  for (const char* k : {"allOf", "anyOf", "oneOf"}) {
    auto f = node.find(k);
    if (f == node.end() || !f->is_array()) continue;
    Json list = Json::array();
    // Entries that aren't objects are kept too, so the list retains its length and order.
    for (const auto& e : *f) list.push_back(e.is_object() ? sanitizeSchemaNode(e).first : e);
    out[k] = std::move(list);
  }
  return {out, aliases};
}

std::pair<Json, PropKeyAlias> extractSchema(const Json& schema) {
  if (schema.is_object()) return sanitizeSchemaNode(schema);
  if (schema.is_string()) {
    auto v = base::ParseJSON(schema.get<std::string>());
    if (v && v->is_object()) return sanitizeSchemaNode(*v);
    // The text "null" gives an empty object, while unparsable text and other JSON values fall
    // through to {"type":"object"}.
    if (v && v->is_null()) return {Json::object(), {}};
  }
  return {Json{{"type", "object"}}, {}};
}

Json reverseMapArgs(const Json& args, const PropKeyAlias& aliases) {
  if (aliases.empty() || !args.is_object()) return args;
  Json out = Json::object();
  for (auto it = args.begin(); it != args.end(); ++it) {
    auto f = aliases.find(it.key());
    // With the alias "a_b_2" -> "a b", {"a_b_2": 2, "a_b": 1} becomes {"a b": 2, "a_b": 1}; a key
    // without an alias keeps its name.
    out[f == aliases.end() ? it.key() : f->second] = it.value();
  }
  return out;
}

Json convertCallToolResult(const std::string& server, const std::string& tool, const client::CallResult* result) {
  Json out = {{"server", server}, {"tool", tool}};
  if (result == nullptr) return out;
  out["is_error"] = result->is_error;
  Json content = Json::array();
  for (const auto& block : result->content) {
    // Blocks arrive decoded already; one that is not a JSON object is no
    // content block.
    if (!block.is_object()) continue;
    // Beside structured content the text blocks only repeat it, but an
    // image is the model's to see: it stays, so that it reaches the model
    // as an image and not as base64 inside the structure.
    if (result->structured && block.value("type", "") != "image") continue;
    content.push_back(block);
  }
  if (result->structured) {
    out["structured"] = *result->structured;
    if (!content.empty()) out["content"] = std::move(content);
    return out;
  }
  // With no block kept, the key is still present and holds null, not an empty array.
  out["content"] = content.empty() ? Json(nullptr) : content;
  return out;
}

BuiltDefinitions buildDefinitions(std::vector<ServerTools> servers) {
  // Sorting first makes the choice of who keeps a contested name independent of the order in which
  // servers and tools were passed in.
  std::sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.server < b.server; });
  BuiltDefinitions out;
  std::set<std::string> taken;
  for (auto& s : servers) {
    std::sort(s.tools.begin(), s.tools.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& t : s.tools) {
      std::string plain = baseToolName(s.server, t.name);
      std::string name = fitToolName(plain);
      if (taken.count(name)) {
        for (int n = 2;; ++n) {
          std::string suffix = fmt::format("_{}", n);
          // A 64-byte name is cut to 62 bytes to make room for "_2", and to 61 for "_10". Each
          // attempt starts again from the fitted name, so suffixes don't pile up.
          std::string head = name.size() + suffix.size() > kMaxToolNameBytes
                                 ? name.substr(0, kMaxToolNameBytes - suffix.size())
                                 : name;
          std::string cand = head + suffix;
          if (!taken.count(cand)) {
            name = cand;
            break;
          }
        }
      }
      taken.insert(name);
      // Comparing with the plain name catches both causes of a change, shortening and a collision.
      if (name != plain) out.renamed[s.server][t.name] = name;
      auto [params, aliases] = extractSchema(t.input_schema);
      tools::ToolDefinition def;
      def.name = name;
      def.description = toolDescription(s.server, t);
      def.parameters = std::move(params);
      def.strict = false;
      out.definitions.push_back(std::move(def));
      out.index[name] = MCPTarget{s.server, t.name, std::move(aliases)};
    }
  }
  // Visiting order is not name order: a server's tool "B" sorts before "a" in bytes, yet its
  // model-facing name ends in "_b" and belongs after "_a".
  std::sort(out.definitions.begin(), out.definitions.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace vorlan::mcp
