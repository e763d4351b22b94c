/*
 * Turns a tool call into an HTTP request and the reply into a small JSON result. Exec decodes the
 * arguments into a plain struct and posts them through the context's account client; a search in
 * training mode instead goes to parallelSearch, which builds its own request and passes the parsed
 * answer to FormatParallelResults. Both search paths return the same keys, so the result does not
 * show which service answered. Nothing is kept between calls, and a failing step ends the call
 * with an error value.
 */
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/gostr.h"
#include "http/client.h"
#include "http/transport/transport.h"
#include "tools/args.h"
#include "tools/definition.h"
#include "tools/web/web.h"

namespace vorlan::tools::web {

namespace {

// The first text of each Arg is the JSON key. A call without the optional "format" decodes with
// the field left empty, which Exec then fills in.
struct readURLContentsArgs {
  std::string url;
  std::string format;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("url", &readURLContentsArgs::url), Arg("format,optional", &readURLContentsArgs::format));
};

struct searchWebArgs {
  std::string query;
  static constexpr auto kArgFields = std::make_tuple(Arg("query", &searchWebArgs::query));
};

// An unset variable and one holding only blanks both give "", so callers need just one emptiness
// test. The null check must come first: a string can't be built from a null pointer.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::TrimSpace(v) : std::string();
}

