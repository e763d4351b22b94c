
/*
 * Turns a task description into a new, empty, uniquely named plan file. CreatePlanFile makes the
 * plan folder, asks the model for a name through GenerateFilename, then appends a random suffix
 * until an exclusive create succeeds, and lists the path. The model's reply passes through
 * ExtractJSON, the JSON parser, filenameMember and SanitizeFilename, so only a plain slug reaches
 * the path. PlanDirectory picks the folder for both creation and the path check, which keeps the
 * two in agreement. The setters, the path list and the random source share mu_.
 */
#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/record_codec.h"
#include "context/request_tags.h"
#include "prompts/commit_naming.h"
#include "tools/planning/planning.h"
#include "tools/planning/plan_route.h"

namespace vorlan::tools::planning {
namespace {

// Counted in hex digits, so one slug has 16^5 = 1,048,576 possible suffixes.
constexpr size_t kSuffixLength = 5;
constexpr size_t kMaxSlugLength = 50;

// The runtime context as the plan folder's session.
class PlanFolderSession final : public agentfs::SessionInfo {
 public:
  explicit PlanFolderSession(const context::AppContext& ctx) : ctx_(ctx) {}
  std::string SessionID() const override { return ctx_.SessionID(); }
  base::TimePoint StartTime() const override { return ctx_.StartTime(); }

 private:
  // Held by reference: the context must outlive the session, which PlanDirectory builds on its
  // stack for a single call.
  const context::AppContext& ctx_;
};

// The text of the one member named filename, matched without regard to
// case as a JSON decoder into a record does; the last match wins.
base::Result<std::string> filenameMember(const base::Json& obj) {
  std::string out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::ToLowerASCII(it.key()) != "filename") continue;
    // A null member counts as absent and leaves a value found under another spelling in place.
    // With no match at all the result is "", which GenerateFilename rejects.
    if (it->is_null()) continue;
    if (!it->is_string()) {
      return base::Fail(base::UnmarshalFieldError(base::GoJSONKind(*it), "", "filename", "string"));
    }
    out = it->get<std::string>();
  }
  return out;
}

}  // namespace

// ---- the parts of a name ----

std::string ExtractJSON(std::string_view text) {
  // Tries a json fence, then any fence, then bare braces. An opened but never closed fence falls
  // through to the next form, so a reply cut off before its closing fence can still yield its
  // object.
  constexpr std::string_view kFence = "```";
  // A json fence closed by another fence.
  if (size_t open = text.find("```json"); open != std::string_view::npos) {
    const size_t start = open + kFence.size() + 4;
    if (size_t close = text.find(kFence, start); close != std::string_view::npos) {
      return base::TrimSpace(text.substr(start, close - start));
    }
  }
  // Any fence: its content starts after the line break that follows it.
  if (size_t open = text.find(kFence); open != std::string_view::npos) {
    size_t start = open + kFence.size();
    // Skips a language tag on the fence line. Without a line break the content starts right at the
    // fence, so ```{"a":1}``` gives {"a":1}.
    if (size_t nl = text.find('\n', start); nl != std::string_view::npos) start = nl + 1;
    if (size_t close = text.find(kFence, start); close != std::string_view::npos) {
      return base::TrimSpace(text.substr(start, close - start));
    }
  }
  // Spans the first "{" to the last "}", which keeps nested objects whole and drops prose on
  // either side.
  const size_t first = text.find('{');
  const size_t last = text.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && first < last) {
    return std::string(text.substr(first, last - first + 1));
  }
  return {};
}

std::string SanitizeFilename(std::string_view name) {
  // Example: " Add OAuth_2 -- Login! " is lowered and trimmed, filtered to "add-oauth2----login",
  // then collapsed to "add-oauth2-login". Slashes and dots are dropped, so a name can't lead out
  // of the plan folder.
  std::string lowered = base::ToLowerASCII(base::TrimSpace(name));
  std::string kept;
  kept.reserve(lowered.size());
  for (char c : lowered) {
    if (c == ' ') c = '-';
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) kept.push_back(c);
  }
  // Runs after the filter because dropping characters can bring dashes together: "a-&-b" becomes
  // "a--b" and then "a-b".
  std::string collapsed;
  collapsed.reserve(kept.size());
  for (char c : kept) {
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed.push_back(c);
  }
  size_t b = collapsed.find_first_not_of('-');
  // Nothing usable was left, as with a name written wholly in non-Latin letters.
  if (b == std::string::npos) return "plan";
  size_t e = collapsed.find_last_not_of('-');
  std::string slug = collapsed.substr(b, e - b + 1);
  // The slug is pure ASCII by now, so cutting at a byte can't split a character.
  if (slug.size() > kMaxSlugLength) slug.resize(kMaxSlugLength);
  return slug;
}

