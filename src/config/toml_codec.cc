// Reading goes through toml++; writing through our ordered writer, because
// toml++ sorts keys and the saved file should follow the record's order.
#include "config/toml_codec.h"

#include "toml/tomlpp.h"

#include <algorithm>
#include <map>
#include <variant>
#include <vector>

#include "base/gostr.h"
#include "toml/from_node.h"
#include "toml/node_type.h"
#include "toml/toml.h"

namespace vorlan::config {
namespace {

using base::Error;
using base::Result;

// One key of a table and the field it maps to; the same list drives
// decoding and encoding, so both follow the field order.
template <class T>
struct Field {
  // Holds string literals in the lists below, so the pointer and the views KeysOf makes from it
  // stay valid for the whole run.
  const char* key;
  // The alternative held here picks the Scalar overload when decoding and the branch in Encode
  // when writing. A new field type needs all three places extended.
  std::variant<std::string T::*, bool T::*, std::optional<bool> T::*, int64_t T::*> member;
};

// These lists are built once, on first use, and shared by reference. The order of entries is the
// order of keys in the encoded table.
const std::vector<Field<OpenAIAuthConfig>>& OpenAIFields() {
  static const std::vector<Field<OpenAIAuthConfig>> f = {
      {"auth_method", &OpenAIAuthConfig::AuthMethod},
      {"oauth_redirect_uri", &OpenAIAuthConfig::OAuthRedirectURI},
  };
  return f;
}

const std::vector<Field<CopilotAuthConfig>>& CopilotFields() {
  static const std::vector<Field<CopilotAuthConfig>> f = {
      {"auth_method", &CopilotAuthConfig::AuthMethod},
  };
  return f;
}

const std::vector<Field<APIConfig>>& APIFields() {
  static const std::vector<Field<APIConfig>> f = {{"base_url", &APIConfig::BaseURL}};
  return f;
}

const std::vector<Field<InferenceConfig>>& InferenceFields() {
  using I = InferenceConfig;
  static const std::vector<Field<I>> f = {
      {"base_url", &I::BaseURL},
      {"model", &I::Model},
      {"model_selection_id", &I::ModelSelectionID},
      {"small_model", &I::SmallModel},
      {"micro_model", &I::MicroModel},
      {"review_model", &I::ReviewModel},
      {"max_context_tokens", &I::MaxContextTokens},
      {"max_turns", &I::MaxTurns},
  };
  return f;
}

// Used for decoding and for the known keys only; EncodeDocument writes this table by hand because
// it has to consider Stored.
const std::vector<Field<TelemetryConfig>>& TelemetryFields() {
  static const std::vector<Field<TelemetryConfig>> f = {{"enabled", &TelemetryConfig::Enabled}};
  return f;
}

// One entry here makes a key decoded, encoded and known at once. If an entry is removed, a file
// that still has the key keeps it through Unknown, but no field receives its value.
const std::vector<Field<EngineConfig>>& EngineFields() {
  using E = EngineConfig;
  static const std::vector<Field<E>> f = {
      {"system_prompt_id", &E::SystemPromptId},
      {"latex_formatting", &E::LatexFormatting},
      {"reasoning_level", &E::ReasoningLevel},
      {"logged_in_with_openai", &E::LoggedInWithOpenAI},
      {"logged_in_with_copilot", &E::LoggedInWithCopilot},
      {"auto_accept", &E::AutoAccept},
      {"orvik_enabled", &E::OrvikEnabled},
      {"on_the_go_enabled", &E::OnTheGoEnabled},
      {"shell", &E::Shell},
      {"agent_commits", &E::AgentCommits},
      {"checkpointing", &E::Checkpointing},
      {"native_tool_search", &E::NativeToolSearch},
      {"duplicate_tool", &E::DuplicateTool},
      {"project_setup", &E::ProjectSetup},
      {"api_sessions", &E::APISessions},
      {"response_compact", &E::ResponseCompact},
      {"server_side_compaction", &E::ServerSideCompaction},
      {"tmux_interactive_terminal", &E::TmuxInteractiveTerminal},
      {"trajectory_mode", &E::TrajectoryMode},
      {"lsp_diagnostics_on_write", &E::LSPDiagnosticsOnWrite},
      {"lsp_diagnostics_on_read", &E::LSPDiagnosticsOnRead},
      {"memory_recall_mode", &E::MemoryRecallMode},
      {"memory_recall_detail", &E::MemoryRecallDetail},
      {"theme", &E::Theme},
      {"overview_graph_mode", &E::OverviewGraphMode},
      {"runner_background_theme", &E::RunnerBackgroundTheme},
      {"runner_background_color", &E::RunnerBackgroundColor},
      {"homebrew_upgraded_from", &E::HomebrewUpgradedFrom},
      {"ghost_text_enabled", &E::GhostTextEnabled},
      {"mode", &E::Mode},
  };
  return f;
}

const std::vector<Field<BrowserConfig>>& BrowserFields() {
  static const std::vector<Field<BrowserConfig>> f = {
      {"cdp_url", &BrowserConfig::CDPURL},
      {"tool_backend", &BrowserConfig::ToolBackend},
  };
  return f;
}

const std::vector<Field<BackendConfig>>& BackendFields() {
  static const std::vector<Field<BackendConfig>> f = {{"host", &BackendConfig::Host}};
  return f;
}

// Takes the known keys from the field lists themselves, so a key that is decoded cannot also be
// reported as unknown.
template <class T>
std::vector<std::string_view> KeysOf(const std::vector<Field<T>>& fields) {
  std::vector<std::string_view> keys;
  for (const Field<T>& f : fields) keys.emplace_back(f.key);
  return keys;
}

// The keys the record reads in each of its tables below the top level.
// [auth] and [projects] are absent: the first is never carried (it may hold
// credentials), the second is a map the record owns whole.
const std::map<std::string_view, std::vector<std::string_view>>& KnownTableKeys() {
  // The keys of orvik and agent are spelled out because Minutes and DisabledTools read them
  // without a field list. They must match the names used there.
  static const std::map<std::string_view, std::vector<std::string_view>> known = {
      {"api", KeysOf(APIFields())},
      {"inference", KeysOf(InferenceFields())},
      {"telemetry", KeysOf(TelemetryFields())},
      {"config", KeysOf(EngineFields())},
      {"browser", KeysOf(BrowserFields())},
      {"backend", KeysOf(BackendFields())},
      {"orvik", {"inactivity_minutes"}},
      {"agent", {"disabled_tools"}},
  };
  return known;
}

// The keys of a decoded file that no field names.
toml::Value UnknownKeys(const ::toml::table& root) {
  toml::Value rest = toml::Value::Table();
  for (const auto& [k, v] : root) {
    const std::string_view key = k.str();
    // Without this skip both tables would miss the lookup below and be carried whole into Unknown,
    // and EncodeDocument would then write the contents of [auth] back out.
    if (key == "auth" || key == "projects") continue;
    const auto& known = KnownTableKeys();
    auto table = known.find(key);
    if (table == known.end()) {
      // An unknown top-level key is kept with everything beneath it, whether it is a table or a
      // single value.
      rest.Set(key, toml::FromNode(v));
      continue;
    }
    // A known table; decoding has already failed when it is not one.
    toml::Value extra = toml::Value::Table();
    // Looks one level down only. With base_url and timeout in [api], extra receives timeout alone.
    for (const auto& [sub_key, sub] : *v.as_table()) {
      const auto& names = table->second;
      if (std::find(names.begin(), names.end(), sub_key.str()) == names.end()) {
        extra.Set(sub_key.str(), toml::FromNode(sub));
      }
    }
    // A known table with nothing extra leaves no trace, so Unknown does not collect empty
    // sections.
    if (!extra.Empty()) rest.Set(key, std::move(extra));
  }
  return rest;
}

// An inline table is written as one value, so MergeInto replaces it as a whole instead of mixing
// keys from two files.
bool IsSectionTable(const toml::Value& v) { return v.IsTable() && !v.IsInline(); }

// from's entries into into: tables meet table by table, anything else
// replaces.
void MergeInto(toml::Value& into, const toml::Value& from) {
  // Lets a later file override an earlier one. Section a with x = 1 meeting section a with y = 2
  // ends with both keys; if either side is inline, the later table replaces the earlier one.
  for (const auto& e : from.entries()) {
    toml::Value* have = into.Find(e.key);
    if (have != nullptr && IsSectionTable(*have) && IsSectionTable(e.value)) {
      MergeInto(*have, e.value);
    } else {
      into.Set(e.key, e.value);
    }
  }
}

// from's entries that into lacks, added after into's own; where both hold a
// key, into's value stays.
void AddMissing(toml::Value& into, const toml::Value& from) {
  // The reverse preference of MergeInto: values already in into win. Here inline tables are
  // entered too, and when only one side is a table nothing is changed.
  for (const auto& e : from.entries()) {
    toml::Value* have = into.Find(e.key);
    if (have == nullptr) {
      into.Set(e.key, e.value);
    } else if (have->IsTable() && e.value.IsTable()) {
      AddMissing(*have, e.value);
    }
  }
}

// ---- decoding ----

using vorlan::toml::TypeName;

// Walks a parsed file and copies the known keys into a record, stopping at the first value of the
// wrong type. Fields decoded before the failure have already been written, so the caller passes a
// record it can throw away. path_ holds the keys from the root to the current value and is used
// only for error messages.
class Decoder {
 public:
  explicit Decoder(std::string_view source) : source_(source) {}

