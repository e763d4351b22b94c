// SKILL.md and agents/openai.yaml: the file format and its YAML.
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>


#include "base/gostr.h"
#include "base/file_io.h"
#include "skills/skill_yaml.h"
#include "skills/skills.h"

namespace vorlan::skills {
namespace {

// Turns the two text files of a skill folder into structs. ParseSkillMarkdown cuts SKILL.md at its
// "---" lines, reads the part between them as YAML and returns name, description, the whole map as
// JSON and the Markdown body. It does not apply ValidateFrontmatter, so a skill that parses may
// still break the single-line and length rules. LoadOpenAIConfig answers every failure with
// nullopt, so a caller cannot tell an absent file from a malformed one. yaml-cpp exceptions are
// caught here and do not reach callers.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The views point into s, so its buffer must outlive them. The result has at least one element,
// and a final newline yields an empty last one: "a\nb\n" gives "a", "b" and "". A '\r' stays at
// the end of its line.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The text of a scalar entry of map, or "" when absent or not text.
std::string textOf(const YAML::Node& map, const char* key) {
  // Empty front matter loads as a null node, which ends here as "" and later as a missing name.
  if (!map.IsMap()) return "";
  YAML::Node v = map[key];
  // Requiring text means that name: 2024 counts as missing, while name: "2024" is accepted.
  if (!v || !internal::IsTextScalar(v)) return "";
  return v.Scalar();
}

// openai.yaml's values are all text: any scalar reads as its text, null as
// "", anything else makes the file unusable.
std::string scalarOf(const YAML::Node& map, const char* key, bool& ok) {
  if (!map.IsMap()) return "";
  YAML::Node v = map[key];
  if (!v || v.IsNull()) return "";
  if (!v.IsScalar()) {
    // ok is only ever cleared, so one flag can gather the outcome of many calls.
    ok = false;
    return "";
  }
  return v.Scalar();
}

}  // namespace

namespace internal {

// YAML's core schema: a plain scalar that reads as null, a boolean or a
// number is not text; a quoted one (tag "!") or one tagged !!str is.
bool IsTextScalar(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  // yaml-cpp tags a quoted scalar "!" and a plain one "?"; only the plain one has to be judged by
  // its spelling below.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  if (tag != "?") return false;
  // Built once, on first use. FullMatch needs the whole scalar to fit, so 1.2 and 1_000 are
  // numbers but 1.2.3 is text.
  static const RE2 kNotText(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|)"
      R"([-+]?[0-9][0-9_]*|0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+|)"
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|)"
      R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return !RE2::FullMatch(node.Scalar(), kNotText);
}

base::Json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      base::Json obj = base::Json::object();
      for (const auto& kv : node) obj[kv.first.Scalar()] = ToJson(kv.second);
      return obj;
    }
    case YAML::NodeType::Sequence: {
      base::Json arr = base::Json::array();
      for (const auto& item : node) arr.push_back(ToJson(item));
      return arr;
    }
    case YAML::NodeType::Scalar:
      // The spelling is kept and no type is inferred: n: 3 becomes the string "3".
      return node.Scalar();
    default:
      return nullptr;
  }
}

base::Result<YAML::Node> LoadYAML(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
}

}  // namespace internal

