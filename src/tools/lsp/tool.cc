// The seven tools: definitions, the common steps of a call, path
// resolution and the handlers.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "base/gostr.h"
#include "lsp/client.h"
#include "tools/args.h"
#include "tools/definition.h"
#include "tools/lsp/lsp.h"

namespace vorlan::tools::lsp {

namespace proto = vorlan::lsp;
using namespace std::chrono_literals;

namespace {

// The limit for one request to a language server; CallContext starts it.
constexpr auto kCallLimit = 20s;
// Starting servers is timed apart from a call, by a context of its own, so a slow start may take
// longer than kCallLimit allows a request.
constexpr auto kEnsureStartedLimit = 45s;

// kArgFields pairs each JSON key with the member UnmarshalArgs fills. Line and character stay
// 1-based and 64 bits wide here; they are narrowed by ClampInt only when they go to the manager.
struct PositionArgs {
  std::string path;
  int64_t line = 0;
  int64_t character = 0;
  static constexpr auto kArgFields = std::make_tuple(Arg("path", &PositionArgs::path), Arg("line", &PositionArgs::line),
                                                     Arg("character", &PositionArgs::character));
};

// Also the common form for Tool::definition, which copies a PositionArgs into it when the call is
// not for references.
struct ReferencesArgs {
  std::string path;
  int64_t line = 0;
  int64_t character = 0;
  bool include_declaration = false;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("path", &ReferencesArgs::path), Arg("line", &ReferencesArgs::line),
                      Arg("character", &ReferencesArgs::character),
                      Arg("include_declaration", &ReferencesArgs::include_declaration));
};

struct PathArgs {
  std::string path;
  static constexpr auto kArgFields = std::make_tuple(Arg("path", &PathArgs::path));
};

struct QueryArgs {
  std::string query;
  static constexpr auto kArgFields = std::make_tuple(Arg("query", &QueryArgs::query));
};

struct RenameArgs {
  std::string path;
  int64_t line = 0;
  int64_t character = 0;
  std::string new_name;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("path", &RenameArgs::path), Arg("line", &RenameArgs::line),
                      Arg("character", &RenameArgs::character), Arg("new_name", &RenameArgs::new_name));
};

// Built once, on first use. A name added here must also get a branch in Exec, because Exec sends
// every listed name it does not test for to rename.
const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string> names = {"lsp_status",      "lsp_definition",        "lsp_references",
                                                 "lsp_document_symbols", "lsp_diagnostics",
                                                 "lsp_workspace_symbols", "lsp_rename"};
  return names;
}

