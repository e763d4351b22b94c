/*
 * Offers a project's memories to the model as five tools backed by an HTTP service. Exec checks
 * the arguments first, then resolveClientAndProjectID finds the client and the project, and only
 * then is the request sent. The project id comes from the config file if it is there, otherwise
 * from detection by git remotes or folder, and a detected id is written back for later calls. The
 * root and the app context can be replaced at any time, so both are guarded by one mutex and
 * copied at the start of each resolution.
 */
#include <cmath>
#include <cstdint>
#include <tuple>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/gostr.h"
#include "config/config.h"
#include "http/client.h"
#include "tools/args.h"
#include "tools/definition.h"
#include "tools/memory/memory.h"

namespace vorlan::tools::memory {

namespace {

constexpr int kDefaultLimit = 5;
constexpr int kMaxLimit = 20;

Json stringParam(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// 5 unless limit is a positive number; whole numbers as they are, others
// truncated toward zero; at most 20.
int queryLimit(const Json& args) {
  if (!args.is_object()) return kDefaultLimit;
  auto it = args.find("limit");
  if (it == args.end()) return kDefaultLimit;
  // The unsigned case goes first because is_number_integer is true for unsigned values as well.
  // Read as int64_t, a number above the signed range would turn negative and give 5 instead of 20.
  if (it->is_number_unsigned()) {
    const uint64_t n = it->get<uint64_t>();
    if (n == 0) return kDefaultLimit;
    return n > static_cast<uint64_t>(kMaxLimit) ? kMaxLimit : static_cast<int>(n);
  }
  if (it->is_number_integer()) {
    const int64_t n = it->get<int64_t>();
    if (n <= 0) return kDefaultLimit;
    return n > kMaxLimit ? kMaxLimit : static_cast<int>(n);
  }
  if (!it->is_number_float()) return kDefaultLimit;
  // 2.9 gives 2, and 0.5 becomes 0 and so falls back to 5. The comparison with kMaxLimit comes
  // before the cast because converting a double that does not fit an int is undefined, so 1e300
  // gives 20.
  const double value = std::trunc(it->get<double>());
  if (!(value > 0)) return kDefaultLimit;  // NaN too
  return value > kMaxLimit ? kMaxLimit : static_cast<int>(value);
}

// An item without a score is shown with 0.0, so the key is present in every result.
Json itemJSON(const http::MemoryItem& item) {
  return Json{{"id", item.id},
              {"content", item.content},
              {"updated_at", item.updated_at},
              {"score", item.score.value_or(0.0)}};
}

// A config that cannot be loaded, an unknown folder and a blank id all give "", which sends the
// caller on to detection.
std::string readProjectIDFromConfig(const std::string& dir) {
  auto cfg = config::NewConfig();
  if (!cfg->Load()) return "";
  auto [project, found] = cfg->GetProject(dir);
  if (!found) return "";
  return base::TrimSpace(project.ProjectID);
}

// One fresh load, change and save; any failure leaves the file as it was.
void saveProjectIDToConfig(const std::string& dir, const std::string& id) {
  auto cfg = config::NewConfig();
  if (!cfg->Load()) return;
  cfg->SetProjectID(dir, id);
  (void)cfg->Save();
}

}  // namespace

MemoryTool::MemoryTool(std::string root, context::AppContextPtr app) : root_(std::move(root)), app_(std::move(app)) {}

std::shared_ptr<MemoryTool> New(std::string root, context::AppContextPtr app) {
  return std::make_shared<MemoryTool>(std::move(root), std::move(app));
}

// A call that has already copied the old root in resolveClientAndProjectID finishes with it.
void MemoryTool::SetRoot(std::string root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}

void MemoryTool::SetAppContext(context::AppContextPtr app) {
  std::lock_guard lock(mu_);
  app_ = std::move(app);
}

// The names here, in Has and in the branches of Exec must stay the same set. The query_memories
// schema requires limit, yet queryLimit still supplies 5 when a call leaves it out.
std::vector<ToolDefinition> MemoryTool::Definitions() {
  return {
      DefineTool("save_memory",
                 "Save a project-specific memory for future runs. The memory is stored in the project's memory "
                 "store and the generated memory id is returned.",
                 ObjectSchema({{"content", stringParam("Memory content to save. Keep it concise and specific.")}},
                              {"content"}),
                 true),
      DefineTool("update_memory", "Update an existing project memory by id.",
                 ObjectSchema({{"id", stringParam("ID of the memory to update")},
                               {"content", stringParam("New memory content")}},
                              {"id", "content"}),
                 true),
      DefineTool("delete_memory", "Delete an existing project memory by id.",
                 ObjectSchema({{"id", stringParam("ID of the memory to delete")}}, {"id"}), true),
      DefineTool("query_memories",
                 "Query the project's memories by semantic search and return the most relevant ones.",
                 ObjectSchema({{"query", stringParam("Natural language query to search memories")},
                               {"limit",
                                {{"type", "integer"},
                                 {"description", "Maximum number of memories to return (default 5)"}}}},
                              {"query", "limit"}),
                 true),
      DefineTool("read_memory", "Read one project memory by id, with its full content.",
                 ObjectSchema({{"id", stringParam("Memory ID to read")}}, {"id"}), true),
  };
}

bool MemoryTool::Has(const std::string& name) {
  return name == "save_memory" || name == "update_memory" || name == "delete_memory" || name == "query_memories" ||
         name == "read_memory";
}

// nullopt means the name does not belong to this tool.
std::optional<ToolEffects> MemoryTool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<MemoryTool::Target> MemoryTool::resolveClientAndProjectID() {
  std::string root;
  context::AppContextPtr app;
  {
    // The lock covers only the two copies. The config file, the git process and the HTTP requests
    // below run without it, so the setters never wait for them.
    std::lock_guard lock(mu_);
    root = root_;
    app = app_;
  }
  if (!app) return base::Fail("app context is not available for memory API");
  std::shared_ptr<http::Client> client = app->HTTPClient();
  if (!client) return base::Fail("http client is not configured");
  // The app's current directory wins, and root serves only when that one is blank.
  std::string dir = base::TrimSpace(app->CWD());
  if (dir.empty()) dir = base::TrimSpace(root);
  if (dir.empty()) return base::Fail("working directory is not configured");
  const std::string folder = NormalizeWorkingDir(dir);

  // A stored id ends the search here, with no git process and no detection request.
  if (std::string id = readProjectIDFromConfig(folder); !id.empty()) return Target{client, id};

  // Remotes are tried first. The folder is sent only when they match no project, and an error from
  // either request ends the call instead of moving on to the next way.
  auto [projects, err] = client->DetectProjects(GetRemotes(CallContext(), folder), "");
  if (err) return base::Fail(*err);
  if (projects.empty()) {
    std::tie(projects, err) = client->DetectProjects({}, folder);
    if (err) return base::Fail(*err);
  }
  if (projects.size() == 1) {
    std::string id = base::TrimSpace(projects.front().id);
    if (id.empty()) return base::Fail("detected project has empty id");
    // The id is stored under the same normalized folder that the lookup above uses, so the next
    // call can stop there. The outcome of the save is not reported, and a failed one only means
    // detecting again.
    saveProjectIDToConfig(folder, id);
    return Target{client, id};
  }
  // With several matches none is picked; the names go into the error so that the caller can see
  // the choice.
  if (projects.size() > 1) {
    std::string names;
    for (const http::Project& p : projects) {
      if (!names.empty()) names += ", ";
      names += p.name;
    }
    return base::Fail("multiple projects detected: {}", names);
  }
  return base::Fail("no project detected for {}", dir);
}

base::Result<Json> MemoryTool::Exec(const std::string& name, Json args) {
  if (name == "save_memory" || name == "update_memory") {
    std::string id;
    if (name == "update_memory") {
      auto got = GetStringArg(args, "id", true);
      if (!got) return base::Fail(got.error());
      id = std::move(*got);
    }
    auto raw = GetStringArg(args, "content", true);
    if (!raw) return base::Fail(raw.error());
    // Content is reduced to one line before it is sent, so line breaks and indentation are not
    // kept. The emptiness check follows because text of blanks alone passes GetStringArg's result
    // on and only becomes empty here.
    const std::string content = NormalizeContent(*raw);
    if (content.empty()) return base::Fail("content cannot be empty");
    auto target = resolveClientAndProjectID();
    if (!target) return base::Fail(target.error());
    auto saved = name == "save_memory" ? target->client->SaveMemory(target->projectID, content)
                                       : target->client->UpdateMemory(target->projectID, id, content);
    if (!saved) return base::Fail(saved.error());
    return Json{{"success", saved->success}, {"id", saved->id}, {"content", saved->content}};
  }
  if (name == "delete_memory" || name == "read_memory") {
    auto id = GetStringArg(args, "id", true);
    if (!id) return base::Fail(id.error());
    auto target = resolveClientAndProjectID();
    if (!target) return base::Fail(target.error());
    if (name == "delete_memory") {
      auto deleted = target->client->DeleteMemory(target->projectID, *id);
      if (!deleted) return base::Fail(deleted.error());
      return Json{{"success", deleted->success}, {"id", deleted->id}};
    }
    auto got = target->client->GetMemory(target->projectID, *id);
    if (!got) return base::Fail(got.error());
    // A reply without an item still counts as a success and carries a null item, so callers have
    // to look at item and not only at success.
    return Json{{"success", true}, {"item", got->item ? itemJSON(*got->item) : Json(nullptr)}};
  }
  if (name == "query_memories") {
    auto raw = GetStringArg(args, "query", true);
    if (!raw) return base::Fail(raw.error());
    const std::string query = NormalizeContent(*raw);
    if (query.empty()) return base::Fail("query cannot be empty");
    const int limit = queryLimit(args);
    auto target = resolveClientAndProjectID();
    if (!target) return base::Fail(target.error());
    auto listed = target->client->ListMemories(target->projectID, query, limit);
    if (!listed) return base::Fail(listed.error());
    Json items = Json::array();
    for (const http::MemoryItem& item : listed->items) items.push_back(itemJSON(item));
    // The query is returned in its normalized form, which is the one that was searched for.
    return Json{{"success", listed->success}, {"query", query}, {"items", std::move(items)}};
  }
  return base::Fail("unknown tool: {}", name);
}

}  // namespace vorlan::tools::memory
