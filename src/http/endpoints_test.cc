/*
 * Runs the client's operations against a local HTTP server and compares both what was sent and
 * what came back, as text. Cases builds a table in which each row holds the expected request, the
 * canned reply, the call to make and the expected outcome. The first test walks that table with
 * one client and one server, so the requests pile up and each row is judged by what it added.
 * Outcome and Encode turn a result into JSON text or an error line, which lets one string
 * comparison serve operations with different return types. Separate tests cover the free
 * memory-page function and the record decoding rules.
 */
#include <gtest/gtest.h>

#include <functional>

#include "http/client.h"
#include "testing/http_server.h"

namespace vorlan::http {
namespace {

using testing::HttpServer;
using testing::Reply;

// A call's outcome as one comparable text: the re-encoded result, or the
// error.
template <class T>
base::OrderedJson Encode(const T& v) {
  // The qualified name switches off argument-dependent lookup, so only ToJSON overloads declared
  // before this template are found. They have to come from the headers included above.
  return http::ToJSON(v);
}
// A string is encoded as a JSON string, so the expected text of a call returning a URL includes
// the quotation marks.
base::OrderedJson Encode(const std::string& s) { return s; }
// An empty optional becomes null, which keeps "not connected" distinct from an error in the
// compared text.
base::OrderedJson Encode(const std::optional<JiraInstance>& v) {
  return v ? http::ToJSON(*v) : base::OrderedJson(nullptr);
}
// For a vector this overload wins over the general template because it is more specialised. Each
// element goes back through Encode, and an empty vector gives "[]", not null.
template <class T>
base::OrderedJson Encode(const std::vector<T>& v) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& x : v) a.push_back(Encode(x));
  return a;
}

// A failure is reduced to its message behind "error: ", so a row's expected text fixes the exact
// wording the user would see.
template <class T>
std::string Outcome(const base::Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  return base::DumpJSON(Encode(*r));
}
// Prints the value even when there is an error, because these operations return both. That is how
// the failing detect row proves the list came back empty: "[] error: API error (status 500):
// down".
template <class T>
std::string Outcome(const std::pair<T, std::optional<base::Error>>& r) {
  std::string out = base::DumpJSON(Encode(r.first));
  if (r.second) out += " error: " + r.second->Message();
  return out;
}

// One row of the table. The members are filled by position, so a new one has to go at the end or
// every row must change.
struct Case {
  std::string name;
  std::string method;  // "" when nothing may be sent
  // The path and query as sent, still escaped. A row can so tell "%2F" from a real slash and pin
  // the order of the query keys.
  std::string target;
  // Compared byte for byte, so key order and escaping count; empty for requests without a body.
  std::string body;
  Reply reply;
  // Gets the context as well, though only the session operations use it; the other rows ignore the
  // parameter.
  std::function<std::string(const Client&, const base::Context&)> call;
  std::string want;
};

// Serves both as the server's reply and as the expected outcome, so it must list the keys in the
// order the encoder writes them. The empty strings and the null clientMeta belong to the check:
// they have to survive decoding and encoding again.
const char* kSession = R"({"id":"s1","teamId":"t1","source":"cli","projectId":"p1","userId":"u1","title":"T","cwd":"/w","branch":"main","sha":"abc","model":"m","modelSelectionId":"ms","systemPromptId":"sp","reasoningLevel":"high","mode":"auto","status":"active","submitter":"human","turn":3,"turnsSinceCompaction":1,"inPlanMode":true,"serverSyncedWindowSize":9,"previousResponseId":"r1","filesEditedCount":2,"linesAdded":10,"linesRemoved":4,"planState":{"currentPlanFile":"plan.md"},"clientMeta":null,"startedAt":"a","lastActiveAt":"b","endedAt":"","archivedAt":"","createdAt":"c","updatedAt":"d"})";

// For literals known to parse: the result is unwrapped without a check of its own.
base::Json J(std::string_view text) { return base::ParseJSON(text).value(); }