// True for whatever exists and is not a folder, so a device or a pipe counts too. stat follows
// symbolic links: a link to a file passes, a dangling one does not.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Splits on slashes after dropping those at both ends: "/home/u/app/" gives home, u, app. A path
// that is empty or only slashes gives no parts, while a double slash inside the path gives an
// empty part.
std::vector<std::string> SplitParts(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string> out;
  if (p.empty()) return out;
  size_t i = 0;
  while (true) {
    // The last part has no slash after it, so npos both takes the rest of the string and ends the
    // loop.
    size_t j = p.find('/', i);
    out.emplace_back(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// A relative path is joined to the process's current folder, not to the tool's root. The
// error_code overload keeps a deleted working folder from throwing; the path is then returned as
// it came.
std::string AbsoluteOrSame(const std::string& path) {
  if (base::PathIsAbs(path)) return path;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return path;
  return base::PathJoin({cwd.string(), path});
}

// Clamps instead of casting straight away: 3000000000 becomes 2147483647, where a plain cast would
// wrap it to -1294967296.
int ClampInt(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

Json PathProperty(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// Returns a new object every time, so a caller may add its own keys without changing another
// tool's schema.
Json PositionProperties() {
  return Json{{"path", PathProperty("Path to the file containing the symbol")},
              {"line", {{"type", "integer"}, {"description", "1-based line number of the symbol"}}},
              {"character", {{"type", "integer"}, {"description", "1-based character index of the symbol"}}}};
}

// A call's own limit: a fresh context, not the turn's.
struct CallContext {
  base::Context ctx;
  base::CancelFunc cancel;
  CallContext() {
    auto [c, f] = base::WithTimeout(base::Context::Background(), kCallLimit);
    ctx = c;
    cancel = f;
  }
  // Cancelling in the destructor covers every early return of a handler. The object must therefore
  // live until the manager's call has returned, or the request would run on a cancelled context.
  ~CallContext() { cancel(); }
};

}  // namespace

// The manager may be null: Exec checks it before any handler dereferences it.
Tool::Tool(std::shared_ptr<proto::Manager> manager, std::string root)
    : manager_(std::move(manager)), root_(std::move(root)) {}

std::shared_ptr<Tool> New(std::shared_ptr<proto::Manager> manager, std::string root) {
  return std::make_shared<Tool>(std::move(manager), std::move(root));
}

std::vector<ToolDefinition> Tool::Definitions() {
  // refs and rename each start from their own copy of the position properties, so the key added to
  // one appears neither in the other nor in lsp_definition.
  Json refs = PositionProperties();
  refs["include_declaration"] = {{"type", "boolean"},
                                 {"description", "Whether to include the declaration in the results (defaults to true)"}};
  Json rename = PositionProperties();
  rename["new_name"] = {{"type", "string"}, {"description", "New name for the symbol"}};
  return {
      DefineTool("lsp_status",
                 "Show the debug status of the configured language servers: each server's state, command and "
                 "error, its working folder, root and workspace folders, and the Go module information of Go "
                 "servers.",
                 ObjectSchema(Json::object(), Json::array()), true),
      DefineTool("lsp_definition",
                 "Find where the symbol at the given file, line and character is defined, using the language "
                 "server configured for that file. Lines and characters are 1-based.",
                 ObjectSchema(PositionProperties(), Json::array({"path", "line", "character"})), true),
      DefineTool("lsp_references",
                 "Find the references to the symbol at the given file, line and character, using the language "
                 "server configured for that file. Lines and characters are 1-based.",
                 ObjectSchema(refs, Json::array({"path", "line", "character", "include_declaration"})), true),
      DefineTool("lsp_document_symbols",
                 "List the symbols (functions, types, variables ...) defined in a file, as its language server "
                 "sees them.",
                 ObjectSchema(Json{{"path", PathProperty("Path to the file")}}, Json::array({"path"})), true),
      DefineTool("lsp_diagnostics",
                 "Get the diagnostics (errors, warnings, hints) of a file from its language servers.",
                 ObjectSchema(Json{{"path", PathProperty("Path to the file")}}, Json::array({"path"})), true),
      DefineTool("lsp_workspace_symbols",
                 "Search the symbols of the whole workspace across all running language servers.",
                 ObjectSchema(Json{{"query",
                                    {{"type", "string"},
                                     {"description", "Query string to search for symbols (empty string to list all)"}}}},
                              Json::array({"query"})),
                 true),
      DefineTool("lsp_rename",
                 "Rename the symbol at the given file, line and character across the workspace; the language "
                 "server computes the edit and the files are changed on disk. Lines and characters are 1-based.",
                 ObjectSchema(rename, Json::array({"path", "line", "character", "new_name"})), true),
  };
}

bool Tool::Has(const std::string& name) {
  for (const auto& n : ToolNames()) {
    if (n == name) return true;
  }
  return false;
}

// nullopt means the name is not one of these tools, which differs from None, a known tool that
// declares no effects.
std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  // A rename writes its edit to every file it touches.
  return name == "lsp_rename" ? ToolEffects::Files() : ToolEffects::None();
}

void Tool::SetRoot(std::string root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}

// Returns a copy made under the lock, so the caller can go on using it while SetRoot replaces the
// member.
std::string Tool::Root() const {
  std::lock_guard lock(mu_);
  return root_;
}

// Turns the path a caller gave into one that exists, if it can. It tries the root, then each
// ancestor of the root, then an overlap between the root's end and the path's start, and takes the
// first hit. An absolute path, or any path when no root is set, is returned unchanged and
// unchecked.
std::string Tool::ResolvePath(const std::string& p) const {
  // One snapshot serves the whole search, so a SetRoot in the middle cannot mix two roots.
  const std::string root = Root();
  if ((!p.empty() && p[0] == '/') || root.empty()) return p;
  const std::string clean = base::PathClean(p);
  const std::string candidate = base::PathJoin({root, clean});
  if (IsRegularFile(candidate)) return candidate;
  // The root's ancestors, up to and including "/".
  for (std::string d = base::PathClean(root);;) {
    // With root /w/app and path lib/x.cc this tries /w/app/lib/x.cc, /w/lib/x.cc and /lib/x.cc in
    // turn. The nearest folder wins when several hold such a file.
    const std::string c = base::PathJoin({d, clean});
    if (IsRegularFile(c)) return c;
    const std::string parent = base::PathDir(d);
    // At the top a folder is its own parent; without this test the loop would not end.
    if (parent == d) break;
    d = parent;
  }
  // The root's last folders repeated at the start of the path.
  const auto rootParts = SplitParts(root);
  const auto pathParts = SplitParts(clean);
  // Longest overlap first. Root /w/app/src and path app/src/x.cc: i = 3 fails since w is not app,
  // and i = 2 matches app, src, which leaves x.cc to be joined to the root. Stopping at 1 keeps
  // the unsigned counter from wrapping, and with no parts on either side the loop does not run.
  for (size_t i = std::min(rootParts.size(), pathParts.size()); i >= 1; --i) {
    bool equal = true;
    for (size_t k = 0; k < i && equal; ++k) equal = rootParts[rootParts.size() - i + k] == pathParts[k];
    if (!equal) continue;
    std::string c = root;
    // Joins only the parts after the overlap. If the overlap is the whole path, c stays the root
    // itself, which IsRegularFile turns down when it is a folder.
    for (size_t k = i; k < pathParts.size(); ++k) c = base::PathJoin({c, pathParts[k]});
    if (IsRegularFile(c)) return c;
  }
  // Nothing was found: the path under the root is returned even though no such file exists, and
  // the handler passes it on.
  return candidate;
}

// The order of the checks matters. Has turns away foreign names, so the last line can only mean
// lsp_rename, and the null check comes before the handlers, which all dereference manager_.
base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (!Has(name)) return base::Fail("unknown tool: {}", name);
  if (!manager_) return base::Fail("lsp manager unavailable");
  if (name == "lsp_status") return status();
  if (name == "lsp_definition") return definition(args, false);
  if (name == "lsp_references") return definition(args, true);
  if (name == "lsp_document_symbols") return documentSymbols(args);
  if (name == "lsp_diagnostics") return diagnostics(args);
  if (name == "lsp_workspace_symbols") return workspaceSymbols(args);
  return rename(args);
}

namespace {

// Every handler calls this before it asks the manager for anything, and gives up with its error if
// it fails.
base::Result<void> EnsureStarted(proto::Manager& manager) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEnsureStartedLimit);
  auto r = manager.EnsureStarted(ctx);
  cancel();
  return r;
}

// Starts from an explicit array so that no locations gives [] and not null.
Json Locations(const std::vector<proto::Location>& locations) {
  Json out = Json::array();
  for (const auto& l : locations) out.push_back(formatLocation(l));
  return out;
}

}  // namespace