base::Result<std::string> GenerateRandomSuffix(size_t n, const RandomSource& source) {
  // Rounds up for odd n: 5 digits need 3 bytes, which encode to 6 digits, and the resize drops the
  // last.
  std::vector<unsigned char> bytes((n + 1) / 2);
  auto filled = source ? source(bytes.data(), bytes.size()) : base::RandomFill(bytes.data(), bytes.size());
  if (!filled) return base::Fail(filled.error());
  std::string out = base::HexEncode(bytes.data(), bytes.size());
  out.resize(n);
  return out;
}

// ---- the plan folder and the path check ----

std::string PlanDirectory(const base::FileSystem* fs, std::string_view root, const context::AppContext* appContext) {
  if (appContext == nullptr) return base::PathClean(agentfs::PlanDirectoryWithContext(fs, root, nullptr));
  PlanFolderSession session(*appContext);
  return base::PathClean(agentfs::PlanDirectoryWithContext(fs, root, &session));
}

base::Result<void> ValidatePlanPathWithContext(const base::FileSystem* fs, std::string_view root,
                                               std::string_view path, const context::AppContext* appContext) {
  // Cleaned before comparing, so ".." steps are resolved first: "/plans/../x" is checked as "/x".
  const std::string cleaned = base::PathClean(path);
  if (!(cleaned.starts_with("/") || cleaned.starts_with("\\"))) {
    return base::Fail(base::Error(fmt::format("plan file path must be absolute: {}", path)));
  }
  const std::string folder = PlanDirectory(fs, root, appContext);
  if (cleaned == folder) return base::Ok();
  // The trailing slash stops a sibling from matching: with folder "/a/plans", "/a/plans-old/x.md"
  // must fail. A folder of "/" already ends with one.
  const std::string prefix = folder.ends_with("/") ? folder : folder + "/";
  if (!cleaned.starts_with(prefix)) {
    return base::Fail(base::Error(fmt::format("plan file must be in {}: {}", prefix, path)));
  }
  return base::Ok();
}

// ---- the manager ----

PlanFileManager::PlanFileManager(ClientProvider clientProvider, std::string model, context::AppContextPtr appContext,
                                 base::FileSystemPtr fs, std::string root)
    : clientProvider_(std::move(clientProvider)),
      model_(std::move(model)),
      appContext_(std::move(appContext)),
      fs_(fs ? std::move(fs) : agentfs::NewOSWithRoot(root)),
      root_(std::move(root)) {}

void PlanFileManager::SetRequestOptionsProvider(RequestOptionsProvider provider) {
  std::lock_guard lock(mu_);
  requestOptionsProvider_ = std::move(provider);
}
void PlanFileManager::SetInstructionsProvider(InstructionsProvider provider) {
  std::lock_guard lock(mu_);
  instructionsProvider_ = std::move(provider);
}
void PlanFileManager::SetUsePriorityServiceTierProvider(PriorityTierProvider provider) {
  std::lock_guard lock(mu_);
  usePriorityServiceTier_ = std::move(provider);
}
void PlanFileManager::SetRandomSource(RandomSource source) {
  std::lock_guard lock(mu_);
  random_ = std::move(source);
}

std::vector<std::string> PlanFileManager::GetExistingPlanFiles() const {
  std::lock_guard lock(mu_);
  return planFiles_;
}

// Appends as given: neither duplicates nor the file's existence are checked.
void PlanFileManager::AddExistingPlanFile(std::string path) {
  std::lock_guard lock(mu_);
  planFiles_.push_back(std::move(path));
}

std::shared_ptr<const responses::Client> PlanFileManager::Client() const {
  return clientProvider_ ? clientProvider_() : nullptr;
}
http::transport::RequestOptions PlanFileManager::RequestOptions() const {
  // The provider is copied under the lock and called after its release, so a slow one doesn't hold
  // up other threads and one that calls back into the manager doesn't meet a held mu_.
  RequestOptionsProvider p;
  {
    std::lock_guard lock(mu_);
    p = requestOptionsProvider_;
  }
  return p ? p() : http::transport::RequestOptions{};
}
std::string PlanFileManager::Instructions() const {
  InstructionsProvider p;
  {
    std::lock_guard lock(mu_);
    p = instructionsProvider_;
  }
  return p ? p() : std::string();
}
bool PlanFileManager::UsePriorityServiceTier() const {
  PriorityTierProvider p;
  {
    std::lock_guard lock(mu_);
    p = usePriorityServiceTier_;
  }
  // With no provider set, the priority tier is on.
  return !p || p();
}

