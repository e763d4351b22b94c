/*
 * Runs a table of client calls against a local HTTP server and checks each call from both ends:
 * the request as it was sent, and the result or error as one text. A row supplies the scripted
 * reply, the call and the expected texts; the CloudOutcome and CloudEncode overloads turn the
 * differing return types into text that can be compared. The rows share one server and one client
 * and run in table order, so requests are counted relative to the start of each row. A second test
 * covers a context that is canceled before the call.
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
base::OrderedJson CloudEncode(const T& v) {
  // The qualified name turns off argument-dependent lookup, so only ToJSON overloads declared by
  // the headers above are found. A record whose ToJSON is declared further down would not compile
  // here.
  return http::ToJSON(v);
}
// Being no template, this overload wins for strings. The text is dumped as JSON, so an id ws1 is
// expected with its quotes, as R"("ws1")".
base::OrderedJson CloudEncode(const std::string& s) { return s; }
// The tunnel records have no writer of their own (their secret stays out of
// logs); the tests spell them out.
base::OrderedJson CloudEncode(const PortrClientConfig& c) {
  // The order of these keys is the order the expected texts must use, and empty fields are written
  // too.
  return {{"authMode", c.auth_mode},
          {"remote", c.remote},
          {"serverUrl", c.server_url},
          {"sshUrl", c.ssh_url},
          {"secretKey", c.secret_key}};
}
// Writes all four fields, so an expected text shows which of them the reply left empty.
base::OrderedJson CloudEncode(const PortrReservation& r) {
  return {{"url", r.url}, {"subdomain", r.subdomain}, {"requestId", r.request_id}, {"connectionId", r.connection_id}};
}
// More specialized than the general template, so lists come here instead of asking for a ToJSON of
// a vector. Elements go back through the overloads.
template <class T>
base::OrderedJson CloudEncode(const std::vector<T>& v) {
  // Starts as an explicit array so that an empty list prints as [], which the failure rows of the
  // list calls expect.
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& x : v) a.push_back(CloudEncode(x));
  return a;
}

// For calls that return either a value or an error. The "error: " prefix keeps a failure apart
// from a value, since encoded values are JSON.
template <class T>
std::string CloudOutcome(const base::Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  // Result<void> holds no value to dereference; if constexpr drops the other branch for it, which
  // would not compile otherwise. Success then reads as "ok".
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return base::DumpJSON(CloudEncode(*r));
  }
}
// List calls return their list and an optional error side by side. Both are printed, so a failed
// call must show an empty list as well as the message: "[] error: project ID is required".
template <class T>
std::string CloudOutcome(const std::pair<T, std::optional<base::Error>>& r) {
  std::string out = base::DumpJSON(CloudEncode(r.first));
  if (r.second) out += " error: " + r.second->Message();
  return out;
}

// One row of the table: what the server answers, what is called, and what must be seen on each
// side.
struct CloudCase {
  std::string name;
  std::string method;  // "" when nothing may be sent
  // The request target exactly as received, with escapes left in place: image "a/b" must appear as
  // a%2Fb.
  std::string target;
  // Compared as text, so key order and left-out keys count. Empty for calls that send no body.
  std::string body;
  // Queued before the call. Rows with an empty method carry a default Reply that is never queued.
  Reply reply;
  // The context is passed to every row, but the image calls and the quon workspace list take none
  // and ignore it.
  std::function<std::string(const Client&, const base::Context&)> call;
  // The CloudOutcome text, except in the row for a reply that is not JSON, which compares only the
  // start of the message.
  std::string want;
};

// Takes the value without checking for a parse error, so it is meant for valid literals only. A
// reply that must not be JSON is built with Reply::Text instead.
base::Json CloudJ(std::string_view text) { return base::ParseJSON(text).value(); }

// Several of the texts below serve both as the reply and as the expected outcome. Such a row
// proves that decoding and writing again loses no key, so these texts must keep the writer's key
// order and spacing and leave out the keys it omits.
std::vector<CloudCase> CloudCases() {
  // The list form of an image has no baseImage, image or secretKeys. The rows add the brackets
  // around it.
  std::string list_image = R"({"id":"i1","tag":"web","status":"ready","createdAt":"c","updatedAt":"u"})";
  std::string image =
      R"({"id":"i1","tag":"web","status":"ready","baseImage":"debian","image":"reg/i1","secretKeys":["A","B"],"createdAt":"c","updatedAt":"u"})";
  // Covers a known and an unknown size: sizeBytes null must come back as null, not as 0 or a
  // missing key. An empty tags list is likewise kept as [].
  std::string builds =
      R"([{"digest":"sha256:1","isDefault":true,"tags":["latest"],"updatedAt":"u","image":"reg/i1","sizeBytes":12345},)"
      R"({"digest":"sha256:2","isDefault":false,"tags":[],"updatedAt":"v","image":"reg/i1","sizeBytes":null}])";
  // podReason is empty on purpose: the key must still be written, unlike the optional keys of
  // other records.
  std::string quon =
      R"([{"taskId":"t","workspaceSessionId":"w","status":"running","updatedAt":"u","podName":"p","podImages":"i","podPhase":"Running","podReason":"","podCpuRequest":"1","podMemoryRequest":"1Gi","podCpuLimit":"2","podMemoryLimit":"2Gi"}])";
  // The first deployment lacks customSubdomain and productionUrl, the second has both. Written
  // again, the first must still lack them, while its production key stays although it is false.
  std::string deployments =
      R"([{"projectId":"p","projectName":"site","deploymentId":"d1","status":"ready","url":"https://d1","createdAt":"c","production":false},)"
      R"({"projectId":"p","projectName":"site","deploymentId":"d2","status":"ready","url":"https://d2","createdAt":"c","customSubdomain":"blog","production":true,"productionUrl":"https://blog"}])";
  std::string config =
      R"({"projectId":"p","projectName":"site","productionSubdomain":"blog","productionUrl":"https://blog","currentProdDeploymentId":"d2"})";
  // Only the two project keys; the three optional ones must not come back as empty texts.
  std::string bare_config = R"({"projectId":"p","projectName":"site"})";
  // What a reservation looks like when the reply had no body: success with four empty fields, not
  // an error.
  std::string no_tunnel = R"({"url":"","subdomain":"","requestId":"","connectionId":""})";

  // These requests are captured by value in the rows, because the calls run after this function
  // has returned.
  QueueBuildRequest plain_build{"web", "debian", "FROM debian", std::nullopt};
  // The names are given as b, a, but upsert is a std::map and is written in sorted order, so the
  // expected body has "a" before "b".
  QueueBuildRequest secret_build{"web", "debian", "FROM x", ImageSecretsPatch{{{"b", "2"}, {"a", "1"}}, {"old"}}};
  // The empty subdomain must be missing from the body, which leaves requestId and transport.
  CreatePortrReservationRequest reservation{"", "req-1", "tcp"};

  // Ids are escaped as a single path segment, so a slash, question mark or space cannot change the
  // route: "web?x" becomes web%3Fx and "e 1" becomes e%201. Blank ids are refused before sending;
  // a blank means empty or whitespace only, such as "\t". A new row needs an empty method if its
  // call must send nothing.
  return {
      // Images.
      {"list images", "GET", "/team/t1/projects/p1/images", "", Reply::Json(200, CloudJ("[" + list_image + "]")),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.ListImages("t1", "p1")); },
       "[" + list_image + "]"},
      {"list images failure keeps the error", "GET", "/team/t1/projects/p1/images", "", Reply::Text(500, "down"),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.ListImages("t1", "p1")); },
       "[] error: API error (status 500): down"},
      {"list images blank project", "", "", "", Reply(),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.ListImages("t1", " ")); },
       "[] error: project ID is required"},
      {"get image escapes the tag", "GET", "/team/t1/projects/p1/images/a%2Fb", "", Reply::Json(200, CloudJ(image)),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.GetImage("t1", "p1", "a/b")); }, image},
      {"get image cannot climb", "GET", "/team/t1/projects/p1/images/..%2F..%2Fusers%2Fme", "",
       Reply::Json(200, CloudJ(image)),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.GetImage("t1", "p1", "../../users/me")); },
       image},
      {"get image blank image", "", "", "", Reply(),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.GetImage("t1", "p1", "")); },
       "error: image ID is required"},
      {"get image blank team first", "", "", "", Reply(),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.GetImage("\t", "", "")); },
       "error: team ID is required"},
      {"queue build without secrets", "POST", "/team/t1/projects/p1/images",
       R"({"tag":"web","baseImage":"debian","dockerfileContent":"FROM debian"})",
       Reply::Json(201, CloudJ(R"({"buildId":"b1"})")),
       [plain_build](const Client& c, const base::Context&) { return CloudOutcome(c.QueueBuild("t1", "p1", plain_build)); },
       R"({"buildId":"b1"})"},
      {"queue build with secrets", "POST", "/team/t1/projects/p1/images",
       R"({"tag":"web","baseImage":"debian","dockerfileContent":"FROM x","secrets":{"upsert":{"a":"1","b":"2"},"delete":["old"]}})",
       Reply::Json(200, CloudJ(R"({"buildId":"b2"})")),
       [secret_build](const Client& c, const base::Context&) {
         // The patch's remove list travels under the key "delete".
         return CloudOutcome(c.QueueBuild("t1", "p1", secret_build));
       },
       R"({"buildId":"b2"})"},
      {"queue build with an empty patch", "POST", "/team/t1/projects/p1/images",
       R"({"tag":"","baseImage":"","dockerfileContent":"","secrets":{}})", Reply::Json(200, CloudJ("{}")),
       [](const Client& c, const base::Context&) {
         // A patch that is present but empty differs from no patch: it sends "secrets":{} where
         // the first row sends no such key. The three texts are sent even when empty, and a reply
         // without buildId decodes to an empty id.
         return CloudOutcome(c.QueueBuild("t1", "p1", {"", "", "", ImageSecretsPatch{}}));
       },
       R"({"buildId":""})"},
      {"delete image", "DELETE", "/team/t1/projects/p1/images/web%3Fx", "", Reply::Status(204),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.DeleteImage("t1", "p1", "web?x")); }, "ok"},
      {"list image builds", "GET", "/team/t1/projects/p1/images/web/builds", "", Reply::Json(200, CloudJ(builds)),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.ListImageBuilds("t1", "p1", "web")); },
       builds},
      {"list image builds wrong type", "GET", "/team/t1/projects/p1/images/web/builds", "",
       Reply::Json(200, CloudJ(R"([{"sizeBytes":"big"}])")),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.ListImageBuilds("t1", "p1", "web")); },
       "[] error: failed to parse response: json: cannot unmarshal string into Go struct field "
       "ImageBuild.sizeBytes of type int64"},

      // Workspaces and environments.
      {"create workspace never sends the git ref", "POST", "/workspace",
       R"({"teamId":"t","projectId":"p","image":"web","baseBranch":"main","workBranch":"feat","environmentSize":"l"})",
       Reply::Json(200, CloudJ(R"({"workspaceSessionId":"ws1"})")),
       [](const Client& c, const base::Context& ctx) {
         // "v1.2" is the git ref and appears nowhere in the expected body, while "main" goes out
         // as baseBranch.
         return CloudOutcome(c.CreateWorkspace(ctx, "t", "p", "web", "main", "feat", "v1.2", "l"));
       },
       R"("ws1")"},
      {"create workspace with nothing", "POST", "/workspace", "{}",
       Reply::Json(200, CloudJ(R"({"workspaceSessionId":"ws2"})")),
       [](const Client& c, const base::Context& ctx) {
         // Empty arguments are left out one by one, down to {}. The git ref is set here to show
         // that it does not reach the body even alone.
         return CloudOutcome(c.CreateWorkspace(ctx, "", "", "", "", "", "ref", ""));
       },
       R"("ws2")"},
      {"delete workspace", "DELETE", "/workspace/w%2F1", "", Reply::Status(204),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.DeleteWorkspace(ctx, "w/1")); }, "ok"},
      {"delete workspace blank", "", "", "", Reply(),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.DeleteWorkspace(ctx, "")); },
       "error: workspace ID is required"},
      {"exec in workspace", "POST", "/workspace/w1/exec", R"({"command":"ls -la"})",
       Reply::Json(200, CloudJ(R"({"output":"total 0\n","exitCode":2})")),
       [](const Client& c, const base::Context& ctx) {
         // A command that exits with 2 is still a successful call; the code is part of the result.
         return CloudOutcome(c.ExecWorkspaceCommand(ctx, "w1", "ls -la"));
       },
       R"({"output":"total 0\n","exitCode":2})"},
      {"exec blank workspace", "", "", "", Reply(),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.ExecWorkspaceCommand(ctx, " ", "ls")); },
       "error: workspace ID is required"},
      {"create environment sends the base branch as git ref", "POST", "/environment/session",
       R"({"teamId":"t","projectId":"p","image":"web","gitRef":"main","workBranch":"feat","environmentSize":"m"})",
       Reply::Json(201, CloudJ(R"({"environmentId":"e1"})")),
       [](const Client& c, const base::Context& ctx) {
         // With an empty git ref, the base branch "main" takes its place under gitRef. No
         // baseBranch key is sent.
         return CloudOutcome(c.CreateEnvironment(ctx, "t", "p", "web", "main", "feat", "", "m"));
       },
       R"("e1")"},
      {"create environment prefers the git ref", "POST", "/environment/session",
       R"({"teamId":"t","gitRef":"v1.2"})", Reply::Json(200, CloudJ(R"({"environmentId":"e2"})")),
       [](const Client& c, const base::Context& ctx) {
         // With both given, "v1.2" wins and "main" is dropped without a trace in the body.
         return CloudOutcome(c.CreateEnvironment(ctx, "t", "", "", "main", "", "v1.2", ""));
       },
       R"("e2")"},
      {"create environment failure", "POST", "/environment/session", "{}", Reply::Text(401, "no"),
       [](const Client& c, const base::Context& ctx) {
         // The 401 gives a fixed message; the reply's own text "no" does not show up in it, unlike
         // the 500 of the image list, which quotes "down".
         return CloudOutcome(c.CreateEnvironment(ctx, "", "", "", "", "", "", ""));
       },
       "error: unauthorized: please check your authentication token"},
      {"delete environment", "DELETE", "/environment/session/e%201", "", Reply::Json(200, CloudJ("{}")),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.DeleteEnvironment(ctx, "e 1")); }, "ok"},
      {"delete environment blank", "", "", "", Reply(),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.DeleteEnvironment(ctx, "\n")); },
       "error: environment ID is required"},
      {"shutdown with reason", "POST", "/environment/runtime/shutdown",
       R"({"environmentId":"e1","reason":"idle"})", Reply::Json(200, CloudJ(R"({"success":true})")),
       [](const Client& c, const base::Context& ctx) {
         // An empty reason is left out of the body, but an empty environmentId is still sent, as
         // the next row shows.
         return CloudOutcome(c.RequestEnvironmentShutdown(ctx, "e1", "idle"));
       },
       R"({"success":true})"},
      {"shutdown without reason", "POST", "/environment/runtime/shutdown", R"({"environmentId":""})",
       Reply::Json(200, CloudJ(R"({"success":false})")),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.RequestEnvironmentShutdown(ctx, "", "")); },
       R"({"success":false})"},
      {"list quon workspaces", "GET", "/projects/p1/workspaces/vx", "", Reply::Json(200, CloudJ(quon)),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.ListQuonWorkspaces("p1")); }, quon},
      {"list quon workspaces blank", "", "", "", Reply(),
       [](const Client& c, const base::Context&) { return CloudOutcome(c.ListQuonWorkspaces("")); },
       "[] error: project ID is required"},

      // Site deployments (the upload itself is in cloud_deploy_test.cc).
      {"promote trims the id", "POST", "/deployments/promote/d1", "", Reply::Json(200, CloudJ(R"("ok")")),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.PromoteDeployment(ctx, " d1 ")); },
       R"("ok")"},
      {"promote escapes the id", "POST", "/deployments/promote/a%2Fb", "", Reply::Status(204),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.PromoteDeployment(ctx, "a/b")); },
       R"("")"},
      {"promote reply is not a text", "POST", "/deployments/promote/d1", "",
       Reply::Json(200, CloudJ(R"({"ok":true})")),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.PromoteDeployment(ctx, "d1")); },
       "error: failed to parse response: json: cannot unmarshal object into Go value of type string"},
      {"promote blank id", "", "", "", Reply(),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.PromoteDeployment(ctx, "  ")); },
       "error: deployment ID is required"},
      {"update subdomain trims both", "POST", "/deployments/d1/update-subdomain", R"({"subdomain":"blog"})",
       Reply::Json(200, CloudJ(R"("updated")")),
       [](const Client& c, const base::Context& ctx) {
         // Trimming happens before the path is built: "\td1\n" becomes d1 in the target, with no
         // escaped whitespace, and " blog " becomes blog in the body.
         return CloudOutcome(c.UpdateDeploymentSubdomain(ctx, "\td1\n", " blog "));
       },
       R"("updated")"},
      {"update subdomain blank id", "", "", "", Reply(),
       [](const Client& c, const base::Context& ctx) {
         // A good subdomain does not help: the blank id alone stops the call before anything is
         // sent.
         return CloudOutcome(c.UpdateDeploymentSubdomain(ctx, "", "blog"));
       },
       "error: deployment ID is required"},
      {"list deployments", "GET", "/team/t%2Fx/instant-sites/project/p1/deployments", "",
       Reply::Json(200, CloudJ(deployments)),
       [](const Client& c, const base::Context& ctx) {
         // The team's slash is escaped to t%2Fx, and the reply must survive decoding and writing
         // unchanged.
         return CloudOutcome(c.ListInstantSiteDeployments(ctx, "t/x", "p1"));
       },
       deployments},
      {"list deployments blank team", "", "", "", Reply(),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.ListInstantSiteDeployments(ctx, "", "p")); },
       "error: team ID is required"},
      {"get site config", "GET", "/team/t1/instant-sites/project/p%2F1/config", "", Reply::Json(200, CloudJ(config)),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.GetInstantSiteConfig(ctx, "t1", "p/1")); },
       config},
      {"update site config", "PATCH", "/team/t1/instant-sites/project/p1/config",
       R"({"productionSubdomain":"blog"})", Reply::Json(200, CloudJ(bare_config)),
       [](const Client& c, const base::Context& ctx) {
         // The subdomain is trimmed before sending. The reply has no production keys, and none may
         // be made up in the result.
         return CloudOutcome(c.UpdateInstantSiteConfig(ctx, "t1", "p1", " blog "));
       },
       bare_config},
      {"update site config with nothing", "PATCH", "/team/t1/instant-sites/project/p1/config",
       R"({"productionSubdomain":""})", Reply::Json(200, CloudJ(bare_config)),
       [](const Client& c, const base::Context& ctx) {
         // A blank subdomain is no error here: it is trimmed to "" and the key is still sent,
         // unlike optional keys that vanish when empty.
         return CloudOutcome(c.UpdateInstantSiteConfig(ctx, "t1", "p1", "  "));
       },
       bare_config},

      // The tunnel service.
      {"client config spellings", "GET", "/teams/t%2Fx/portr/client-config", "",
       Reply::Json(200, CloudJ(R"({"auth_mode":" key ","authMode":"  ","remote":"r","server_url":"s","serverUrl":"S",)"
                               R"("ssh_url":"ssh://h","secretKey":null,"secret_key":" k "})")),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.GetPortrClientConfig(ctx, "t/x")); },
       R"({"authMode":"key","remote":"r","serverUrl":"S","sshUrl":"ssh://h","secretKey":"k"})"},
      {"client config in an item", "GET", "/teams/t1/portr/client-config", "",
       Reply::Json(200, CloudJ(R"({"item":{"remote":"inner"},"remote":"outer"})")),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.GetPortrClientConfig(ctx, "t1")); },
       R"({"authMode":"","remote":"inner","serverUrl":"","sshUrl":"","secretKey":""})"},
      {"client config not JSON", "GET", "/teams/t1/portr/client-config", "", Reply::Text(200, "<html>"),
       [](const Client& c, const base::Context& ctx) {
         // Only the first 26 characters, the length of "failed to parse response: ", are compared,
         // so the parser's own wording after them can change freely.
         auto r = c.GetPortrClientConfig(ctx, "t1");
         // "decoded" stands for an unexpected success and makes the comparison fail with a
         // readable text.
         return r ? std::string("decoded") : r.error().Message().substr(0, 26);
       },
       "failed to parse response: "},
      {"client config item not an object", "GET", "/teams/t1/portr/client-config", "",
       Reply::Json(200, CloudJ(R"({"item":"x"})")),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.GetPortrClientConfig(ctx, "t1")); },
       "error: failed to parse response: json: cannot unmarshal string into Go value of type "
       "http.portrClientConfigJSON"},
      {"client config blank team", "", "", "", Reply(),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.GetPortrClientConfig(ctx, "")); },
       "error: team ID is required"},
      {"reservation unwraps the item", "POST", "/teams/t1/portr/reservations",
       R"({"requestId":"req-1","transport":"tcp"})", Reply::Json(200, CloudJ(R"({"item":{"public_url":" u "}})")),
       [reservation](const Client& c, const base::Context& ctx) {
         // Checks three things at once: the item wrapper is opened, the public_url spelling fills
         // url, and " u " is trimmed to "u".
         return CloudOutcome(c.CreatePortrReservation(ctx, "t1", reservation));
       },
       R"({"url":"u","subdomain":"","requestId":"","connectionId":""})"},
      {"reservation with a null item reads the whole reply", "POST", "/teams/t1/portr/reservations", "{}",
       Reply::Json(200, CloudJ(R"({"item":null,"id":"r1","requestedSubdomain":"s"})")),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.CreatePortrReservation(ctx, "t1", {})); },
       R"({"url":"","subdomain":"s","requestId":"","connectionId":"r1"})"},
      {"reservation blank connection id takes the reservation id", "POST", "/teams/t1/portr/reservations", "{}",
       Reply::Json(200, CloudJ(R"({"connectionId":" ","reservationId":"res","id":"last","url":"a","publicUrl":"b"})")),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.CreatePortrReservation(ctx, "t1", {})); },
       R"({"url":"a","subdomain":"","requestId":"","connectionId":"res"})"},
      {"reservation with a number fails", "POST", "/teams/t1/portr/reservations", "{}",
       Reply::Json(200, CloudJ(R"({"id":5})")),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.CreatePortrReservation(ctx, "t1", {})); },
       "error: failed to parse response: json: cannot unmarshal number into Go struct field "
       "portrReservationJSON.id of type string"},
      {"reservation empty reply", "POST", "/teams/t1/portr/reservations", "{}", Reply::Status(204),
       [](const Client& c, const base::Context& ctx) { return CloudOutcome(c.CreatePortrReservation(ctx, "t1", {})); },
       no_tunnel},
  };
}

// For each row: note the request count, queue the reply, make the call, compare the outcome, then
// inspect the one request it added. The row's name is attached to the checks, since they share the
// same lines.
TEST(CloudEndpointsTest, EveryOperationSendsItsRequestAndReadsItsReply) {
  HttpServer server;
  ASSERT_TRUE(server.Start().has_value());
  // The token and user agent given here are the ones the header checks below expect.
  auto client = Client::NewClient(server.url(), "tok", "ua/1");
  base::Context ctx;
  for (auto& c : CloudCases()) {
    // The server's request list grows over the whole test, so a row can only be judged by the
    // difference.
    size_t before = server.Requests().size();
    if (!c.method.empty()) {
      // Routes are registered by path alone. Without a '?' find returns npos, and substr then
      // keeps the whole target.
      std::string path = c.target.substr(0, c.target.find('?'));
      // Must come before the call, which needs its answer waiting. Rows that share a route each
      // add one reply and use one, which keeps later rows in step.
      server.Route(c.method, path).Push(c.reply);
    }
    // The call returns only when its outcome is known, so the request list read next already
    // includes its request.
    EXPECT_EQ(c.call(*client, ctx), c.want) << c.name;
    auto seen = server.Requests();
    if (c.method.empty()) {
      EXPECT_EQ(seen.size(), before) << c.name << ": sent a request";
      // Nothing more to compare: the last request in the list, if there is one, belongs to an
      // earlier row.
      continue;
    }
    // Exactly one new request, so a repeated attempt after the 500 or 401 would fail here too.
    // ASSERT ends the test, because seen.back() below is undefined on an empty list.
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    const auto& r = seen.back();
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Expected on requests without a body as well, such as the GET and DELETE rows.
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok") << c.name;
    EXPECT_EQ(r.Header("User-Agent"), "ua/1") << c.name;
  }
  EXPECT_TRUE(server.Misses().empty());
}

// An operation given a canceled context must fail with that cause and leave the server untouched.
TEST(CloudEndpointsTest, ContextOperationsStopWithTheirContext) {
  HttpServer server;
  ASSERT_TRUE(server.Start().has_value());
  auto client = Client::NewClient(server.url(), "tok", "");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Canceled before the call rather than during it, so the result does not depend on timing.
  cancel();
  auto r = client->CreateEnvironment(ctx, "t", "p", "web", "main", "", "", "");
  // ASSERT, because the lines below read the error, which exists only on failure.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("request failed: ")) << r.error().Message();
  // The "request failed: " text wraps the cause without hiding it: callers can still recognize a
  // cancellation with base::Is.
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace vorlan::http