namespace {

// A references or rename answer covers only the files the server knows:
// the others of the kind are named, so no one takes the answer for all.
void NoteFilesNotSeen(proto::Manager& manager, const std::string& path, Json& out) {
  const std::vector<std::string> unseen = manager.FilesNotSeen(path);
  // The two keys are added together or not at all, so their absence means the manager named no
  // unseen file.
  if (unseen.empty()) return;
  out["files_not_seen"] = unseen;
  out["files_not_seen_reason"] =
      "not in the compilation database, so the language server did not look at them; check them with grep";
}

}  // namespace

// Takes no CallContext, as Status() gets no context; only the start is timed. If the start fails
// the call returns that error and no rows.
base::Result<Json> Tool::status() {
  if (auto r = EnsureStarted(*manager_); !r) return base::Fail(r.error());
  Json rows = Json::array();
  for (const auto& s : manager_->Status()) rows.push_back(formatStatusRow(s));
  return Json{{"servers", std::move(rows)}};
}

// Serves both lsp_definition and lsp_references. The flag picks the argument struct, the manager's
// method and whether unseen files are noted; the rest is shared.
base::Result<Json> Tool::definition(const Json& args, bool references) {
  ReferencesArgs a;
  if (references) {
    if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  } else {
    // Parsed through the smaller struct, so include_declaration plays no part in a definition
    // call.
    PositionArgs p;
    if (auto r = UnmarshalArgs(args, &p); !r) return base::Fail(r.error());
    a.path = p.path;
    a.line = p.line;
    a.character = p.character;
  }
  const std::string path = ResolvePath(a.path);
  CallContext call;
  if (auto r = EnsureStarted(*manager_); !r) return base::Fail(r.error());
  auto got = references ? manager_->References(call.ctx, path, ClampInt(a.line), ClampInt(a.character),
                                               a.include_declaration)
                        : manager_->Definition(call.ctx, path, ClampInt(a.line), ClampInt(a.character));
  if (!got) return base::Fail(got.error());
  Json out{{"locations", Locations(*got)}};
  // Uses the same resolved path as the request, so the note concerns the file that was asked
  // about.
  if (references) NoteFilesNotSeen(*manager_, path, out);
  return out;
}

