/*
 * Finds live Jupyter servers and the session that belongs to a notebook path. DiscoverServers
 * reads the JSON files in the runtime directory and keeps the servers that answer a status
 * request. With a server's URL and token, ListSessions and ListKernels fetch lists through one
 * shared template, and FindKernelForNotebook picks a session by comparing path endings. HTTP
 * requests go through SendRequest, which uses the caller's HttpDoer or, if that is null, a client
 * of its own. Nothing is cached between calls. Discovery silently skips entries it cannot use,
 * whereas the listing functions return an error.
 */
#include "tools/notebook/discovery.h"

#include <cstdlib>
#include <string_view>

#include "base/gostr.h"
#include "base/json.h"
#include "base/record_codec.h"
#include "base/vfs.h"

namespace vorlan::tools::notebook {

using base::Json;
using namespace std::chrono_literals;

namespace {

// Unset and empty variables both read as empty, so JupyterRuntimeDir treats them alike.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reads a wrong type as empty, which would hide a malformed field; the decoders therefore run
// StringOrAbsent on the same keys first.
std::string JsonString(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A string field that is present must be a string (null reads as empty).
bool StringOrAbsent(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() || it->is_string();
}

// One field of the wrong type rejects the whole record, while absent and null fields keep their
// defaults. The caller deals with an empty URL.
std::optional<ServerInfo> DecodeServerInfo(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  for (const char* key : {"url", "token", "hostname"}) {
    if (!StringOrAbsent(*j, key)) return std::nullopt;
  }
  ServerInfo info;
  if (auto pid = j->find("pid"); pid != j->end() && !pid->is_null()) {
    // Accepts integers only: a pid written as 12.0 parses as a floating-point number and is
    // refused.
    if (!pid->is_number_integer()) return std::nullopt;
    info.PID = pid->get<int64_t>();
  }
  if (auto secure = j->find("secure"); secure != j->end() && !secure->is_null()) {
    if (!secure->is_boolean()) return std::nullopt;
    info.Secure = secure->get<bool>();
  }
  info.URL = JsonString(*j, "url");
  info.Token = JsonString(*j, "token");
  info.Hostname = JsonString(*j, "hostname");
  return info;
}

bool MatchesPattern(const std::string& name, std::string_view prefix) {
  // The length test comes first, so the subtraction below cannot wrap and prefix and suffix cannot
  // overlap. The shortest match for "jpserver-" is "jpserver-.json", 9 + 5 = 14 characters.
  return name.size() >= prefix.size() + 5 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - 5, 5, ".json") == 0;
}

base::Result<KernelInfo> DecodeKernel(const Json& v) {
  if (!v.is_object()) return base::Fail(base::UnmarshalError(base::GoJSONKind(v), "a kernel"));
  for (const char* key : {"id", "name", "execution_state"}) {
    if (!StringOrAbsent(v, key)) return base::Fail("json: kernel field {} is not a string", key);
  }
  return KernelInfo{JsonString(v, "id"), JsonString(v, "name"), JsonString(v, "execution_state")};
}

// A session without a kernel, or with a null one, is accepted with Kernel left at its default. A
// malformed kernel fails the session, and with it the listing.
base::Result<SessionInfo> DecodeSession(const Json& v) {
  if (!v.is_object()) return base::Fail(base::UnmarshalError(base::GoJSONKind(v), "a session"));
  for (const char* key : {"id", "path", "name"}) {
    if (!StringOrAbsent(v, key)) return base::Fail("json: session field {} is not a string", key);
  }
  SessionInfo s{JsonString(v, "id"), JsonString(v, "path"), JsonString(v, "name"), {}};
  if (auto k = v.find("kernel"); k != v.end() && !k->is_null()) {
    auto kernel = DecodeKernel(*k);
    if (!kernel) return base::Fail(kernel.error());
    s.Kernel = *kernel;
  }
  return s;
}

// GET base+path, status 200, body decoded as an array of what decode makes.
template <typename T, typename Decode>
base::Result<std::vector<T>> ListJSON(HttpDoer* doer, const std::string& serverURL, const std::string& token,
                                      std::string_view what, Decode decode) {
  // `what` is both the last part of the URL and the word used in the error messages. The
  // background context means callers cannot cancel the request, and the 5 s limit applies only
  // when doer is null.
  auto resp = SendRequest(doer, base::Context::Background(), "GET", TrimTrailingSlashes(serverURL) + "/api/" + std::string(what),
                          token, 5s);
  if (!resp) {
    return base::Fail(base::Error::Wrapped(fmt::format("failed to list {}: {}", what, resp.error().Message()), resp.error()));
  }
  // Closes the body on each return below, including the one for a status other than 200. It must
  // come after the error check, since a failed request has no response to take a body from.
  struct Closer {
    http::transport::Body* body;
    ~Closer() { body->Close(); }
  } closer{resp->body.get()};
  if (resp->status_code != 200) return base::Fail("{} API returned {}", what, resp->status_code);
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Error::Wrapped(fmt::format("failed to decode {}: {}", what, e.Message()), e));
  };
  auto body = resp->body->ReadAll();
  if (!body) return fail(body.error());
  auto j = base::ParseJSON(*body);
  if (!j) return fail(j.error());
  if (!j->is_array()) return fail(base::UnmarshalError(base::GoJSONKind(*j), "a list"));
  std::vector<T> out;
  for (const auto& item : *j) {
    auto v = decode(item);
    // One bad item fails the whole list, so callers never get a partial one.
    if (!v) return fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Path elements, empty and "." ones dropped.
std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound includes path.size() so that the last element is handled; start then becomes size +
  // 1 and the loop ends. "/a//./b.ipynb" gives "a" and "b.ipynb". The views point into the
  // caller's string, which must outlive them.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view e = path.substr(start, slash - start);
    if (!e.empty() && e != ".") out.push_back(e);
    start = slash + 1;
  }
  return out;
}