// Lets odd service data through as "": get<std::string>() on a number or null would throw.
std::string textOf(const base::Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

std::shared_ptr<WebTool> New(context::AppContextPtr app) { return std::make_shared<WebTool>(std::move(app)); }

// The variable can switch training on but not off, since the context's flag is asked first. " TRUE
// " becomes "true" and counts; "enabled" and "2" do not.
bool TrainingModeOn(const context::AppContextPtr& app) {
  if (context::TrainingMode(app)) return true;
  const std::string v = base::ToLowerASCII(envTrimmed("VOR2_TRAINING_MODE"));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::vector<ToolDefinition> WebTool::Definitions() {
  return {
      DefineTool("read_url_contents",
                 "Fetch and read the contents of a URL. Returns the page content in the requested format, "
                 "Markdown by default.",
                 ObjectSchema({{"url", {{"type", "string"}, {"description", "URL to fetch and read"}}},
                               {"format",
                                {{"type", "string"},
                                 {"enum", {"html", "markdown"}},
                                 {"description", "Return format for the content. Defaults to markdown if not specified"}}}},
                              {"url"}),
                 false),
      DefineTool("search_web",
                 "Search the web. Returns a formatted list of results with titles, URLs and excerpts.",
                 ObjectSchema({{"query", {{"type", "string"}, {"description", "Search query"}}}}, {"query"}), true),
  };
}

// Exec and Definitions spell the names out themselves, so a new tool has to be added in all three
// places.
bool WebTool::Has(const std::string& name) { return name == "read_url_contents" || name == "search_web"; }

std::optional<ToolEffects> WebTool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

base::Result<Json> WebTool::Exec(const std::string& name, Json args) {
  if (name != "read_url_contents" && name != "search_web") return base::Fail("unknown tool: {}", name);
  // A null client is not refused here, because a training-mode search runs without one. The paths
  // that need it check it after the arguments, so a missing "url" is reported first.
  std::shared_ptr<http::Client> client = app_ ? app_->HTTPClient() : nullptr;
  const base::Context ctx = CallContext();
  if (name == "read_url_contents") {
    readURLContentsArgs a;
    if (auto ok = UnmarshalArgs(args, &a); !ok) return base::Fail(ok.error());
    // Set after decoding, so a missing format and "" act alike. Other values are passed on
    // unchecked: "pdf" reaches the service although the schema lists only two formats.
    if (a.format.empty()) a.format = "markdown";
    if (!client) return base::Fail("http client is not configured");
    base::OrderedJson body = {{"url", a.url}, {"format", a.format}};
    http::Response reply;
    if (auto ok = client->DoWithContext(ctx, "POST", "/tools/read-url", body, &reply); !ok) {
      return base::Fail(ok.error());
    }
    return Json{{"url", a.url}, {"format", a.format}, {"content", reply.result}};
  }
  searchWebArgs a;
  if (auto ok = UnmarshalArgs(args, &a); !ok) return base::Fail(ok.error());
  std::string results;
  if (TrainingModeOn(app_)) {
    auto found = parallelSearch(a.query);
    if (!found) return base::Fail(found.error());
    results = std::move(*found);
  } else {
    if (!client) return base::Fail("http client is not configured");
    base::OrderedJson body = {{"query", a.query}};
    http::Response reply;
    if (auto ok = client->DoWithContext(ctx, "POST", "/tools/search-web", body, &reply); !ok) {
      return base::Fail(ok.error());
    }
    results = std::move(reply.result);
  }
  return Json{{"query", a.query}, {"results", std::move(results)}};
}

// The key is checked before the request is built, so a blank key fails without any traffic.
base::Result<std::string> WebTool::parallelSearch(const std::string& query) const {
  const std::string key = envTrimmed("PARALLEL_API_KEY");
  if (key.empty()) return base::Fail("PARALLEL_API_KEY is not set");
  std::string endpoint = envTrimmed("PARALLEL_URL");
  if (endpoint.empty()) endpoint = kDefaultParallelSearchURL;

  http::transport::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("x-api-key", key);
  // The query goes out unchanged in both fields. array() makes the one-element list explicit,
  // since braces around a single value can be read as a copy of that value.
  req.body = base::OrderedJson{{"objective", query}, {"search_queries", base::OrderedJson::array({query})}}.dump();
  req.ctx = CallContext();
  std::shared_ptr<http::HTTPClient> client = http::NewTracingHTTPClient();
  auto resp = client->Do(req);
  if (!resp) return base::Fail(base::Error::Wrapped("Parallel search request failed: " + resp.error().Message(), resp.error()));
  // The body is read and closed before any result is judged, so the error returns below need no
  // clean-up of their own.
  auto text = resp->body->ReadAll();
  resp->body->Close();
  if (!text) {
    return base::Fail(base::Error::Wrapped("read Parallel search response: " + text.error().Message(), text.error()));
  }
  // Tested after the read because the message quotes the body: a 429 with "\n  rate limited \n"
  // gives "Parallel request failed: 429 rate limited".
  if (resp->status_code < 200 || resp->status_code > 299) {
    return base::Fail("Parallel request failed: {} {}", resp->status_code, base::TrimSpace(*text));
  }
  // The false turns exceptions off; bad input yields a discarded value, tested next.
  base::Json answer = base::Json::parse(*text, nullptr, false);
  if (answer.is_discarded()) return base::Fail("parse Parallel search response: invalid JSON");
  // null decodes to no results; any other shape is not the service's answer.
  if (!answer.is_null() &&
      (!answer.is_object() || (answer.contains("results") && !answer["results"].is_null() && !answer["results"].is_array()))) {
    return base::Fail("parse Parallel search response: results is not a list");
  }
  return FormatParallelResults(answer);
}

std::string FormatParallelResults(const base::Json& answer) {
  // The contains test has to precede the lookup: on a const object, operator[] with an absent key
  // is undefined.
  const base::Json* results = answer.is_object() && answer.contains("results") ? &answer["results"] : nullptr;
  if (!results || !results->is_array() || results->empty()) return "No results found from Parallel Search.";
  std::string out;
  int n = 0;
  for (const base::Json& r : *results) {
    // Counts every element, so numbers follow the service's positions. One that is not an object
    // still gets a line, "2. [No title]()" for the second.
    ++n;
    std::string title, url, excerpt;
    if (r.is_object()) {
      title = base::TrimSpace(textOf(r.value("title", base::Json())));
      url = base::TrimSpace(textOf(r.value("url", base::Json())));
      if (auto it = r.find("excerpts"); it != r.end() && it->is_array()) {
        std::string joined;
        for (size_t i = 0; i < it->size(); ++i) {
          if (i > 0) joined += ' ';
          // Only the ends of the joined text are trimmed: " one" and "two " join to " one two "
          // and end as "one two".
          joined += textOf((*it)[i]);
        }
        excerpt = base::TrimSpace(joined);
      }
    }
    if (title.empty()) title = "No title";
    if (!out.empty()) out += "\n\n";
    out += fmt::format("{}. [{}]({})", n, title, url);
    if (!excerpt.empty()) out += "\n    " + excerpt;
  }
  return out;
}

}  // namespace vorlan::tools::web