base::Result<Json> Tool::documentSymbols(const Json& args) {
  PathArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  const std::string path = ResolvePath(a.path);
  CallContext call;
  if (auto r = EnsureStarted(*manager_); !r) return base::Fail(r.error());
  auto got = manager_->DocumentSymbols(call.ctx, path);
  if (!got) return base::Fail(got.error());
  Json out = Json::object();
  // The protocol lets a server answer with nested document symbols or with flat symbol
  // information. Each form has its own formatter and its own key, and an empty form adds no key.
  if (!got->Symbols.empty()) {
    Json list = Json::array();
    for (const auto& s : got->Symbols) list.push_back(formatDocumentSymbol(s));
    out["symbols"] = std::move(list);
  }
  if (!got->Infos.empty()) {
    Json list = Json::array();
    for (const auto& s : got->Infos) list.push_back(formatSymbolInformation(s));
    out["symbol_information"] = std::move(list);
  }
  // With neither form present the answer still holds an empty "symbols" list, so a caller need not
  // handle an empty object.
  if (out.empty()) out["symbols"] = Json::array();
  return out;
}

// Takes no path, so nothing is resolved against the root. An empty query goes to the manager as it
// is; the tool's definition offers it as the way to list everything.
base::Result<Json> Tool::workspaceSymbols(const Json& args) {
  QueryArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  CallContext call;
  if (auto r = EnsureStarted(*manager_); !r) return base::Fail(r.error());
  auto got = manager_->WorkspaceSymbols(call.ctx, a.query);
  if (!got) return base::Fail(got.error());
  Json list = Json::array();
  // Unlike documentSymbols, both forms end up under "symbols", and Infos is read only when Symbols
  // is empty.
  if (!got->Symbols.empty()) {
    for (const auto& s : got->Symbols) list.push_back(formatWorkspaceSymbol(s));
  } else {
    for (const auto& s : got->Infos) list.push_back(formatSymbolInformation(s));
  }
  return Json{{"symbols", std::move(list)}};
}

// Here new_name is passed on without a check of its own, even when empty. The answer gives the
// files and the edit total as the manager reports them.
base::Result<Json> Tool::rename(const Json& args) {
  RenameArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  const std::string path = ResolvePath(a.path);
  CallContext call;
  if (auto r = EnsureStarted(*manager_); !r) return base::Fail(r.error());
  auto got = manager_->Rename(call.ctx, path, ClampInt(a.line), ClampInt(a.character), a.new_name);
  if (!got) return base::Fail(got.error());
  Json out{{"files", got->Files}, {"total_edits", got->TotalEdits}};
  NoteFilesNotSeen(*manager_, path, out);
  return out;
}

// Asks the language servers first and turns to the TypeScript check in two cases: when the request
// fails, and when every server has answered but found nothing. "diagnostics_source" is set only
// when the list comes from that check.
base::Result<Json> Tool::diagnostics(const Json& args) {
  PathArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  const std::string path = ResolvePath(a.path);
  CallContext call;
  if (auto r = EnsureStarted(*manager_); !r) return base::Fail(r.error());
  // The manager gets the resolved path; the absolute form is for the answer and for the TypeScript
  // check, which walks up the file's folders.
  const std::string abs = AbsoluteOrSame(path);
  auto got = manager_->Diagnostics(call.ctx, path);
  if (!got) {
    std::vector<Json> fallback = typescriptDiagnosticsFallback(abs, Root());
    // The check returns an empty list both when it found nothing and when it could not run, so an
    // empty list cannot stand in for the failed request and the manager's error is returned.
    if (fallback.empty()) return base::Fail(got.error());
    return Json{{"path", abs},
                {"uri", proto::PathToURI(abs)},
                {"available", true},
                {"diagnostics", std::move(fallback)},
                {"diagnostics_source", "typescript_check"}};
  }
  // The server's own URI is preferred; the one built from the path fills in when the answer is
  // unavailable or has no URI.
  Json out = {{"path", abs},
              {"uri", got->available && !got->uri.empty() ? got->uri : proto::PathToURI(abs)},
              {"available", got->available},
              {"diagnostics", Json::array()}};
  // An unavailable answer goes back with an empty list and available false, and the TypeScript
  // check is not tried.
  if (!got->available) return out;
  out["diagnostics"] = formatDiagnostics(got->diagnostics);
  // Zero is treated as no version, and the key is left out.
  if (got->version != 0) out["version"] = got->version;
  if (got->pending) {
    // Some server has not answered for the file's current text: the list
    // holds only the others' answers and an empty one is no clean result.
    out["pending"] = true;
    out["pending_servers"] = got->pendingServers;
    return out;
  }
  // If the check adds nothing either, the servers' empty list stays and no source is named.
  if (got->diagnostics.empty()) {
    std::vector<Json> fallback = typescriptDiagnosticsFallback(abs, Root());
    if (!fallback.empty()) {
      out["diagnostics"] = std::move(fallback);
      out["diagnostics_source"] = "typescript_check";
    }
  }
  return out;
}

}  // namespace vorlan::tools::lsp