// Counts equal elements from the end: work/nb/a.ipynb against nb/a.ipynb gives 2. Whole elements
// are compared, so a.ipynb does not match aa.ipynb.
size_t TrailingMatch(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) n++;
  return n;
}

}  // namespace

// Removes every trailing slash, so appending "/api/..." does not produce a double one.
std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// An empty token sends no Authorization header. The limit is set only on the client made here; a
// supplied doer keeps its own timeout.
base::Result<http::transport::Response> SendRequest(HttpDoer* doer, const base::Context& ctx,
                                                    const std::string& method, const std::string& url,
                                                    const std::string& token, base::Duration limit) {
  http::transport::Request req;
  req.method = method;
  req.url = url;
  req.ctx = ctx;
  if (!token.empty()) req.headers.Set("Authorization", "token " + token);
  if (doer != nullptr) return doer->Do(req);
  http::transport::HTTPClient client;
  client.timeout = limit;
  return client.Do(req);
}

// The first variable is used as it stands, while the second gets "/jupyter" appended. Without HOME
// the result is relative to the working directory.
std::string JupyterRuntimeDir() {
  if (std::string dir = Getenv("JUPYTER_RUNTIME_DIR"); !dir.empty()) return dir;
  if (std::string xdg = Getenv("XDG_RUNTIME_DIR"); !xdg.empty()) return xdg + "/jupyter";
  std::string home = Getenv("HOME");
  return home.empty() ? ".local/share/jupyter/runtime" : home + "/.local/share/jupyter/runtime";
}

// Only status 200 counts, so a server that refuses the token is treated like one that is not
// running. The body is closed unread.
bool ValidateServer(HttpDoer* doer, const std::string& serverURL, const std::string& token) {
  auto resp = SendRequest(doer, base::Context::Background(), "GET", TrimTrailingSlashes(serverURL) + "/api/status",
                          token, 3s);
  if (!resp) return false;
  resp->body->Close();
  return resp->status_code == 200;
}

// A missing or unreadable directory gives an empty list, not an error. Files with the "jpserver-"
// prefix come before those with "nbserver-". Servers are probed one after another, so without a
// doer each dead entry can cost up to the 3 s limit.
std::vector<ServerInfo> DiscoverServers(HttpDoer* doer) {
  std::vector<ServerInfo> live;
  std::string dir = JupyterRuntimeDir();
  auto disk = base::NewOsFs();
  auto entries = disk->ReadDir(dir);
  if (!entries) return live;
  for (std::string_view prefix : {"jpserver-", "nbserver-"}) {
    for (const auto& entry : *entries) {  // sorted by name
      if (!MatchesPattern(entry.name, prefix)) continue;
      auto data = base::ReadFile(*disk, dir + "/" + entry.name);
      if (!data) continue;
      auto info = DecodeServerInfo(*data);
      if (!info || info->URL.empty()) continue;
      if (ValidateServer(doer, info->URL, info->Token)) live.push_back(std::move(*info));
    }
  }
  return live;
}

base::Result<std::vector<SessionInfo>> ListSessions(HttpDoer* doer, const std::string& serverURL,
                                                    const std::string& token) {
  return ListJSON<SessionInfo>(doer, serverURL, token, "sessions", DecodeSession);
}

base::Result<std::vector<KernelInfo>> ListKernels(HttpDoer* doer, const std::string& serverURL,
                                                  const std::string& token) {
  return ListJSON<KernelInfo>(doer, serverURL, token, "kernels", DecodeKernel);
}

// Compares endings because the server may report paths relative to another directory than the
// caller's. The longest match wins, and a tie is an error rather than a guess.
base::Result<SessionInfo> FindKernelForNotebook(HttpDoer* doer, const std::string& serverURL,
                                                const std::string& token, const std::string& notebookPath) {
  auto sessions = ListSessions(doer, serverURL, token);
  if (!sessions) return base::Fail(sessions.error());
  auto want = Elements(notebookPath);
  size_t best = 0;
  std::vector<const SessionInfo*> winners;
  for (const auto& s : *sessions) {
    size_t n = TrailingMatch(want, Elements(s.Path));
    // A score of 0 means even the file names differ. An equal score passes on to join the winners,
    // and a higher one clears them first: for a/b.ipynb, a session at b.ipynb scores 1 and is then
    // displaced by one at a/b.ipynb with 2.
    if (n == 0 || n < best) continue;
    if (n > best) winners.clear();
    best = n;
    winners.push_back(&s);
  }
  if (winners.empty()) {
    return base::Fail("no running kernel found for notebook {} (found {} sessions)", base::GoQuote(notebookPath),
                      sessions->size());
  }
  if (winners.size() > 1) {
    std::string names;
    for (const auto* s : winners) names += (names.empty() ? "" : ", ") + base::GoQuote(s->Path);
    return base::Fail("notebook {} matches {} sessions: {}", base::GoQuote(notebookPath), winners.size(), names);
  }
  // The winners point into the local session list, so the chosen one is returned as a copy.
  return *winners.front();
}

}  // namespace vorlan::tools::notebook
