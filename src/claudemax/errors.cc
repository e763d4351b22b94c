// The package's Error values and the mapping of the client library's
// failures onto them.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/gostr.h"
#include "claudeagentsdk/errors.h"
#include "claudemax/internal.h"

namespace vorlan::claudemax {

namespace {

constexpr const char* kCLINotFoundText =
    "Claude Code CLI was not found. Install Claude Code or set the CLI path explicitly. ({})";
constexpr const char* kUnauthenticatedText = "Claude Code CLI is not authenticated. Run `claude login` and retry.";

// The comparison is case-sensitive; callers pass text already in lower case and needles written
// that way.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Only the text is folded, so the needle must already be in lower case.
bool containsFolded(std::string_view text, std::string_view needle) {
  return base::ToLowerASCII(text).find(needle) != std::string::npos;
}

// Kinds form a small hierarchy: asking for the base kind accepts every failure, and asking for a
// connection error also accepts a not-found one. Callers that treat the two differently must ask
// for not-found first.
bool kindMatches(claudeagentsdk::ErrorKind have, claudeagentsdk::ErrorKind want) {
  using claudeagentsdk::ErrorKind;
  return have == want || want == ErrorKind::kClaudeSDKError ||
         (want == ErrorKind::kCLIConnectionError && have == ErrorKind::kCLINotFoundError);
}

// The error along err's chain whose own failure is of this kind (Detail
// looks down the chain, so a node owns the failure its cause does not show).
const base::Error* findKind(const base::Error& err, claudeagentsdk::ErrorKind kind) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const claudeagentsdk::SDKFailure* f = claudeagentsdk::AsSDKFailure(*e);
    if (f == nullptr) return nullptr;
    const base::Error* next = e->Cause();
    // Compares addresses, not contents. For a plain wrapper around a failure, the wrapper and its
    // cause show the same object, so the walk moves on; at the cause nothing further down shows
    // it, and that node is returned.
    const bool own = next == nullptr || claudeagentsdk::AsSDKFailure(*next) != f;
    if (own && kindMatches(f->Kind, kind)) return e;
  }
  return nullptr;
}

}  // namespace

// The cause is kept twice, in the detail and in the error's own chain, so both AsError and a walk
// along the causes can reach it. The text is copied first because e is moved away in the same
// call.
base::Error MakeError(Error e) {
  std::vector<base::Error> causes;
  if (e.Cause) causes.push_back(*e.Cause);
  std::string text = e.Message;
  return base::Error::WithDetail(std::move(text), std::move(e), std::move(causes));
}

const Error* AsError(const base::Error& err) { return err.Detail<Error>(); }

// The detail fills the brackets at the end of the user's text; a blank one gives "(Claude Code not
// found)".
base::Error newCLINotFoundError(std::string_view detail, std::string path, std::optional<base::Error> cause) {
  std::string d = base::TrimSpace(detail);
  if (d.empty()) d = "Claude Code not found";
  Error e;
  e.Code = std::string(kErrorCLINotFound);
  e.Message = fmt::format(fmt::runtime(kCLINotFoundText), d);
  e.CLIPath = std::move(path);
  e.Cause = std::move(cause);
  return MakeError(std::move(e));
}

base::Error newUnauthenticatedError(const claudeagentsdk::AssistantMessage* message, std::optional<base::Error> cause) {
  Error e;
  e.Code = std::string(kErrorUnauthenticated);
  e.Message = kUnauthenticatedText;
  if (message != nullptr) {
    e.Model = message->Model;
    // A cause passed in wins. Otherwise one is made from the message's own error text, so a value
    // of "x" becomes "assistant returned x".
    if (!cause && message->Error && !message->Error->empty()) {
      cause = base::Error(fmt::format("assistant returned {}", *message->Error));
    }
  }
  e.Cause = std::move(cause);
  return MakeError(std::move(e));
}

// The model is quoted as given, with no trimming, and the supported ids are listed both in the
// text and as a field. They are moved into the field only after the joined text has been built
// from them.
base::Error newUnsupportedModelError(std::string_view model, std::optional<base::Error> cause) {
  std::vector<std::string> ids = SupportedModels();
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  Error e;
  e.Code = std::string(kErrorUnsupportedModel);
  e.Message = fmt::format("Unsupported Claude Max model {}. Supported overrides: {}.", base::GoQuote(model), joined);
  e.Model = std::string(model);
  e.SupportedModels = std::move(ids);
  e.Cause = std::move(cause);
  return MakeError(std::move(e));
}

// For names found in the agent's output, which may be missing: a blank one is shown, and stored in
// Model, as "unknown".
base::Error newUnsupportedModelRuntimeError(std::string_view model, std::optional<base::Error> cause) {
  std::string m = base::TrimSpace(model);
  return newUnsupportedModelError(m.empty() ? "unknown" : m, std::move(cause));
}

