// The team, project, session, memory and issue-tracker operations. Every id
// a caller passes into a path is escaped as one path segment, because some of
// them (memory ids) come from the model.
#include "base/gostr.h"
#include "http/client.h"
#include "http/endpoint_helpers.h"
#include "http/transport/url.h"

namespace vorlan::http {

namespace {

using transport::PathEscape;

using endpoint::Fetch;
using endpoint::Required;

// With no values the path is returned bare, without a trailing "?". A limit of 0 and empty filters
// therefore give "/sessions", while a limit of 10 alone gives "/sessions?limit=10".
std::string WithQuery(std::string path, const transport::Values& values) {
  if (values.empty()) return path;
  return path + "?" + values.Encode();
}

// Runs a request whose reply wraps its record in an envelope and hands back only the item. The
// context is taken by reference, so operations built on this always run under the caller's
// context, while those that pass nullptr to Fetch directly run without one.
template <class T>
base::Result<T> FetchItem(const Client& c, const base::Context& ctx, std::string_view method,
                          const std::string& path, RequestValue body = nullptr) {
  // "success" is decoded and not looked at: the status already said.
  auto env = Fetch<ItemEnvelope<T>>(c, &ctx, method, path, std::move(body));
  if (!env) return base::Fail(env.error());
  // The move is needed because item is a member of a local result, and a plain return would copy
  // it.
  return std::move(env->item);
}

// The request body shared by SaveMemory and UpdateMemory. It owns its text, so it doesn't depend
// on the caller's string_view once built.
struct ContentBody {
  std::string content;
};
base::OrderedJson ToJSON(const ContentBody& b) { return {{"content", b.content}}; }

struct MemoryURLResponse {
  bool success = false;
  std::string url;
};
// The object check comes first, and its error ends the decoding before any field is read.
base::Result<void> FromJSON(const base::Json& j, MemoryURLResponse* out) {
  if (auto r = base::codec::CheckObject(j, "memoryURLResponse", kRecordDecoding.go_package); !r) return r;
  return base::codec::Reader(j, "memoryURLResponse", kRecordDecoding)
      .Bool("success", &out->success)
      .Str("url", &out->url)
      .Done();
}

}  // namespace

// The trimmed id is the one sent, so " t1 " asks for "/teams/t1/billing/usage". Required differs:
// it trims only to test for blank and then escapes the id as given, spaces included.
base::Result<TeamBillingUsageResponse> Client::GetTeamBillingUsage(std::string_view team) const {
  std::string id = base::TrimSpace(team);
  if (id.empty()) return base::Fail("team ID is required");
  return Fetch<TeamBillingUsageResponse>(*this, nullptr, "GET", "/teams/" + PathEscape(id) + "/billing/usage");
}

base::Result<TeamControlsResponse> Client::GetTeamControls(std::string_view team) const {
  std::string id = base::TrimSpace(team);
  if (id.empty()) return base::Fail("team ID is required");
  return Fetch<TeamControlsResponse>(*this, nullptr, "GET", "/teams/" + PathEscape(id) + "/controls");
}

// The pair always holds a usable list: on failure it is a fresh empty one, so nothing decoded into
// out before the error reaches the caller. The path starts with "/team/", singular, unlike the
// billing and controls paths.
std::pair<std::vector<Project>, std::optional<base::Error>> Client::ListProjects(std::string_view team) const {
  std::vector<Project> out;
  auto ok = Do("GET", "/team/" + PathEscape(team) + "/projects", nullptr, &out);
  if (!ok) return {{}, ok.error()};
  return {std::move(out), std::nullopt};
}

// Team and name are escaped separately, so a slash inside a name can't add a path segment:
// "my/proj" becomes "my%2Fproj". On failure the pair holds a default Project beside the error.
std::pair<Project, std::optional<base::Error>> Client::GetProjectByName(std::string_view team,
                                                                        std::string_view name) const {
  Project out;
  auto ok = Do("GET", "/team/" + PathEscape(team) + "/projects/" + PathEscape(name), nullptr, &out);
  if (!ok) return {Project{}, ok.error()};
  return {std::move(out), std::nullopt};
}

std::pair<std::vector<Project>, std::optional<base::Error>> Client::DetectProjects(
    const std::vector<std::string>& remotes, std::string_view remote) const {
  transport::Values query;
  // The single remote counts only when the list itself is empty. A list holding nothing but empty
  // strings doesn't fall back to it: {""} with "c" asks for the bare path.
  if (remotes.empty()) {
    if (!remote.empty()) query.Add("remote", std::string(remote));
  } else {
    for (const auto& r : remotes) {
      // Add keeps earlier values where Set would leave only the last, so {"a", "", "b"} becomes
      // "remote=a&remote=b".
      if (!r.empty()) query.Add("remote", r);
    }
  }
  std::vector<Project> out;
  auto ok = Do("GET", WithQuery("/cli/projects/detect", query), nullptr, &out);
  if (!ok) return {{}, ok.error()};
  return {std::move(out), std::nullopt};
}

base::Result<Session> Client::CreateSession(const base::Context& ctx, const CreateSessionRequest& request) const {
  return FetchItem<Session>(*this, ctx, "POST", "/sessions", request);
}

base::Result<SessionCheckpoint> Client::CreateSessionCheckpoint(const base::Context& ctx,
                                                                std::string_view session_id,
                                                                const CreateSessionCheckpointRequest& request) const {
  auto id = Required(session_id, "session");
  if (!id) return base::Fail(id.error());
  // The id in *id is already escaped and must not be escaped again: "s/1" is "s%2F1" here, and a
  // second pass would turn its percent sign into "%25".
  return FetchItem<SessionCheckpoint>(*this, ctx, "POST", "/sessions/" + *id + "/checkpoints", request);
}

base::Result<Session> Client::EndSession(const base::Context& ctx, std::string_view session_id,
                                         const EndSessionRequest& request) const {
  auto id = Required(session_id, "session");
  if (!id) return base::Fail(id.error());
  return FetchItem<Session>(*this, ctx, "POST", "/sessions/" + *id + "/end", request);
}

base::Result<std::vector<Session>> Client::ListSessions(const base::Context& ctx, std::string_view team,
                                                        std::string_view project, int limit) const {
  transport::Values query;
  // Zero or a negative limit means no limit is sent. The same holds for the other limits and page
  // sizes in these operations.
  if (limit > 0) query.Set("limit", std::to_string(limit));
  if (!project.empty()) query.Set("projectId", std::string(project));
  if (!team.empty()) query.Set("teamId", std::string(team));
  auto env = Fetch<SessionListEnvelope>(*this, &ctx, "GET", WithQuery("/sessions", query));
  if (!env) return base::Fail(env.error());
  // Only the items are returned; the rest of the envelope is dropped.
  return std::move(env->items);
}

base::Result<SessionResumePayload> Client::GetSessionResume(const base::Context& ctx, std::string_view session_id,
                                                            int checkpoint_limit, int artifact_limit) const {
  auto id = Required(session_id, "session");
  if (!id) return base::Fail(id.error());
  transport::Values query;
  // Both limits are plain ints and the signature takes the checkpoint limit first, so a caller
  // that swaps them gets no compile error. Each is left out on its own: 5 and 0 give
  // "checkpointLimit=5" alone.
  if (artifact_limit > 0) query.Set("artifactLimit", std::to_string(artifact_limit));
  if (checkpoint_limit > 0) query.Set("checkpointLimit", std::to_string(checkpoint_limit));
  return FetchItem<SessionResumePayload>(*this, ctx, "GET", WithQuery("/sessions/" + *id + "/resume", query));
}

base::Result<SaveMemoryResponse> Client::SaveMemory(std::string_view project, std::string_view content) const {
  auto p = Required(project, "project");
  if (!p) return base::Fail(p.error());
  return Fetch<SaveMemoryResponse>(*this, nullptr, "POST", "/project/" + *p + "/memories",
                                   ContentBody{std::string(content)});
}

// The project is checked before the memory id, so when both are blank the error names the project.
// The content isn't checked and is sent as given.
base::Result<SaveMemoryResponse> Client::UpdateMemory(std::string_view project, std::string_view memory_id,
                                                      std::string_view content) const {
  auto p = Required(project, "project");
  if (!p) return base::Fail(p.error());
  auto m = Required(memory_id, "memory");
  if (!m) return base::Fail(m.error());
  return Fetch<SaveMemoryResponse>(*this, nullptr, "PATCH", "/project/" + *p + "/memories/" + *m,
                                   ContentBody{std::string(content)});
}

base::Result<DeleteMemoryResponse> Client::DeleteMemory(std::string_view project, std::string_view memory_id) const {
  auto p = Required(project, "project");
  if (!p) return base::Fail(p.error());
  auto m = Required(memory_id, "memory");
  if (!m) return base::Fail(m.error());
  return Fetch<DeleteMemoryResponse>(*this, nullptr, "DELETE", "/project/" + *p + "/memories/" + *m);
}

base::Result<ListMemoriesResponse> Client::ListMemories(std::string_view project, std::string_view query,
                                                        int limit) const {
  auto p = Required(project, "project");
  if (!p) return base::Fail(p.error());
  // Starting from an explicit object makes a call without filters send "{}"; a default-constructed
  // value would be sent as null. The filters travel in a POST body, although the operation only
  // reads.
  base::OrderedJson body = base::OrderedJson::object();
  if (!query.empty()) body["query"] = std::string(query);
  if (limit > 0) body["limit"] = limit;
  return Fetch<ListMemoriesResponse>(*this, nullptr, "POST", "/project/" + *p + "/memories/query", body);
}

// The whole reply record is returned, success flag included, unlike the session operations, which
// unwrap the item.
base::Result<GetMemoryResponse> Client::GetMemory(std::string_view project, std::string_view memory_id) const {
  auto p = Required(project, "project");
  if (!p) return base::Fail(p.error());
  auto m = Required(memory_id, "memory");
  if (!m) return base::Fail(m.error());
  return Fetch<GetMemoryResponse>(*this, nullptr, "GET", "/project/" + *p + "/memories/" + *m);
}

base::Result<std::string> Client::GetMemoryManagementURL(std::string_view project) const {
  auto p = Required(project, "project");
  if (!p) return base::Fail(p.error());
  auto r = Fetch<MemoryURLResponse>(*this, nullptr, "GET", "/project/" + *p + "/memories/frontend-url");
  if (!r) return base::Fail(r.error());
  return std::move(r->url);
}

// A one-off form for callers without a client: it builds one for this single call, with a fixed
// user agent.
base::Result<std::string> GetMemoryManagementURL(std::string_view base_url, std::string_view token,
                                                 std::string_view project) {
  auto c = Client::NewClient(std::string(base_url), std::string(token), "vorlan-cli");
  return c->GetMemoryManagementURL(project);
}

base::Result<std::optional<JiraInstance>> Client::CheckJiraConnected(std::string_view team) const {
  JiraInstance out;
  // Query escaping differs from path escaping: a space becomes "+" here and "%20" in a path, so
  // "team a/1" is sent as "team+a%2F1".
  auto ok = Do("GET", "/jira/instance?team=" + transport::QueryEscape(team), nullptr, &out);
  if (!ok) {
    // A 404 is an answer, not a failure: the team has no instance, and an empty optional says so.
    // The status is recognised by the text of the error, such as "API error (status 404): none",
    // so a change to that wording would make this case come back as an error.
    if (ok.error().Message().find("status 404") != std::string::npos) return std::optional<JiraInstance>();
    return base::Fail(ok.error());
  }
  return std::optional<JiraInstance>(std::move(out));
}

base::Result<std::vector<JiraIssue>> Client::SearchJiraIssues(std::string_view id, std::string_view query,
                                                              int per_page) const {
  transport::Values values;
  // Set for every search, so the query is never empty and the "?" below can be written without
  // WithQuery. The order of the Set calls doesn't matter: Encode puts perPage before provider
  // although it is set later.
  values.Set("providers[0][provider]", "jira");
  if (per_page > 0) values.Set("providers[0][perPage]", std::to_string(per_page));
  if (!query.empty()) values.Set("query", std::string(query));
  return Fetch<std::vector<JiraIssue>>(*this, nullptr, "GET",
                                       "/task/issue/" + PathEscape(id) + "/search?" + values.Encode());
}

}  // namespace vorlan::http