base::Result<std::string> PlanFileManager::GenerateFilename(const base::Context& ctx, const std::string& task) const {
  std::shared_ptr<const responses::Client> client = Client();
  if (!client) return base::Fail("client not initialized");
  auto prompt = prompts::planNaming::Render({task});
  if (!prompt) return base::Fail(base::Error("failed to render prompt", prompt.error()));

  responses::CreateRequest request;
  request.model = model_;
  request.input.push_back(base::Json{{"type", "message"}, {"role", "user"}, {"content", *prompt}}.dump());
  request.store = base::Tristate<bool>::Of(false);
  InstructionsProvider instructions;
  PriorityTierProvider priority;
  RequestOptionsProvider options;
  {
    // All three are copied under one lock, so a setter running meanwhile can't change them halfway
    // through the request.
    std::lock_guard lock(mu_);
    instructions = instructionsProvider_;
    priority = usePriorityServiceTier_;
    options = requestOptionsProvider_;
  }
  if (instructions) request.instructions = base::TrimSpace(instructions());
  if (!priority || priority()) request.service_tier = base::Tristate<std::string>::Of("priority");
  context::ApplyUserToResponseParams(&request, appContext_ ? appContext_->UserID() : std::string(), false);

  auto response = client->New(ctx, request, options ? options() : http::transport::RequestOptions{});
  if (!response) return base::Fail(base::Error("LLM call failed", response.error()));

  const std::string json = ExtractJSON(response->OutputTextOfEveryItem());
  if (json.empty()) return base::Fail("no JSON found in response");
  auto parsed = base::ParseJSON(json);
  if (!parsed) return base::Fail(base::Error("failed to parse JSON", parsed.error()));
  if (!parsed->is_object()) {
    return base::Fail(base::Error("failed to parse JSON",
                                  base::UnmarshalError("non-object", "Go value")));
  }
  auto filename = filenameMember(*parsed);
  if (!filename) return base::Fail(base::Error("failed to parse JSON", filename.error()));
  // Checked before sanitizing, which would turn "" into "plan". A name like "!!!" passes here and
  // does become "plan".
  if (filename->empty()) return base::Fail("empty filename in response");
  return SanitizeFilename(*filename);
}

base::Result<std::string> PlanFileManager::CreatePlanFile(const base::Context& ctx, const std::string& task) {
  const std::string folder = PlanDirectory(fs_.get(), root_, appContext_.get());
  // Done before the model is asked, so an unusable folder fails without spending a request.
  if (auto made = agentfs::MkdirAllAuto(*fs_, root_, folder, 0755, agentfs::Outside::kAllow); !made) {
    return base::Fail(base::Error("failed to create plan directory", made.error()));
  }
  auto named = GenerateFilename(ctx, task);
  // Naming is best effort: any failure, from a missing client to malformed JSON, falls back to
  // "plan" and its error is dropped.
  const std::string slug = named ? *named : std::string("plan");
  RandomSource random;
  {
    std::lock_guard lock(mu_);
    random = random_;
  }
  // A name already taken is never opened for writing: a new suffix is drawn.
  std::optional<base::Error> lastClash;
  for (int attempt = 0; attempt < kPlanFileCreateAttempts; ++attempt) {
    auto suffix = GenerateRandomSuffix(kSuffixLength, random);
    if (!suffix) return base::Fail(base::Error("failed to generate suffix", suffix.error()));
    // For example "add-login-3fa9c.md".
    const std::string path = base::PathJoin({folder, fmt::format("{}-{}.md", slug, *suffix)});
    auto created = CreateExclusive(*fs_, root_, path, 0644);
    if (created) {
      std::lock_guard lock(mu_);
      // Listed only once the file exists, so failed attempts leave no entry.
      planFiles_.push_back(path);
      return path;
    }
    // Only a name clash is worth another suffix; other errors end the loop at once.
    if (!base::Is(created.error(), base::kExist)) {
      return base::Fail(base::Error("failed to create plan file", created.error()));
    }
    lastClash = created.error();
  }
  // Reached only after every attempt clashed, so lastClash is set as long as
  // kPlanFileCreateAttempts is at least 1.
  return base::Fail(base::Error("failed to create plan file", *lastClash));
}

// A null fs is allowed: the constructor then builds one with agentfs::NewOSWithRoot(root).
std::shared_ptr<PlanFileManager> NewPlanFileManager(ClientProvider clientProvider, std::string model,
                                                    context::AppContextPtr appContext, base::FileSystemPtr fs,
                                                    std::string root) {
  return std::make_shared<PlanFileManager>(std::move(clientProvider), std::move(model), std::move(appContext),
                                           std::move(fs), std::move(root));
}

}  // namespace vorlan::tools::planning