  // Keys absent from the file leave p as it was, which lets one file be decoded on top of another.
  // The order of the calls decides which error is reported when a file has several.
  Result<void> Decode(const ::toml::table& root, VorlanCliConfig& p) {
    // Only the sub-tables of [auth] are file settings; credential keys in it
    // are ignored like any unknown key.
    if (auto r = WithTable(root, "auth",
                           [&](const ::toml::table& auth) -> Result<void> {
                             if (auto r = Fields(auth, "openai", OpenAIFields(), p.Auth.OpenAI); !r)
                               return r;
                             return Fields(auth, "copilot", CopilotFields(), p.Auth.Copilot);
                           });
        !r) {
      return r;
    }
    if (auto r = Fields(root, "api", APIFields(), p.API); !r) return r;
    if (auto r = Fields(root, "inference", InferenceFields(), p.Inference); !r) return r;
    if (auto r = Fields(root, "telemetry", TelemetryFields(), p.Telemetry); !r) return r;
    // Enabled alone cannot tell a default from a value set in a file, so Stored is set only when
    // the key is present. It is copied after Fields has succeeded and Enabled holds the file's
    // value. A file without the key leaves an earlier Stored in place.
    if (const auto* t = root.get_as<::toml::table>("telemetry"); t != nullptr && t->contains("enabled")) {
      p.Telemetry.Stored = p.Telemetry.Enabled;
    }
    if (auto r = Fields(root, "config", EngineFields(), p.Config); !r) return r;
    if (auto r = Fields(root, "browser", BrowserFields(), p.Browser); !r) return r;
    if (auto r = Fields(root, "backend", BackendFields(), p.Backend); !r) return r;
    if (auto r =
            WithTable(root, "orvik", [&](const ::toml::table& t) { return Minutes(t, p.Orvik); });
        !r) {
      return r;
    }
    if (auto r = WithTable(root, "agent",
                           [&](const ::toml::table& t) { return DisabledTools(t, p.Agent); });
        !r) {
      return r;
    }
    return Projects(root, p);
  }