// The kind alone does not decide, since a connection can fail for other reasons; the system's
// wording for a missing program must be in the message too.
bool isMissingBinaryConnectionError(const base::Error& err) {
  const base::Error* conn = findKind(err, claudeagentsdk::ErrorKind::kCLIConnectionError);
  if (conn == nullptr) return false;
  const claudeagentsdk::SDKFailure* f = claudeagentsdk::AsSDKFailure(*conn);
  const std::string msg = base::ToLowerASCII(f != nullptr ? f->Message : conn->Message());
  return containsAny(msg, {"no such file or directory", "executable file not found", "cannot find the file specified"});
}

// Looks in both the standard-error text and the message. The newline between them keeps a phrase
// from matching across the join.
bool isUnauthenticatedProcessError(const base::Error& err) {
  const base::Error* proc = findKind(err, claudeagentsdk::ErrorKind::kProcessError);
  if (proc == nullptr) return false;
  const claudeagentsdk::SDKFailure* f = claudeagentsdk::AsSDKFailure(*proc);
  const std::string text =
      base::ToLowerASCII((f != nullptr ? f->Stderr : "") + "\n" + (f != nullptr ? f->Message : proc->Message()));
  return containsAny(text, {"claude login", "not authenticated", "authentication failed", "login required"});
}

// The word "model" and one of the three other words may stand anywhere in the text, in any case.
// The name is taken from the original text so that it keeps its spelling; found may be true with
// no name.
UnsupportedModel detectUnsupportedModel(std::string_view text) {
  const std::string lower = base::ToLowerASCII(text);
  UnsupportedModel out;
  if (lower.find("model") == std::string::npos || !containsAny(lower, {"unsupported", "invalid", "unknown"})) {
    return out;
  }
  out.found = true;
  out.model = extractQuotedModel(text);
  return out;
}

// Tries the first double-quoted piece, then the first single-quoted one, and takes it if it
// mentions "claude". Failing that, it searches the bare words, where the stricter "claude-" is
// required because the plain product name is common in ordinary messages.
std::optional<std::string> extractQuotedModel(std::string_view text) {
  for (char quote : {'"', '\''}) {
    const size_t open = text.find(quote);
    if (open == std::string_view::npos) continue;
    const size_t close = text.find(quote, open + 1);
    if (close == std::string_view::npos) continue;
    std::string inner = base::TrimSpace(text.substr(open + 1, close - open - 1));
    if (!inner.empty() && containsFolded(inner, "claude")) return inner;
  }
  std::vector<std::string_view> fields;
  size_t i = 0;
  auto isSep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == ',' || c == ':'; };
  while (i < text.size()) {
    while (i < text.size() && isSep(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isSep(text[j])) ++j;
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  // Longest first, and words of equal length stay in text order. In "unknown model: claude-foo-1."
  // the last word is tried first and loses its full stop, giving "claude-foo-1".
  std::stable_sort(fields.begin(), fields.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  constexpr std::string_view kCut = ".()[]{}";
  for (std::string_view f : fields) {
    while (!f.empty() && kCut.find(f.front()) != std::string_view::npos) f.remove_prefix(1);
    while (!f.empty() && kCut.find(f.back()) != std::string_view::npos) f.remove_suffix(1);
    if (containsFolded(f, "claude-")) return std::string(f);
  }
  return std::nullopt;
}

// The order of the checks matters. Not-found comes first because the connection check would accept
// it as well and drop its CLIPath. The original error stays on as the cause of whatever is
// returned.
base::Error mapSDKError(const base::Error& err) {
  using claudeagentsdk::ErrorKind;
  if (const base::Error* nf = findKind(err, ErrorKind::kCLINotFoundError)) {
    const claudeagentsdk::SDKFailure* f = claudeagentsdk::AsSDKFailure(*nf);
    return newCLINotFoundError(nf->Message(), f != nullptr ? f->CLIPath : "", err);
  }
  if (isMissingBinaryConnectionError(err)) {
    // Cannot be null here: the check above succeeds only when this same search finds something.
    const base::Error* conn = findKind(err, ErrorKind::kCLIConnectionError);
    const claudeagentsdk::SDKFailure* f = claudeagentsdk::AsSDKFailure(*conn);
    return newCLINotFoundError(f != nullptr ? f->Message : conn->Message(), "", err);
  }
  if (const base::Error* proc = findKind(err, ErrorKind::kProcessError)) {
    // An unsupported model is looked for before a missing login, so a message that fits both is
    // reported as the model's fault.
    if (UnsupportedModel m = detectUnsupportedModel(proc->Message()); m.found) {
      return newUnsupportedModelRuntimeError(m.model.value_or(""), err);
    }
    if (isUnauthenticatedProcessError(err)) {
      Error e;
      e.Code = std::string(kErrorUnauthenticated);
      e.Message = kUnauthenticatedText;
      e.Cause = err;
      return MakeError(std::move(e));
    }
  }
  // A failure that fits none of the cases goes back unchanged, with no code added.
  return err;
}

}  // namespace vorlan::claudemax