std::vector<Case> Cases() {
  std::string session = kSession;
  std::string billing =
      R"({"tokenBillingEnabled":true,"standardTokens":100,"purchasedTokens":5,"totalAvailableTokens":105,"usedTokens":7,"billingPeriodStartsAt":"s","billingPeriodResetsAt":"r","canInference":true,"cachedAt":"c"})";
  // The first user has no tokenLimit and the second has 5, so the round trip shows that an absent
  // limit stays absent and isn't written as 0 or null.
  std::string controls =
      R"({"models":[{"model":"m1","enabled":true}],"apps":[{"app":"desktop","enabled":false}],"userPolicies":[{"userId":"u1","modelPolicies":[],"appPolicies":[]},{"userId":"u2","tokenLimit":5,"modelPolicies":[{"model":"m2","enabled":false}],"appPolicies":[]}]})";
  std::string projects = R"([{"id":"p1","name":"n","teamName":"T","teamSlug":"t"}])";
  std::string checkpoint =
      R"({"id":"c1","sessionId":"s1","previousResponseId":"r","turn":1,"turnsSinceCompaction":0,"serverSyncedWindowSize":2,"summary":{"title":"x"},"isCompactionBoundary":false,"createdAt":"a","updatedAt":"b"})";
  // Built from the session and checkpoint texts above, so a key added to either is covered here
  // too. The artifactLimit of 0 must come back as written.
  std::string resume = R"({"session":)" + session + R"(,"checkpoints":[)" + checkpoint +
                       R"(],"artifacts":[],"checkpointLimit":5,"artifactLimit":0})";
  std::string memory = R"({"id":"m1","content":"c","updatedAt":"u","score":0.5})";
  std::string jira =
      R"({"cloudId":"c","title":"t","url":"u","displayUrl":"d","deploymentType":"cloud","version":"1","connectedAt":"x"})";
  std::string issues = R"([{"id":"1","issueId":"J-1","title":"t","body":"b","provider":"jira","createdAt":"c","updatedAt":"u"}])";
  // The flag can be false on purpose: one create-session row wraps its item in a failed envelope
  // under status 200 and still expects the session, because the HTTP status decides.
  auto envelope = [](bool ok, const std::string& item) {
    return J(std::string(R"({"success":)") + (ok ? "true" : "false") + R"(,"item":)" + item + "}");
  };

  // Fills some optional parts and leaves others empty to show what is dropped. The plan state
  // {"f", ""} must be sent with currentPlanFile alone, and the client data {"", "linux", ""} with
  // platform alone.
  CreateSessionRequest full;
  full.team_id = "t";
  full.project_id = "p";
  full.title = "x";
  full.turn = 3;
  full.plan_state = SessionPlanState{"f", ""};
  full.client_meta = SessionClientMeta{"", "linux", ""};
  CreateSessionCheckpointRequest with_summary;
  with_summary.turn = 2;
  // The empty first member must disappear, leaving {"model":"m","inPlanMode":true}. The row using
  // this also shows that turnsSinceCompaction is sent as 0 although it was never set.
  with_summary.summary = SessionCheckpointSummary{"", "m", true};
  with_summary.is_compaction_boundary = true;

  return {
      {"billing trims the team", "GET", "/teams/t1/billing/usage", "", Reply::Json(200, J(billing)),
       [](const Client& c, const base::Context&) { return Outcome(c.GetTeamBillingUsage(" t1 ")); }, billing},
      {"billing blank team", "", "", "", Reply(),
       [](const Client& c, const base::Context&) { return Outcome(c.GetTeamBillingUsage("")); },
       "error: team ID is required"},
      {"controls blank team", "", "", "", Reply(),
       [](const Client& c, const base::Context&) { return Outcome(c.GetTeamControls("  ")); },
       "error: team ID is required"},
      {"controls escape the team", "GET", "/teams/a%2Fb/controls", "", Reply::Json(200, J(controls)),
       [](const Client& c, const base::Context&) { return Outcome(c.GetTeamControls("a/b")); }, controls},
      {"list projects", "GET", "/team/t%201/projects", "", Reply::Json(200, J(projects)),
       [](const Client& c, const base::Context&) { return Outcome(c.ListProjects("t 1")); }, projects},
      {"project by name", "GET", "/team/t/projects/my%2Fproj", "", Reply::Json(200, J(projects)[0]),
       [](const Client& c, const base::Context&) { return Outcome(c.GetProjectByName("t", "my/proj")); },
       base::DumpJSON(J(projects)[0])},
      {"detect repeats remote", "GET", "/cli/projects/detect?remote=a&remote=b", "", Reply::Json(200, J("[]")),
       [](const Client& c, const base::Context&) { return Outcome(c.DetectProjects({"a", "", "b"}, "z")); }, "[]"},
      {"detect single remote", "GET", "/cli/projects/detect?remote=c", "", Reply::Json(200, J(projects)),
       [](const Client& c, const base::Context&) { return Outcome(c.DetectProjects({}, "c")); }, projects},
      {"detect bare path", "GET", "/cli/projects/detect", "", Reply::Json(200, J("[]")),
       [](const Client& c, const base::Context&) { return Outcome(c.DetectProjects({""}, "c")); }, "[]"},
      {"detect failure returns empty", "GET", "/cli/projects/detect?remote=x", "", Reply::Text(500, "down"),
       [](const Client& c, const base::Context&) { return Outcome(c.DetectProjects({"x"}, "")); },
       "[] error: API error (status 500): down"},
      {"create session with empty team", "POST", "/sessions", R"({"teamId":""})", Reply::Json(200, envelope(false, session)),
       [](const Client& c, const base::Context& ctx) { return Outcome(c.CreateSession(ctx, {})); }, session},
      {"create session key order", "POST", "/sessions",
       R"({"teamId":"t","projectId":"p","title":"x","turn":3,"planState":{"currentPlanFile":"f"},"clientMeta":{"platform":"linux"}})",
       Reply::Json(201, envelope(true, session)),
       [full](const Client& c, const base::Context& ctx) { return Outcome(c.CreateSession(ctx, full)); }, session},
      {"checkpoint sends zero counters", "POST", "/sessions/s1/checkpoints",
       R"({"turn":0,"turnsSinceCompaction":0,"serverSyncedWindowSize":0})", Reply::Json(200, envelope(true, checkpoint)),
       [](const Client& c, const base::Context& ctx) { return Outcome(c.CreateSessionCheckpoint(ctx, "s1", {})); },
       checkpoint},
      {"checkpoint with summary", "POST", "/sessions/s%2F1/checkpoints",
       R"({"turn":2,"turnsSinceCompaction":0,"serverSyncedWindowSize":0,"summary":{"model":"m","inPlanMode":true},"isCompactionBoundary":true})",
       Reply::Json(200, envelope(true, checkpoint)),
       [with_summary](const Client& c, const base::Context& ctx) {
         // The slash in the id must reach the server as "%2F"; unescaped it would make an extra
         // path segment and miss the expected target.
         return Outcome(c.CreateSessionCheckpoint(ctx, "s/1", with_summary));
       },
       checkpoint},
      {"checkpoint blank session", "", "", "", Reply(),
       [](const Client& c, const base::Context& ctx) { return Outcome(c.CreateSessionCheckpoint(ctx, " ", {})); },
       "error: session ID is required"},
      {"end session empty request", "POST", "/sessions/s1/end", "{}", Reply::Json(200, envelope(true, session)),
       [](const Client& c, const base::Context& ctx) { return Outcome(c.EndSession(ctx, "s1", {})); }, session},
      {"list sessions by team", "GET", "/sessions?teamId=t1", "",
       Reply::Json(200, J(R"({"success":true,"items":[)" + session + R"(],"limit":20})")),
       [](const Client& c, const base::Context& ctx) { return Outcome(c.ListSessions(ctx, "t1", "", 0)); },
       "[" + session + "]"},
      {"list sessions bare", "GET", "/sessions", "", Reply::Json(200, J(R"({"success":true,"items":[]})")),
       [](const Client& c, const base::Context& ctx) { return Outcome(c.ListSessions(ctx, "", "", 0)); }, "[]"},
      {"list sessions sorted keys", "GET", "/sessions?limit=10&projectId=p&teamId=t", "",
       Reply::Json(200, J(R"({"items":[]})")),
       [](const Client& c, const base::Context& ctx) { return Outcome(c.ListSessions(ctx, "t", "p", 10)); }, "[]"},
      {"resume checkpoint limit only", "GET", "/sessions/s1/resume?checkpointLimit=5", "",
       Reply::Json(200, envelope(true, resume)),
       [](const Client& c, const base::Context& ctx) { return Outcome(c.GetSessionResume(ctx, "s1", 5, 0)); },
       resume},
      {"resume both limits", "GET", "/sessions/s1/resume?artifactLimit=2&checkpointLimit=5", "",
       Reply::Json(200, envelope(true, resume)),
       [](const Client& c, const base::Context& ctx) { return Outcome(c.GetSessionResume(ctx, "s1", 5, 2)); },
       resume},
      {"save memory", "POST", "/project/p1/memories", R"({"content":"a \u003cb\u003e"})",
       Reply::Json(200, J(R"({"success":true,"id":"m1","content":"a <b>"})")),
       [](const Client& c, const base::Context&) { return Outcome(c.SaveMemory("p1", "a <b>")); },
       R"({"success":true,"id":"m1","content":"a <b>"})"},
      {"save memory blank project", "", "", "", Reply(),
       [](const Client& c, const base::Context&) { return Outcome(c.SaveMemory(" ", "x")); },
       "error: project ID is required"},
      {"update memory escapes the id", "PATCH", "/project/p1/memories/a%2Fb", R"({"content":"c"})",
       Reply::Json(200, J(R"({"success":true,"id":"a/b","content":"c"})")),
       [](const Client& c, const base::Context&) { return Outcome(c.UpdateMemory("p1", "a/b", "c")); },
       R"({"success":true,"id":"a/b","content":"c"})"},
      {"update memory blank id", "", "", "", Reply(),
       [](const Client& c, const base::Context&) { return Outcome(c.UpdateMemory("p1", "", "c")); },
       "error: memory ID is required"},
      {"delete memory", "DELETE", "/project/p%3F/memories/m1", "", Reply::Json(200, J(R"({"success":true,"id":"m1"})")),
       [](const Client& c, const base::Context&) { return Outcome(c.DeleteMemory("p?", "m1")); },
       R"({"success":true,"id":"m1"})"},
      {"list memories posts empty object", "POST", "/project/p1/memories/query", "{}",
       Reply::Json(200, J(R"({"success":true,"items":[)" + memory + "]}")),
       [](const Client& c, const base::Context&) { return Outcome(c.ListMemories("p1", "", 0)); },
       R"({"success":true,"items":[)" + memory + "]}"},
      {"list memories query and limit", "POST", "/project/p1/memories/query", R"({"query":"q","limit":3})",
       Reply::Json(200, J(R"({"success":true,"items":[]})")),
       [](const Client& c, const base::Context&) { return Outcome(c.ListMemories("p1", "q", 3)); },
       R"({"success":true,"items":[]})"},
      {"get memory", "GET", "/project/p1/memories/m1", "", Reply::Json(200, J(R"({"success":true,"item":)" + memory + "}")),
       [](const Client& c, const base::Context&) { return Outcome(c.GetMemory("p1", "m1")); },
       R"({"success":true,"item":)" + memory + "}"},
      {"get memory blank id", "", "", "", Reply(),
       [](const Client& c, const base::Context&) { return Outcome(c.GetMemory("p1", "\t")); },
       "error: memory ID is required"},
      {"memory page", "GET", "/project/p1/memories/frontend-url", "",
       Reply::Json(200, J(R"({"success":true,"url":"https://m/p1"})")),
       [](const Client& c, const base::Context&) { return Outcome(c.GetMemoryManagementURL("p1")); },
       R"("https://m/p1")"},
      {"jira connected", "GET", "/jira/instance?team=team+a%2F1", "", Reply::Json(200, J(jira)),
       [](const Client& c, const base::Context&) { return Outcome(c.CheckJiraConnected("team a/1")); }, jira},
      {"jira 404 is not connected", "GET", "/jira/instance?team=t", "", Reply::Text(404, "none"),
       [](const Client& c, const base::Context&) { return Outcome(c.CheckJiraConnected("t")); }, "null"},
      {"jira 500 is an error", "GET", "/jira/instance?team=t", "", Reply::Text(500, "x"),
       [](const Client& c, const base::Context&) { return Outcome(c.CheckJiraConnected("t")); },
       "error: API error (status 500): x"},
      {"jira search provider only", "GET", "/task/issue/id%2F1/search?providers%5B0%5D%5Bprovider%5D=jira", "",
       Reply::Json(200, J(issues)),
       [](const Client& c, const base::Context&) { return Outcome(c.SearchJiraIssues("id/1", "", 0)); }, issues},
      {"jira search all keys", "GET",
       "/task/issue/x/search?providers%5B0%5D%5BperPage%5D=20&providers%5B0%5D%5Bprovider%5D=jira&query=bug+fix", "",
       Reply::Json(200, J("[]")),
       [](const Client& c, const base::Context&) { return Outcome(c.SearchJiraIssues("x", "bug fix", 20)); }, "[]"},
  };
}

// The order within a row matters: count the requests, queue the reply, make the call, then read
// the log. A reply queued after the call would come too late for it.
TEST(EndpointsTest, EveryOperationSendsItsRequestAndReadsItsReply) {
  HttpServer server;
  ASSERT_TRUE(server.Start().has_value());
  auto client = Client::NewClient(server.url(), "tok", "ua");
  base::Context ctx;
  // The loop keeps the temporary vector alive until it ends, so the reference to each row stays
  // valid.
  for (auto& c : Cases()) {
    // The server's log is never cleared, so a row's own request is found by comparing with the
    // count taken before its call.
    size_t before = server.Requests().size();
    if (!c.method.empty()) {
      // Routes are keyed by path without the query. Without a "?" find gives npos, and substr then
      // keeps the whole target: "/sessions?limit=10" and "/sessions" both register "/sessions".
      std::string path = c.target.substr(0, c.target.find('?'));
      server.Route(c.method, path).Push(c.reply);
    }
    // A mismatch is recorded under the row's name and the run goes on, so one failing operation
    // doesn't hide the others.
    EXPECT_EQ(c.call(*client, ctx), c.want) << c.name;
    auto seen = server.Requests();
    if (c.method.empty()) {
      // The right error text isn't enough for a refused call; the count must also be unchanged,
      // which proves the refusal came before sending.
      EXPECT_EQ(seen.size(), before) << c.name << ": sent a request";
      continue;
    }
    // Fatal, unlike the checks around it: with no new request, back() would return an earlier
    // row's request, or be invalid on an empty log.
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    const auto& r = seen.back();
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Expected on every request, including GET and DELETE rows that have no body.
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok") << c.name;
  }
  EXPECT_TRUE(server.Misses().empty());
}

// The table's client has the agent "ua", so the fixed agent of the free function needs a test of
// its own. The reply leaves out "success", which shows that the key isn't required.
TEST(EndpointsTest, MemoryPageHelperUsesItsOwnUserAgent) {
  HttpServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.Route("GET", "/project/p/memories/frontend-url").Push(Reply::Json(200, {{"url", "u"}}));
  auto url = GetMemoryManagementURL(server.url(), "tok", "p");
  // Must stop the test on failure, since the next line dereferences the result. The message after
  // << is evaluated only when the check fails, so error() isn't called on a success.
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, "u");
  EXPECT_EQ(server.Requests().at(0).Header("User-Agent"), "vorlan-cli");
}

TEST(RecordsTest, DecodingIsLenientButTypeChecked) {
  Session s;
  // Set beforehand to show that decoding leaves a member alone when its key is absent, and doesn't
  // reset the record first.
  s.title = "kept";
  // Three forms of leniency at once: an unknown key is skipped whatever its value, a null number
  // is accepted, and a null planState leaves the optional empty.
  ASSERT_TRUE(FromJSON(J(R"({"id":"x","unknown":[1,2],"turn":null,"planState":null})"), &s));
  EXPECT_EQ(s.id, "x");
  EXPECT_EQ(s.title, "kept");
  EXPECT_FALSE(s.plan_state);
  // Leniency ends at the type: the text "3" isn't converted to a number, although its content
  // would parse as one.
  auto bad = FromJSON(J(R"({"turn":"3"})"), &s);
  ASSERT_FALSE(bad);
  // The wording follows Go's JSON decoder and names record, key and expected type, so the record
  // and key names given to the readers are part of what is tested.
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal string into Go struct field Session.turn of type int64");
  std::vector<Project> list;
  // A single object is not taken as a list of one. The error names the list type as a whole, with
  // no field, because the mismatch is at the top level.
  auto not_list = FromJSON(J(R"({"id":"p"})"), &list);
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().Message(), "json: cannot unmarshal object into Go value of type []http.Project");
}

}  // namespace
}  // namespace vorlan::http