 private:
  // Names the key being decoded in errors.
  struct Scope {
    // Pushes the key for as long as the object lives, so each early return also restores path_.
    Scope(std::vector<std::string>& path, std::string_view key) : path_(path) {
      path_.emplace_back(key);
    }
    ~Scope() { path_.pop_back(); }
    std::vector<std::string>& path_;
  };

  // Must be called while the Scope of the offending key is alive, since the message is built from
  // path_. For theme = 3 in [config] the path is config, theme, giving the key config.theme with
  // want string.
  std::unexpected<Error> Mismatch(const ::toml::node& n, std::string_view want) const {
    std::string key;
    for (const auto& k : path_) key += (key.empty() ? "" : ".") + k;
    return base::Fail("toml: {}: line {} (key {}): incompatible types: value has type {}; want {}",
                      source_, n.source().begin.line, base::GoQuote(key), TypeName(n), want);
  }

  // Runs f on the table under key. A missing key is a success and f is not called; a value of
  // another type is an error. The Scope lasts until f has returned, so errors raised inside f
  // include this key.
  template <class F>
  Result<void> WithTable(const ::toml::table& parent, std::string_view key, F&& f) {
    const ::toml::node* n = parent.get(key);
    if (n == nullptr) return base::Ok();
    Scope s(path_, key);
    if (!n->is_table()) return Mismatch(*n, "table");
    return f(*n->as_table());
  }

