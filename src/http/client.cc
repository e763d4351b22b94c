/*
 * Sends one HTTP request per call to the account service and turns the reply into a record or an
 * error. Get, Post and Do all end in DoWithContext, which encodes the body, checks the request,
 * adds the identity headers, sends through the client's HTTPClient and maps the status. CheckAuth
 * and the desktop version check build an HTTPClient of their own, because each sets a timeout on
 * it that must not reach the shared one. The WebSocket methods only build addresses from the base
 * URL and send nothing.
 */
#include "http/client.h"

#include "base/gostr.h"
#include "http/transport/client_library.h"
#include "http/transport/url.h"
#include "telemetry/tracing/tracing.h"

namespace vorlan::http {

namespace {

constexpr auto kCheckAuthTimeout = std::chrono::seconds(5);
constexpr auto kDefaultUpdateTimeout = std::chrono::seconds(4);

// Puts the failed stage in front of the message and keeps the cause attached, so base::Is on the
// result still finds a deadline or a cancel underneath.
base::Error Wrap(std::string_view context, const base::Error& cause) {
  return base::Error::Wrapped(fmt::format("{}: {}", context, cause.Message()), cause);
}

// What Go's http.NewRequest refuses: a method that is not a token, or an
// address that does not parse.
base::Result<void> CheckRequest(std::string_view method, const std::string& url) {
  if (method.empty()) return base::Ok();
  for (unsigned char c : method) {
    // A token character is printable ASCII above the space and not one of the listed separators.
    // "BAD METHOD" fails at its space, which is not greater than ' '.
    bool token = c > ' ' && c < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    if (!token) return base::Fail("net/http: invalid method {}", base::GoQuote(method));
  }
  auto u = transport::ParseURL(url);
  if (!u) return base::Fail(u.error());
  return base::Ok();
}

// json.Decoder.Decode of the reply's first value.
template <class T>
base::Result<void> DecodeStream(const std::string& body, T* out) {
  // A blank body is an error here, while DoWithContext takes it as success; CheckAuth therefore
  // reports an empty 200 as "failed to parse response: EOF".
  if (base::TrimSpace(body).empty()) return base::Fail("EOF");
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(j.error());
  return FromJSON(*j, out);
}

}  // namespace

std::shared_ptr<HTTPClient> NewTracingHTTPClient() {
  auto c = std::make_shared<HTTPClient>();
  c->transport = telemetry::tracing::WrapTransport(transport::DefaultTransport());
  return c;
}

std::string BuildCLIUserAgent(std::string_view client_version) {
  // Trimming comes before the blank test, so "   " also becomes "unknown" and the version slot is
  // never empty.
  std::string version = base::TrimSpace(client_version);
  if (version.empty()) version = "unknown";
  return "Vorlan CLI/" + version + " (linux) " + transport::ClientLibraryToken();
}

std::shared_ptr<Client> Client::NewClientWithHTTPClient(std::string base_url, std::string auth_token,
                                                        std::string user_agent,
                                                        std::shared_ptr<HTTPClient> http_client) {
  if (!http_client) http_client = NewTracingHTTPClient();
  // A client that came without a transport gets the process-wide one, so there is something to
  // wrap below.
  std::shared_ptr<transport::Transport> t =
      http_client->transport ? http_client->transport : transport::DefaultTransport();
  // The type of the outermost transport tells whether it is already wrapped. Without this test, a
  // second Client over the same HTTPClient would add another layer. The assignment changes the
  // caller's object, so others holding it see the wrapped transport too.
  if (!std::dynamic_pointer_cast<telemetry::tracing::PropagatingRoundTripper>(t)) {
    http_client->transport = telemetry::tracing::WrapTransport(std::move(t));
  }
  return std::shared_ptr<Client>(
      new Client(std::move(base_url), std::move(auth_token), std::move(user_agent), std::move(http_client)));
}

std::shared_ptr<Client> Client::NewClient(std::string base_url, std::string auth_token, std::string user_agent) {
  return NewClientWithHTTPClient(std::move(base_url), std::move(auth_token), std::move(user_agent), nullptr);
}

// An empty value leaves its header unset instead of sending it blank, so a Client without a token
// sends no Authorization at all.
void Client::SetIdentityHeaders(transport::Headers& headers) const {
  if (!user_agent_.empty()) headers.Set("User-Agent", user_agent_);
  if (!auth_token_.empty()) headers.Set("Authorization", "Bearer " + auth_token_);
}

base::Result<void> Client::Do(std::string_view method, std::string_view path, RequestValue request,
                              ReplyTarget reply) const {
  return DoWithContext(base::Context::Background(), method, path, std::move(request), std::move(reply));
}

base::Result<void> Client::DoWithContext(const base::Context& ctx, std::string_view method, std::string_view path,
                                         RequestValue request, ReplyTarget reply) const {
  transport::Request req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  req.ctx = ctx;
  if (request.json()) {
    // Encoding runs before the request check, so a value that cannot be encoded, such as NaN, is
    // reported first. In both cases nothing has been sent.
    auto body = base::MarshalGo(*request.json());
    if (!body) return base::Fail(Wrap("failed to marshal request", body.error()));
    req.body = std::move(*body);
  }
  if (auto ok = CheckRequest(method, req.url); !ok) return base::Fail(Wrap("failed to create request", ok.error()));
  // Set even when there is no body, so a plain Get carries it too.
  req.headers.Set("Content-Type", "application/json");
  SetIdentityHeaders(req.headers);

  auto resp = client_->Do(req);
  if (!resp) return base::Fail(Wrap("request failed", resp.error()));
  // The body is read whole and closed before either the read error or the status is looked at, so
  // each return below leaves it closed.
  auto body = resp->body->ReadAll();
  resp->body->Close();
  if (!body) return base::Fail(Wrap("failed to read response", body.error()));

  int status = resp->status_code;
  if (status == 200 || status == 201 || status == 204) {
    // With no target the body is not parsed at all: a 200 with "hello" succeeds. With a target, a
    // blank body also succeeds and leaves the target as the caller set it, so callers cannot tell
    // it from a reply that changed nothing.
    if (!reply.decode() || base::TrimSpace(*body).empty()) return base::Ok();
    auto j = base::ParseJSON(*body);
    if (!j) return base::Fail(Wrap("failed to parse response", j.error()));
    if (auto ok = reply.decode()(*j); !ok) return base::Fail(Wrap("failed to parse response", ok.error()));
    return base::Ok();
  }
  if (status == 401) return base::Fail("unauthorized: please check your authentication token");
  // The body goes into the message untrimmed: a 500 with "boom" gives "API error (status 500):
  // boom".
  return base::Fail("API error (status {}): {}", status, *body);
}

base::Result<Response> Client::Get(std::string_view path) const {
  Response out;
  // The target is a local reached by pointer; that holds because Do has finished decoding by the
  // time it returns. On failure the partly filled record is dropped and the error alone goes back.
  if (auto ok = Do("GET", path, nullptr, &out); !ok) return base::Fail(ok.error());
  return out;
}

base::Result<Response> Client::Post(std::string_view path, RequestValue request) const {
  Response out;
  if (auto ok = Do("POST", path, std::move(request), &out); !ok) return base::Fail(ok.error());
  return out;
}

base::Result<UserMeResponse> Client::CheckAuth() const {
  transport::Request req;
  req.url = base_url_ + "/users/me";
  if (auto ok = CheckRequest("GET", req.url); !ok) return base::Fail(Wrap("failed to create request", ok.error()));
  SetIdentityHeaders(req.headers);
  // A fresh client keeps the 5 s limit away from client_, which other threads may be using. It
  // also means the transport and timeout of client_ play no part in this probe.
  auto client = NewTracingHTTPClient();
  client->timeout = kCheckAuthTimeout;
  auto resp = client->Do(req);
  if (!resp) return base::Fail(Wrap("request failed", resp.error()));
  int status = resp->status_code;
  if (status == 200) {
    auto body = resp->body->ReadAll();
    resp->body->Close();
    UserMeResponse me;
    if (!body) return base::Fail(Wrap("failed to parse response", body.error()));
    if (auto ok = DecodeStream(*body, &me); !ok) return base::Fail(Wrap("failed to parse response", ok.error()));
    return me;
  }
  // These three statuses share one answer, and the reply's text is dropped unread.
  if (status == 401 || status == 403 || status == 404) {
    resp->body->Close();
    return base::Fail("not authenticated");
  }
  // If reading breaks off midway, the part received so far still goes into the message, so the
  // status is reported instead of the read failure.
  std::string partial;
  auto body = resp->body->ReadAll(&partial);
  resp->body->Close();
  return base::Fail("API error (status {}): {}", status, body ? *body : partial);
}

namespace {

std::string WebSocketForm(const std::string& base) {
  if (base.size() > 5 && base.starts_with("https")) return "wss" + base.substr(5);
  if (base.size() > 4 && base.starts_with("http")) return "ws" + base.substr(4);
  return base;
}

}  // namespace

// The path is appended as given, so the caller supplies the leading slash and any escaping.
std::string Client::WebSocketURLForPath(std::string_view path) const {
  return WebSocketForm(base_url_) + std::string(path);
}

std::string Client::WebSocketURL() const { return WebSocketURLForPath("/workspace/ws"); }

std::string Client::EnvironmentRuntimeWebSocketURL(std::string_view environment_id) const {
  // Escaped so an id cannot add query keys of its own.
  return WebSocketURLForPath("/environment/runtime/ws?environmentId=" + transport::QueryEscape(environment_id));
}

base::Result<std::optional<UpdateCheckResponse>> GetDesktopCurrentVersionWithTimeout(
    std::string_view base_url, std::string_view current_version, base::Duration timeout) {
  std::string base = base::TrimSpace(base_url);
  // An empty optional is success: no check was made, as opposed to a check that failed.
  if (base.empty()) return std::optional<UpdateCheckResponse>();
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "https://" + base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto u = transport::ParseURL(base + "/desktop/latest");
  if (!u) return base::Fail(u.error());
  std::string version = base::TrimSpace(current_version);
  auto query = transport::ParseQuery(u->raw_query);
  // A query that does not parse counts as empty and does not stop the check.
  transport::Values values = query ? *query : transport::Values();
  values.Set("version", version);
  values.Set("os", "linux");
  values.Set("arch", "amd64");
  u->raw_query = values.Encode();
  u->force_query = false;

  auto client = NewTracingHTTPClient();
  client->timeout = timeout > base::Duration::zero() ? timeout : base::Duration(kDefaultUpdateTimeout);
  transport::Request req;
  req.url = u->String();
  if (auto ok = CheckRequest("GET", req.url); !ok) return base::Fail(ok.error());
  // The query carries the trimmed version even when it is blank, while the user agent then says
  // "unknown".
  std::string ua = BuildCLIUserAgent(version);
  if (!ua.empty()) req.headers.Set("User-Agent", ua);
  auto resp = client->Do(req);
  if (!resp) return base::Fail(resp.error());
  // 200 is the one status accepted here, unlike the three DoWithContext takes.
  if (resp->status_code != 200) {
    resp->body->Close();
    return base::Fail("update check failed with status {}", resp->status_code);
  }
  auto body = resp->body->ReadAll();
  resp->body->Close();
  if (!body) return base::Fail(body.error());
  UpdateCheckResponse out;
  if (auto ok = DecodeStream(*body, &out); !ok) return base::Fail(ok.error());
  return std::optional<UpdateCheckResponse>(std::move(out));
}

}  // namespace vorlan::http
