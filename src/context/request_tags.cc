/*
 * Adds identifying headers to request options and builds the user agent string. The header
 * functions take the option list by value and return it, extended or unchanged, so calls can be
 * nested. ApplyUserToResponseParams edits a three-state field in place instead. BuildUserAgent
 * passes the kernel release from OSVersion to BuildUserAgentWithRelease, which does the
 * formatting.
 */
#include "context/request_tags.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstring>

#include "base/gostr.h"
#include "http/transport/client_library.h"

namespace vorlan::context {
namespace {

RequestOptions WithTrimmedHeader(RequestOptions opts, const char* header, std::string_view value) {
  std::string v = base::TrimSpace(value);
  if (v.empty()) return opts;
  opts.push_back(http::transport::WithHeader(header, std::move(v)));
  return opts;
}

}  // namespace

RequestOptions WithVorlanTags(RequestOptions opts, const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const std::string& tag : tags) {
    std::string t = base::TrimSpace(tag);
    // Comparing after trimming makes " a", "b" and "a " come out as "a,b"; the first occurrence
    // decides the order, and case matters.
    if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    kept.push_back(std::move(t));
  }
  if (kept.empty()) return opts;
  std::string joined;
  for (const std::string& t : kept) {
    if (!joined.empty()) joined += ',';
    joined += t;
  }
  opts.push_back(http::transport::WithHeader("Vorlan-Tags", std::move(joined)));
  return opts;
}

RequestOptions WithVorlanOriginHeader(RequestOptions opts, std::string_view origin) {
  return WithTrimmedHeader(std::move(opts), "Vorlan-Origin", origin);
}

RequestOptions WithVorlanProjectHeader(RequestOptions opts, std::string_view project_id) {
  return WithTrimmedHeader(std::move(opts), "Vorlan-Project-Id", project_id);
}

RequestOptions WithVorlanSubagentHeader(RequestOptions opts, std::string_view subagent_id) {
  return WithTrimmedHeader(std::move(opts), "Vorlan-Subagent-Id", subagent_id);
}

// Omitting wins over everything, even a value already set. Otherwise an existing value is kept,
// and a blank id leaves the field alone.
void ApplyUserToResponseParams(base::Tristate<std::string>* user, std::string_view user_id, bool omit) {
  if (user == nullptr) return;
  if (omit) {
    user->Unset();
    return;
  }
  if (user->IsSet()) return;
  std::string id = base::TrimSpace(user_id);
  if (!id.empty()) user->Set(std::move(id));
}

std::string OSVersion() {
  struct utsname name {};
  // The empty result on failure later turns into "unknown" in the user agent.
  if (::uname(&name) != 0) return {};
  // The length is bounded by the array, so the read stays inside it even without a terminator.
  return std::string(name.release, ::strnlen(name.release, sizeof name.release));
}

std::string BuildUserAgentWithRelease(std::string_view client_version, std::string_view os_release) {
  std::string version = base::TrimSpace(client_version);
  if (version.empty()) version = "unknown";
  std::string release = base::TrimSpace(os_release);
  if (release.empty()) release = "unknown";
  return "Vorlan CLI/" + version + " (linux; " + release + ") " + http::transport::ClientLibraryToken();
}

std::string BuildUserAgent(std::string_view client_version) {
  return BuildUserAgentWithRelease(client_version, OSVersion());
}

}  // namespace vorlan::context