  // Goes through the field list rather than the file's keys, so an unknown key raises no error
  // here and is left for UnknownKeys.
  template <class T>
  Result<void> Fields(const ::toml::table& parent, std::string_view key,
                      const std::vector<Field<T>>& fields, T& out) {
    return WithTable(parent, key, [&](const ::toml::table& t) -> Result<void> {
      for (const Field<T>& f : fields) {
        const ::toml::node* n = t.get(f.key);
        if (n == nullptr) continue;
        Scope s(path_, f.key);
        // The visitor receives a member pointer of the field's own type, so overload resolution on
        // out.*member selects the type check.
        if (auto r = std::visit([&](auto member) { return Scalar(*n, out.*member); }, f.member);
            !r) {
          return r;
        }
      }
      return base::Ok();
    });
  }

  // The Scalar overloads accept only the exact TOML type and convert nothing: the string "true" is
  // not a boolean and 1.0 is not an integer. The target is assigned only after the check passes.
  Result<void> Scalar(const ::toml::node& n, std::string& out) {
    if (!n.is_string()) return Mismatch(n, "string");
    out = n.as_string()->get();
    return base::Ok();
  }
  Result<void> Scalar(const ::toml::node& n, bool& out) {
    if (!n.is_boolean()) return Mismatch(n, "boolean");
    out = n.as_boolean()->get();
    return base::Ok();
  }
  // Goes through the plain bool overload, then sets the optional, so an explicit false remains
  // distinct from a missing key.
  Result<void> Scalar(const ::toml::node& n, std::optional<bool>& out) {
    bool v = false;
    if (auto r = Scalar(n, v); !r) return r;
    out = v;
    return base::Ok();
  }
  Result<void> Scalar(const ::toml::node& n, int64_t& out) {
    if (!n.is_integer()) return Mismatch(n, "integer");
    out = n.as_integer()->get();
    return base::Ok();
  }

  // Replaces the whole map when the table is present, unlike the field tables, which are updated
  // key by key. An empty table gives a map that is set but empty; a missing one leaves the earlier
  // map.
  Result<void> Minutes(const ::toml::table& orvik, OrvikConfig& out) {
    return WithTable(orvik, "inactivity_minutes", [&](const ::toml::table& t) -> Result<void> {
      std::map<std::string, int64_t> minutes;
      for (const auto& [k, v] : t) {
        Scope s(path_, k.str());
        // Indexing creates the entry before its type is checked. That is harmless because the map
        // is local and is dropped on an error.
        if (auto r = Scalar(v, minutes[std::string(k.str())]); !r) return r;
      }
      out.InactivityMinutes = std::move(minutes);
      return base::Ok();
    });
  }

