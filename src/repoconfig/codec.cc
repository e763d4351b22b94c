// Reading goes through toml++; writing through our ordered writer, because
// toml++ sorts keys and the file's layout should follow the record.
#include "toml/tomlpp.h"

#include <sstream>

#include "base/gostr.h"
#include "repoconfig/repoconfig.h"
#include "toml/node_type.h"
#include "toml/toml.h"

namespace vorlan::repoconfig {
namespace {

// ---- decoding ----

using vorlan::toml::TypeName;

// Walks a parsed table and copies known keys into the record, stopping at the first value of the
// wrong type. The record may then be half filled, so callers must discard it on error. path_ is
// the one piece of changing state; it mirrors the nesting of the current value and is empty again
// once Properties returns.
class Decoder {
 public:
  explicit Decoder(std::string_view source) : source_(source) {}

  // Only the names looked up here are read. Unknown keys, including scope tables such as "/src",
  // pass without an error, which lets older code load newer files.
  Result<void> Properties(const ::toml::table& t, repoconfig::Properties& p) {
    if (auto r = Bool(t, "is_topmost_config", p.IsTopmostConfig); !r) return r;
    if (const auto* agent = Sub(t, "agent")) {
      if (!agent->is_table()) return Mismatch(*agent, "agent", "table");
      // Pushed only after the type check, because Mismatch appends the key itself. Pushing earlier
      // would report "agent.agent".
      Scope s(path_, "agent");
      const auto& a = *agent->as_table();
      if (auto r = Str(a, "model", p.Agent.Model); !r) return r;
      if (auto r = Str(a, "extra_context", p.Agent.ExtraContext); !r) return r;
      if (auto r = Str(a, "extraContext", p.Agent.ExtraContextLegacy); !r) return r;
    }
    if (const auto* hooks = Sub(t, "hooks")) {
      if (!hooks->is_table()) return Mismatch(*hooks, "hooks", "table");
      Scope s(path_, "hooks");
      if (const auto* on_save = Sub(*hooks->as_table(), "on_save")) {
        if (!on_save->is_array()) return Mismatch(*on_save, "on_save", "list of tables");
        Scope s2(path_, "on_save");
        for (const auto& item : *on_save->as_array()) {
          // The key is empty because path_ already ends in on_save. The error names
          // "hooks.on_save" and the line of the item, but not its index.
          if (!item.is_table()) return Mismatch(item, "", "table");
          SaveHook h;
          if (auto r = Hook(*item.as_table(), h); !r) return r;
          p.Hooks.OnSave.push_back(std::move(h));
        }
      }
    }
    if (const auto* project = Sub(t, "project")) {
      if (!project->is_table()) return Mismatch(*project, "project", "table");
      Scope s(path_, "project");
      const auto& pr = *project->as_table();
      if (auto r = Str(pr, "team", p.Project.Team); !r) return r;
      if (auto r = Str(pr, "name", p.Project.Name); !r) return r;
      if (auto r = Str(pr, "id", p.Project.ID); !r) return r;
    }
    if (const auto* options = Sub(t, "options")) {
      if (!options->is_table()) return Mismatch(*options, "options", "table");
      Scope s(path_, "options");
      const auto& o = *options->as_table();
      if (const auto* auto_lsp = Sub(o, "auto_lsp")) {
        // AutoLSP is optional, so an absent key stays distinct from an explicit false. Bool takes
        // a plain bool and cannot express that, hence the check written out here.
        if (!auto_lsp->is_boolean()) return Mismatch(*auto_lsp, "auto_lsp", "boolean");
        p.Options.AutoLSP = auto_lsp->as_boolean()->get();
      }
      if (auto r = Str(o, "lsp_idle_timeout", p.Options.LSPIdleTimeout); !r) return r;
    }
    if (const auto* lsp = Sub(t, "lsp")) {
      if (!lsp->is_table()) return Mismatch(*lsp, "lsp", "table");
      Scope s(path_, "lsp");
      for (const auto& [name, server] : *lsp->as_table()) {
        std::string n(name.str());
        if (!server.is_table()) return Mismatch(server, n, "table");
        // The server name joins the path, so a bad command under gopls is reported as
        // "lsp.gopls.command".
        Scope s2(path_, n);
        LSPConfig c;
        if (auto r = Server(*server.as_table(), c); !r) return r;
        p.LSP[n] = std::move(c);
      }
    }
    return base::Ok();
  }