base::Result<ParsedSkill> ParseSkillMarkdown(std::string_view data) {
  // With the mark still in front, the "---" test below would fail.
  if (data.starts_with(kBOM)) data.remove_prefix(kBOM.size());
  const base::Error missing("missing YAML frontmatter");
  if (!data.starts_with("---")) return base::Fail(missing);
  std::vector<std::string_view> lines = splitLines(data);
  // Trimming lets "---\r" and "--- " open the block, while "---x" does not.
  if (lines.size() < 3 || base::TrimSpace(lines[0]) != "---") return base::Fail(missing);
  size_t end = 0;
  // The first closing line wins, so a later "---" stays in the body. Index 0 is the opening line,
  // which leaves 0 free to mean "not found".
  for (size_t i = 1; i < lines.size() && end == 0; ++i) {
    if (base::TrimSpace(lines[i]) == "---") end = i;
  }
  if (end == 0) return base::Fail(base::Error("frontmatter not terminated"));

  std::string front;
  for (size_t i = 1; i < end; ++i) {
    if (i > 1) front += '\n';
    front += lines[i];
  }
  ParsedSkill out;
  try {
    YAML::Node doc = YAML::Load(front);
    // A null document passes as an empty map; a list or a single value is refused.
    if (doc.IsDefined() && !doc.IsNull() && !doc.IsMap()) {
      return base::Fail(base::Error(
          "parse YAML frontmatter",
          base::Error(fmt::format("the front matter is a {}, not a map",
                                  doc.IsSequence() ? "list" : "single value"))));
    }
    out.Frontmatter = doc.IsMap() ? internal::ToJson(doc) : base::Json::object();
    out.Name = base::TrimSpace(textOf(doc, "name"));
    out.Description = base::TrimSpace(textOf(doc, "description"));
  } catch (const std::exception& e) {
    return base::Fail(base::Error("parse YAML frontmatter", base::Error(e.what())));
  }
  if (out.Name.empty()) return base::Fail(base::Error("missing frontmatter.name"));
  if (out.Description.empty()) return base::Fail(base::Error("missing frontmatter.description"));

  // Joining undoes the split exactly: "x\n" was split into "x" and "" and comes back as "x\n".
  std::string body;
  for (size_t i = end + 1; i < lines.size(); ++i) {
    if (i > end + 1) body += '\n';
    body += lines[i];
  }
  // Only newlines are dropped, so the indentation of the first text line survives. A body of
  // nothing but newlines becomes "".
  size_t lead = body.find_first_not_of('\n');
  out.Body = lead == std::string::npos ? "" : body.substr(lead);
  return out;
}

base::Result<void> ValidateFrontmatter(std::string_view name, std::string_view description) {
  if (hasLineBreak(name)) return base::Fail(base::Error("frontmatter.name must be single-line"));
  if (hasLineBreak(description)) {
    return base::Fail(base::Error("frontmatter.description must be single-line"));
  }
  // Exactly 100 and 500 still pass. Empty values pass too; ParseSkillMarkdown is what rejects
  // those.
  if (name.size() > 100) return base::Fail(base::Error("frontmatter.name exceeds 100 characters"));
  if (description.size() > 500) {
    return base::Fail(base::Error("frontmatter.description exceeds 500 characters"));
  }
  return {};
}

std::optional<OpenAIConfig> LoadOpenAIConfig(const std::string& dir) {
  auto text = base::ReadWholeFile(dir + "/agents/openai.yaml");
  if (!text) return std::nullopt;
  auto doc = internal::LoadYAML(*text);
  if (!doc || !doc->IsMap()) return std::nullopt;
  OpenAIConfig cfg;
  bool ok = true;
  try {
    YAML::Node ui = (*doc)["interface"];
    YAML::Node deps = (*doc)["dependencies"];
    for (const YAML::Node& table : {ui, deps}) {
      // An absent or null table is allowed and leaves its fields empty.
      if (table && !table.IsNull() && !table.IsMap()) return std::nullopt;
    }
    cfg.Interface.DisplayName = scalarOf(ui, "display_name", ok);
    cfg.Interface.ShortDescription = scalarOf(ui, "short_description", ok);
    cfg.Interface.IconSmall = scalarOf(ui, "icon_small", ok);
    cfg.Interface.IconLarge = scalarOf(ui, "icon_large", ok);
    cfg.Interface.BrandColor = scalarOf(ui, "brand_color", ok);
    cfg.Interface.DefaultPrompt = scalarOf(ui, "default_prompt", ok);
    // Without a dependencies map this is a null node, which passes the next check and skips the
    // loop.
    YAML::Node tools = deps.IsMap() ? deps["tools"] : YAML::Node();
    if (tools && !tools.IsNull() && !tools.IsSequence()) return std::nullopt;
    if (tools.IsSequence()) {
      for (const auto& t : tools) {
        if (!t.IsMap()) return std::nullopt;
        // The order must match the fields of OpenAIToolDependency, because they are filled by
        // position.
        cfg.Dependencies.Tools.push_back({scalarOf(t, "type", ok), scalarOf(t, "value", ok),
                                          scalarOf(t, "description", ok),
                                          scalarOf(t, "transport", ok), scalarOf(t, "url", ok)});
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  // The other interface fields do not count: a file with only brand_color gives no config.
  bool worth = !base::TrimSpace(cfg.Interface.DisplayName).empty() ||
               !base::TrimSpace(cfg.Interface.DefaultPrompt).empty() ||
               !cfg.Dependencies.Tools.empty();
  if (!worth) return std::nullopt;
  return cfg;
}

}  // namespace vorlan::skills