  Result<void> DisabledTools(const ::toml::table& agent, AgentConfig& out) {
    const ::toml::node* n = agent.get("disabled_tools");
    if (n == nullptr) return base::Ok();
    Scope s(path_, "disabled_tools");
    if (!n->is_array()) return Mismatch(*n, "array of strings");
    // Collected aside and assigned at the end, so a bad item leaves the earlier list alone. An
    // empty array still sets the field, to an empty list that replaces an earlier one.
    std::vector<std::string> tools;
    for (const ::toml::node& item : *n->as_array()) {
      if (!item.is_string()) return Mismatch(item, "string");
      tools.push_back(item.as_string()->get());
    }
    out.DisabledTools = std::move(tools);
    return base::Ok();
  }

  Result<void> Projects(const ::toml::table& root, VorlanCliConfig& p) {
    return WithTable(root, "projects", [&](const ::toml::table& t) -> Result<void> {
      // As with the minutes, the projects of this file replace those decoded earlier; the two maps
      // are not merged.
      std::map<std::string, ProjectConfig> projects;
      for (const auto& [k, v] : t) {
        Scope s(path_, k.str());
        if (!v.is_table()) return Mismatch(v, "table");
        // The entry is created even if the table has neither key, so an empty project table yields
        // a default ProjectConfig. The reference stays valid because std::map does not move its
        // elements.
        ProjectConfig& project = projects[std::string(k.str())];
        const ::toml::table& entry = *v.as_table();
        for (auto [key, field] : {std::pair{"name", &ProjectConfig::Name},
                                  std::pair{"project_id", &ProjectConfig::ProjectID}}) {
          const ::toml::node* n = entry.get(key);
          if (n == nullptr) continue;
          Scope s2(path_, key);
          if (auto r = Scalar(*n, project.*field); !r) return r;
        }
      }
      p.Projects = std::move(projects);
      return base::Ok();
    });
  }

  // A copy, so the decoder does not depend on the caller's buffer for its messages.
  std::string source_;
  std::vector<std::string> path_;
};

// ---- encoding ----

template <class T>
toml::Value Encode(const std::vector<Field<T>>& fields, const T& in) {
  // Strings, booleans and integers are written even at their default or empty value. Only an unset
  // optional<bool> is left out, so a reader can still tell unset from false.
  toml::Value t = toml::Value::Table();
  for (const Field<T>& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& v = in.*member;
          using V = std::decay_t<decltype(v)>;
          // V has const and the reference stripped; without that no is_same_v test would match and
          // each field would reach the integer branch.
          if constexpr (std::is_same_v<V, std::string>) {
            t.Set(f.key, toml::Value::String(v));
          } else if constexpr (std::is_same_v<V, bool>) {
            t.Set(f.key, toml::Value::Boolean(v));
          } else if constexpr (std::is_same_v<V, std::optional<bool>>) {
            if (v) t.Set(f.key, toml::Value::Boolean(*v));
          } else {
            t.Set(f.key, toml::Value::Integer(v));
          }
        },
        f.member);
  }
  return t;
}

}  // namespace

// Decodes text on top of what props already holds and changes props only when everything
// succeeded.
Result<void> DecodeTOML(std::string_view text, std::string_view source, VorlanCliConfig& props) {
  // Checked before parsing, so text that fails this test never reaches the toml++ parser.
  if (auto nesting = toml::CheckNesting(text); !nesting) {
    return base::Fail("toml: {}: {}", source, nesting.error().Message());
  }
  ::toml::table root;
  // toml++ reports errors by throwing; they are turned into a Result here so that callers have one
  // way to handle failure. The first handler comes first because parse_error also derives from
  // std::exception and would otherwise lose its line and column.
  try {
    root = ::toml::parse(text, source);
  } catch (const ::toml::parse_error& e) {
    return base::Fail("toml: {}: line {} column {}: {}", source, e.source().begin.line,
                      e.source().begin.column, e.description());
  } catch (const std::exception& e) {
    return base::Fail("toml: {}: {}", source, e.what());
  }
  // Decode into a copy so that a failure part-way leaves the record whole.
  VorlanCliConfig next = props;
  Decoder d(source);
  if (auto r = d.Decode(root, next); !r) return r;
  // Has to follow a successful Decode, because UnknownKeys dereferences each known section as a
  // table without checking. Unknown keys from earlier files are kept, and this file's values win
  // where both have one.
  MergeInto(next.Unknown, UnknownKeys(root));
  props = std::move(next);
  return base::Ok();
}