 private:
  // Keeps the dotted key path of the value being decoded, for error texts.
  struct Scope {
    // Holds a reference to the decoder's path and pops in the destructor, so an early error return
    // unwinds the path too. Scopes must be named locals: an unnamed temporary would pop at once.
    Scope(std::vector<std::string>& path, std::string key) : path_(path) {
      path_.push_back(std::move(key));
    }
    ~Scope() { path_.pop_back(); }
    std::vector<std::string>& path_;
  };

  static const ::toml::node* Sub(const ::toml::table& t, std::string_view key) {
    return t.get(key);
  }

  // Builds the error for a value of the wrong type from the current path plus an optional key.
  // With path_ holding lsp and gopls and the key "env.A", the text names "lsp.gopls.env.A". The
  // line is where the offending value begins.
  std::unexpected<Error> Mismatch(const ::toml::node& n, std::string_view key,
                                  std::string_view want) {
    std::string last;
    for (const auto& k : path_) last += (last.empty() ? "" : ".") + k;
    if (!key.empty()) last += (last.empty() ? "" : ".") + std::string(key);
    return base::Fail("{}: line {} (key {}): incompatible types: value has type {}; want {}",
                      source_, n.source().begin.line, base::GoQuote(last), TypeName(n), want);
  }

  // An absent key is a success that leaves out untouched, so the record's default stands. The same
  // holds for Bool, Strings and AnyTable.
  Result<void> Str(const ::toml::table& t, std::string_view key, std::string& out) {
    const auto* n = Sub(t, key);
    if (n == nullptr) return base::Ok();
    if (!n->is_string()) return Mismatch(*n, key, "string");
    out = n->as_string()->get();
    return base::Ok();
  }

  Result<void> Bool(const ::toml::table& t, std::string_view key, bool& out) {
    const auto* n = Sub(t, key);
    if (n == nullptr) return base::Ok();
    if (!n->is_boolean()) return Mismatch(*n, key, "boolean");
    out = n->as_boolean()->get();
    return base::Ok();
  }

  Result<void> Strings(const ::toml::table& t, std::string_view key,
                       std::vector<std::string>& out) {
    const auto* n = Sub(t, key);
    if (n == nullptr) return base::Ok();
    if (!n->is_array()) return Mismatch(*n, key, "list of strings");
    // A present list replaces the old content, and an empty one clears it. Clearing comes before
    // the items are checked, so a bad item leaves a partial list behind along with the error.
    out.clear();
    for (const auto& item : *n->as_array()) {
      if (!item.is_string()) return Mismatch(item, key, "string");
      out.push_back(item.as_string()->get());
    }
    return base::Ok();
  }

  Result<void> Hook(const ::toml::table& t, SaveHook& h) {
    if (auto r = Str(t, "matcher", h.Matcher); !r) return r;
    if (auto r = Str(t, "command", h.Command); !r) return r;
    if (auto r = Strings(t, "directories", h.Directories); !r) return r;
    if (auto r = Strings(t, "extensions", h.Extensions); !r) return r;
    return Bool(t, "async", h.Async);
  }

  Result<void> Server(const ::toml::table& t, LSPConfig& c) {
    if (auto r = Bool(t, "disabled", c.Disabled); !r) return r;
    if (auto r = Str(t, "command", c.Command); !r) return r;
    if (auto r = Strings(t, "args", c.Args); !r) return r;
    if (const auto* env = Sub(t, "env")) {
      if (!env->is_table()) return Mismatch(*env, "env", "table of strings");
      for (const auto& [k, v] : *env->as_table()) {
        // No Scope is pushed for env, so its name is put in front of the key by hand.
        if (!v.is_string()) return Mismatch(v, "env." + std::string(k.str()), "string");
        c.Env[std::string(k.str())] = v.as_string()->get();
      }
    }
    if (auto r = Strings(t, "filetypes", c.FileTypes); !r) return r;
    if (auto r = Strings(t, "root_markers", c.RootMarkers); !r) return r;
    if (auto r = AnyTable(t, "init_options", c.InitOptions); !r) return r;
    return AnyTable(t, "options", c.Options);
  }

  // Takes a table of free shape. An empty table becomes an empty object rather than staying unset,
  // and EncodeTable relies on that difference to write it back.
  Result<void> AnyTable(const ::toml::table& t, std::string_view key, base::Json& out) {
    const auto* n = Sub(t, key);
    if (n == nullptr) return base::Ok();
    if (!n->is_table()) return Mismatch(*n, key, "table");
    out = ToJson(*n);
    return base::Ok();
  }

  // Converts recursively, so its stack use follows the nesting of the file. Parse has already
  // limited that depth with CheckNesting. Integers and floats keep their kinds: 1 stays an integer
  // and 2.5 a float.
  static base::Json ToJson(const ::toml::node& n) {
    if (const auto* t = n.as_table()) {
      base::Json obj = base::Json::object();
      for (const auto& [k, v] : *t) obj[std::string(k.str())] = ToJson(v);
      return obj;
    }
    if (const auto* a = n.as_array()) {
      base::Json arr = base::Json::array();
      for (const auto& v : *a) arr.push_back(ToJson(v));
      return arr;
    }
    if (const auto* s = n.as_string()) return s->get();
    if (const auto* i = n.as_integer()) return i->get();
    if (const auto* f = n.as_floating_point()) return f->get();
    if (const auto* b = n.as_boolean()) return b->get();
    // Dates and times have no JSON form; their TOML text keeps them whole.
    std::ostringstream os;
    // At most one of these three matches, so the stream holds a single value, such as 1979-05-27.
    if (const auto* d = n.as_date()) os << *d;
    if (const auto* tm = n.as_time()) os << *tm;
    if (const auto* dt = n.as_date_time()) os << *dt;
    return os.str();
  }

  std::string source_;
  std::vector<std::string> path_;
};

// Here toml:: means the project's own vorlan::toml, while ::toml:: is toml++. The nesting check
// must run first, since toml++ parses and frees nested tables by recursion and a stack overflow
// cannot be caught as an exception. Both kinds of exception become error results that start with
// the source name.
Result<::toml::table> Parse(std::string_view text, std::string_view source) {
  if (auto nesting = toml::CheckNesting(text); !nesting) {
    return base::Fail("{}: {}", source, nesting.error().Message());
  }
  try {
    return ::toml::parse(text, source);
  } catch (const ::toml::parse_error& e) {
    return base::Fail("{}: line {} column {}: {}", source, e.source().begin.line,
                      e.source().begin.column, e.description());
  } catch (const std::exception& e) {
    return base::Fail("{}: {}", source, e.what());
  }
}

// Records which folder supplied each extra-context path, and only where a path was given.
// ExtraContextWithFS later bounds the read by that folder; when dir is empty the source stays
// unset and the configuration's Root is used instead.
void MarkSource(Properties& p, std::string_view dir) {
  if (dir.empty()) return;
  if (!p.Agent.ExtraContext.empty()) p.Agent.ExtraContextSource = dir;
  if (!p.Agent.ExtraContextLegacy.empty()) p.Agent.ExtraContextLegacySource = dir;
}

// Shared by the root table and the scope tables. It does not fill Scoped, so a scope inside a
// scope is ignored.
Result<Properties> DecodeTable(const ::toml::table& t, std::string_view source,
                               std::string_view source_dir) {
  Properties p;
  Decoder d(source);
  if (auto r = d.Properties(t, p); !r) return base::Fail(r.error());
  MarkSource(p, source_dir);
  return p;
}

// ---- encoding ----

using toml::Value;

// Empty text is left out, so a key set to "" and a missing key become the same after a round trip.
void SetText(Value& t, std::string_view key, const std::string& s) {
  if (!s.empty()) t.Set(key, Value::String(s));
}

void SetList(Value& t, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  Value arr = Value::Array();
  for (const auto& s : list) arr.Push(Value::String(s));
  t.Set(key, std::move(arr));
}

// Drops a table with nothing in it, so sections left at their defaults write no header.
void SetTable(Value& t, std::string_view key, Value sub) {
  if (!sub.Empty()) t.Set(key, std::move(sub));
}

// Builds the tree in the order the keys should appear, since the writer keeps insertion order.
// Moving a block here moves it in the saved file. Scoped is not written here; EncodeProperties
// adds it.
Value EncodeTable(const Properties& p) {
  Value root = Value::Table();
  if (p.IsTopmostConfig) root.Set("is_topmost_config", Value::Boolean(true));

  Value agent = Value::Table();
  SetText(agent, "model", p.Agent.Model);
  SetText(agent, "extra_context", p.Agent.ExtraContext);
  SetText(agent, "extraContext", p.Agent.ExtraContextLegacy);
  SetTable(root, "agent", std::move(agent));

  if (!p.Hooks.OnSave.empty()) {
    Value list = Value::Array();
    for (const auto& h : p.Hooks.OnSave) {
      Value hook = Value::Table();
      SetText(hook, "matcher", h.Matcher);
      SetText(hook, "command", h.Command);
      SetList(hook, "directories", h.Directories);
      SetList(hook, "extensions", h.Extensions);
      if (h.Async) hook.Set("async", Value::Boolean(true));
      // A hook is pushed even when its fields are all empty, so the number and order of hooks
      // survive.
      list.Push(std::move(hook));
    }
    root.Set("hooks", Value::Table().Set("on_save", std::move(list)));
  }

  Value project = Value::Table();
  SetText(project, "team", p.Project.Team);
  SetText(project, "name", p.Project.Name);
  SetText(project, "id", p.Project.ID);
  SetTable(root, "project", std::move(project));

  Value options = Value::Table();
  // Tests whether a value is present, not whether it is true: an explicit false is written, an
  // unset option is not.
  if (p.Options.AutoLSP) options.Set("auto_lsp", Value::Boolean(*p.Options.AutoLSP));
  SetText(options, "lsp_idle_timeout", p.Options.LSPIdleTimeout);
  SetTable(root, "options", std::move(options));

  if (!p.LSP.empty()) {
    Value lsp = Value::Table();
    for (const auto& [name, c] : p.LSP) {
      // An entry stays even when empty: its presence overrides a base entry.
      Value server = Value::Table();
      if (c.Disabled) server.Set("disabled", Value::Boolean(true));
      SetText(server, "command", c.Command);
      SetList(server, "args", c.Args);
      if (!c.Env.empty()) {
        Value env = Value::Table();
        for (const auto& [k, v] : c.Env) env.Set(k, Value::String(v));
        server.Set("env", std::move(env));
      }
      SetList(server, "filetypes", c.FileTypes);
      SetList(server, "root_markers", c.RootMarkers);
      // Set directly rather than through SetTable, so an empty object is still written. A value
      // that is not an object means the key was absent.
      if (c.InitOptions.is_object()) server.Set("init_options", toml::FromJson(c.InitOptions));
      if (c.Options.is_object()) server.Set("options", toml::FromJson(c.Options));
      lsp.Set(name, std::move(server));
    }
    root.Set("lsp", std::move(lsp));
  }
  return root;
}

}  // namespace

// Turns a table name into a scope key, or returns none when it is not one. The leading slash is
// cut before cleaning, so the rest is cleaned as a relative path: " /src/api/ " becomes "/src/api"
// and "/a/../b" becomes "/b". As a result "/.." stays "/.." instead of collapsing to the root. "/"
// and "/." clean to "." and are refused, because the root is covered by the base properties.
std::optional<std::string> NormalizeScopeKey(std::string_view table_name) {
  std::string name = base::TrimSpace(table_name);
  if (name.empty() || name[0] != '/') return std::nullopt;
  std::string rest = base::PathClean(std::string_view(name).substr(1));
  if (rest == "." || rest.empty()) return std::nullopt;
  return "/" + rest;
}

// Reads the base properties only. Tables named like scopes are skipped without being checked; use
// DecodeFile to get them.
Result<Properties> DecodeProperties(std::string_view text, std::string_view source,
                                    std::string_view source_dir) {
  auto table = Parse(text, source);
  if (!table) return base::Fail(table.error());
  return DecodeTable(*table, source, source_dir);
}

// Decodes the same parsed table twice over: first the base properties, where an error fails the
// whole file, then each scope table on its own.
Result<Properties> DecodeFile(std::string_view text, std::string_view source,
                              std::string_view source_dir) {
  auto table = Parse(text, source);
  if (!table) return base::Fail(table.error());
  auto props = DecodeTable(*table, source, source_dir);
  if (!props) return props;
  for (const auto& [name, node] : *table) {
    auto key = NormalizeScopeKey(name.str());
    // A slash name holding something other than a table is skipped, not reported.
    if (!key || !node.is_table()) continue;
    auto scoped = DecodeTable(*node.as_table(), source, source_dir);
    if (!scoped) continue;  // a broken scope table is dropped, the file still loads
    // Different names can clean to the same key. toml++ iterates in sorted order, so with "/a" and
    // "/a/" the second replaces the first, without merging.
    props->Scoped[*key] = std::make_shared<const Properties>(std::move(*scoped));
  }
  return props;
}

// Writes the base properties first and then the scopes in the order of the Scoped map. A null
// scope is skipped. Keys go out as stored, so a key that NormalizeScopeKey would refuse does not
// come back on decoding.
std::string EncodeProperties(const Properties& props) {
  Value root = EncodeTable(props);
  for (const auto& [key, scoped] : props.Scoped) {
    if (!scoped) continue;
    // An empty scope still gets its header, so that it is kept.
    root.Set(key, EncodeTable(*scoped));
  }
  return toml::Write(root);
}

}  // namespace vorlan::repoconfig