// Builds the whole record as an ordered document, with sections in the order they are set here.
// The credential fields of Auth are never put into it.
toml::Value EncodeDocument(const VorlanCliConfig& p, TelemetryForm telemetry_form) {
  toml::Value root = toml::Value::Table();

  toml::Value auth = toml::Value::Table();
  auth.Set("openai", Encode(OpenAIFields(), p.Auth.OpenAI));
  auth.Set("copilot", Encode(CopilotFields(), p.Auth.Copilot));
  root.Set("auth", std::move(auth));
  root.Set("api", Encode(APIFields(), p.API));
  root.Set("inference", Encode(InferenceFields(), p.Inference));
  toml::Value telemetry = toml::Value::Table();
  // Tests whether Stored is set, not its value. With Enabled true and Stored unset, kAsRun writes
  // enabled = true and kAsStored writes no key. With Stored false, both forms write false, even if
  // Enabled has since become true.
  if (telemetry_form == TelemetryForm::kAsRun || p.Telemetry.Stored) {
    telemetry.Set("enabled", toml::Value::Boolean(p.Telemetry.Stored.value_or(p.Telemetry.Enabled)));
  }
  root.Set("telemetry", std::move(telemetry));
  root.Set("config", Encode(EngineFields(), p.Config));
  root.Set("browser", Encode(BrowserFields(), p.Browser));
  root.Set("backend", Encode(BackendFields(), p.Backend));

  toml::Value orvik = toml::Value::Table();
  // An unset map writes no key, while a map that is set but empty writes an empty table, so
  // decoding the result gives the same state back. The disabled tools and the projects below keep
  // the same distinction.
  if (p.Orvik.InactivityMinutes) {
    toml::Value minutes = toml::Value::Table();
    for (const auto& [source, n] : *p.Orvik.InactivityMinutes) {
      minutes.Set(source, toml::Value::Integer(n));
    }
    orvik.Set("inactivity_minutes", std::move(minutes));
  }
  root.Set("orvik", std::move(orvik));

  toml::Value agent = toml::Value::Table();
  if (p.Agent.DisabledTools) {
    toml::Value tools = toml::Value::Array();
    for (const std::string& name : *p.Agent.DisabledTools) tools.Push(toml::Value::String(name));
    agent.Set("disabled_tools", std::move(tools));
  }
  root.Set("agent", std::move(agent));

  if (p.Projects) {
    toml::Value projects = toml::Value::Table();
    for (const auto& [path, project] : *p.Projects) {
      toml::Value entry = toml::Value::Table();
      entry.Set("name", toml::Value::String(project.Name));
      entry.Set("project_id", toml::Value::String(project.ProjectID));
      projects.Set(path, std::move(entry));
    }
    root.Set("projects", std::move(projects));
  }
  // Comes last so that the record's own values win over carried ones and unknown keys follow the
  // known keys of each table.
  AddMissing(root, p.Unknown);
  return root;
}

// Uses the kAsRun form, so the text always states whether telemetry is enabled.
std::string EncodeTOML(const VorlanCliConfig& p) { return toml::Write(EncodeDocument(p, TelemetryForm::kAsRun)); }

// Gives the document form of a single file, decoded onto a fresh record rather than merged with
// others. Plain settings missing from the text appear with their defaults, while telemetry's
// enabled appears only if the text sets it. An error from DecodeTOML is passed on unchanged.
Result<toml::Value> DecodeDocument(std::string_view text, std::string_view source) {
  VorlanCliConfig fresh;
  if (auto r = DecodeTOML(text, source, fresh); !r) return std::unexpected(r.error());
  return EncodeDocument(fresh, TelemetryForm::kAsStored);
}

}  // namespace vorlan::config
