// create_image: the definition, the request, reading the answer and saving
// the image.
#include "tools/image/image.h"

#include <set>

#include "agentfs/agentfs.h"
#include "base/base64.h"
#include "base/gostr.h"
#include "context/request_tags.h"
#include "http/transport/request_option.h"
#include "tools/args.h"
#include "tools/go_strconv.h"

namespace vorlan::tools::image {
namespace {

constexpr const char* kToolName = "create_image";

// An argument the call leaves out keeps its empty string, and the later code reads an empty ratio
// or path as not given.
struct CreateImageArgs {
  std::string Prompt;
  std::string AspectRatio;
  std::string SaveTo;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("prompt", &CreateImageArgs::Prompt),
                      Arg("aspect_ratio,optional", &CreateImageArgs::AspectRatio),
                      Arg("save_to,optional", &CreateImageArgs::SaveTo));
};

// Taking begin() and end() from two calls works only because SupportedAspectRatios returns a
// reference to one static vector; returned by value, the iterators would belong to different
// vectors. The local static is built once, under the language's own guard, so overlapping Exec
// calls can share it.
const std::set<std::string>& AspectRatioSet() {
  static const std::set<std::string> set(SupportedAspectRatios().begin(),
                                         SupportedAspectRatios().end());
  return set;
}

// Gives "1:1, 16:9, ..." for both the tool description and the error on a bad ratio, so the two
// texts cannot drift apart.
std::string JoinedRatios() {
  std::string out;
  for (const auto& r : SupportedAspectRatios()) {
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

// The lexical parent of a slash-separated path ("." for a bare name).
std::string ParentDir(const std::string& path) {
  // With the cleaned path "art/cat.png" the slash is at 3 and the result is "art"; "cat.png" has
  // none and gives ".". A slash at 0 needs its own case, since substr(0, 0) would give an empty
  // string.
  std::string clean = agentfs::Clean(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// A missing key and a value that is not a string, null included, both come back as "", so callers
// need only one test for emptiness.
std::string StringMember(const base::OrderedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// The order is visible outside: it sets the schema's enum, the description and the error text, and
// the tests compare it literally.
const std::vector<std::string>& SupportedAspectRatios() {
  static const std::vector<std::string> ratios = {"1:1", "16:9", "9:16", "4:3",  "3:4",
                                                  "3:2", "2:3",  "21:9", "5:4", "4:5"};
  return ratios;
}

// Members are initialised in the order the class declares them, root_ before fs_, so the fallback
// file system is bound to the root just stored. It must read root_ and not the parameter, which
// has been moved from by then.
Tool::Tool(ClientProvider clientProvider, std::string root, base::FileSystemPtr fs,
           context::AppContextPtr appContext)
    : clientProvider_(std::move(clientProvider)),
      appContext_(std::move(appContext)),
      root_(std::move(root)),
      fs_(fs ? std::move(fs) : agentfs::NewOSWithRoot(root_)) {}

// Leaves fs_ as it was. To follow a new root with the default disk, call this first and
// SetFilesystem(nullptr) after it; in the other order the disk is bound to the old root.
void Tool::SetRoot(std::string root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}

void Tool::SetFilesystem(base::FileSystemPtr fs) {
  std::lock_guard lock(mu_);
  fs_ = fs ? std::move(fs) : agentfs::NewOSWithRoot(root_);
}

// Returns a copy taken under the lock, because a reference would let the caller read the string
// while SetRoot replaces it.
std::string Tool::root() const {
  std::lock_guard lock(mu_);
  return root_;
}

base::FileSystemPtr Tool::fs() const {
  std::lock_guard lock(mu_);
  return fs_;
}

std::shared_ptr<Tool> New(ClientProvider clientProvider, std::string root, base::FileSystemPtr fs,
                          context::AppContextPtr appContext) {
  return std::make_shared<Tool>(std::move(clientProvider), std::move(root), std::move(fs),
                                std::move(appContext));
}

std::vector<ToolDefinition> Tool::Definitions() {
  ToolDefinition d;
  d.name = kToolName;
  d.description =
      "Generate an image from a text prompt using Gemini image generation. Use this when the user "
      "explicitly wants a newly generated image rather than an edit of an existing image. The "
      "prompt describes the image to create. aspect_ratio is optional; supported values are " +
      JoinedRatios() +
      ". With save_to, the tool writes a .png file in the workspace and returns the saved path; "
      "without it, the tool returns base64-encoded PNG data.";
  d.parameters = Json{
      {"type", "object"},
      {"properties",
       {{"prompt", {{"type", "string"}, {"description", "A text description of the image to generate."}}},
        {"aspect_ratio",
         {{"type", "string"},
          {"enum", SupportedAspectRatios()},
          {"description", "Optional aspect ratio for the generated image."}}},
        {"save_to",
         {{"type", "string"},
          {"description",
           "Optional workspace-relative path where the generated PNG should be written. If omitted, "
           "the tool returns base64_image instead."}}}}},
      {"required", Json::array({"prompt"})},
      {"additionalProperties", false}};
  // Only the prompt is required, while a strict schema in the OpenAI style has to list each
  // property as required.
  d.strict = false;
  return {d};
}

bool Tool::Has(const std::string& name) { return name == kToolName; }

std::optional<ToolEffects> Tool::DeclaredEffects(const std::string& name) {
  // With save_to the image is written into the workspace.
  if (!Has(name)) return std::nullopt;
  // The answer depends on the name alone, which does not tell whether save_to was given, so calls
  // that only return base64 are declared as writing files too.
  return ToolEffects::Files();
}

base::Result<Json> Tool::Exec(const std::string& name, Json args) {
  if (name == kToolName) return execCreateImage(args);
  return base::Fail(base::Error("unknown tool: " + name));
}

// Checks the arguments first, then asks for a client and sends one request; responseResult turns
// the answer into the tool result. All three strings are trimmed up front, so " 21:9 " matches
// "21:9" and a save_to of blanks means no saving.
base::Result<Json> Tool::execCreateImage(const Json& args) {
  CreateImageArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  std::string prompt = base::TrimSpace(a.Prompt);
  std::string ratio = base::TrimSpace(a.AspectRatio);
  std::string saveTo = base::TrimSpace(a.SaveTo);

  if (prompt.empty()) return base::Fail(base::Error("prompt cannot be empty"));
  if (!ratio.empty() && AspectRatioSet().count(ratio) == 0) {
    return base::Fail(base::Error(
        fmt::format("invalid aspect_ratio {}: must be one of {}", base::GoQuote(ratio), JoinedRatios())));
  }
  // The provider is asked on each call, and the shared pointer keeps that client alive until the
  // request is done. An unset provider and one that gives null end in the same error.
  std::shared_ptr<const responses::Client> client = clientProvider_ ? clientProvider_() : nullptr;
  if (!client) return base::Fail(base::Error("openai client not available"));

  responses::CreateRequest request;
  request.model = kImageModel;
  request.input_text = prompt;
  // Sets store to false explicitly, so the request carries the member instead of leaving it to the
  // service's default.
  request.store = base::Tristate<bool>::Of(false);
  // A blank user ID counts as no user, and the request then has no user member.
  if (appContext_ && !base::TrimSpace(appContext_->UserID()).empty()) {
    context::ApplyUserToResponseParams(&request, appContext_->UserID(), false);
  }
  http::transport::RequestOptions options;
  if (!ratio.empty()) {
    // image_config is added to the request body as raw JSON, and only for a given ratio; without
    // one the member is absent, not empty.
    options.push_back(http::transport::WithJSONSet("image_config", Json{{"aspect_ratio", ratio}}));
  }

  auto response = client->New(CallContext(), request, options);
  if (!response) return base::Fail(base::Error("image generation failed", response.error()));
  return responseResult(&*response, saveTo);
}

// Looks for an image in the whole output before it considers any text, so a message placed ahead
// of the image does not hide it. The first image item decides the outcome, and later ones are not
// read.
base::Result<Json> Tool::responseResult(const responses::Response* response, const std::string& saveTo) {
  if (response == nullptr) return base::Fail(base::Error("image generation returned no response"));
  for (const auto& item : response->output) {
    if (item.type != "image_generation_call") continue;
    auto obj = item.Object();
    std::string result = obj ? StringMember(*obj, "result") : "";
    // An image item without data is a failure even if a message follows; its status goes into the
    // error, for example "(status: failed)".
    if (result.empty()) {
      std::string status = obj ? StringMember(*obj, "status") : "";
      return base::Fail(
          base::Error(fmt::format("image generation returned empty result (status: {})", status)));
    }
    if (!saveTo.empty()) return saveImage(result, saveTo);
    return Json{{"base64_image", result},
                {"format", "png"},
                {"model", kImageModel},
                {"message", "Image generated. The base64-encoded PNG data is included above."}};
  }
  // Reached only when the output has no image item. The first output_text part, often the model's
  // reason for not drawing, is returned as a normal result with an "error" member, so the call
  // itself does not fail.
  for (const auto& item : response->output) {
    if (item.type != "message") continue;
    auto obj = item.Object();
    if (!obj) continue;
    auto content = obj->find("content");
    if (content == obj->end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object() || StringMember(part, "type") != "output_text") continue;
      return Json{{"error", "no image generated"}, {"message", StringMember(part, "text")}};
    }
  }
  return base::Fail(base::Error("image generation did not return an image"));
}

// Decodes before it looks at the path, so when both are bad the data error is the one reported, an
// order the tests rely on. Nothing is written until both checks have passed.
base::Result<Json> Tool::saveImage(const std::string& base64, const std::string& path) {
  auto bytes = base::DecodeBase64(base64);
  if (!bytes) return base::Fail(base::Error("failed to decode image data", bytes.error()));
  if (path.starts_with("/")) {
    return base::Fail(base::Error("save_to must be relative to the workspace root"));
  }
  std::string target = path;
  // The suffix test ignores case: "Cat.PNG" stays as it is, "art/cat" becomes "art/cat.png" and
  // "x.jpg" becomes "x.jpg.png".
  if (!go_strconv::ToLower(target).ends_with(".png")) target += ".png";

  std::string root = this->root();
  base::FileSystemPtr fs = this->fs();
  std::string dir = ParentDir(target);
  // A bare file name has "." as its parent, which is the root itself, so there is no directory to
  // make.
  if (dir != "." && dir != "/") {
    if (auto r = agentfs::MkdirAllAuto(*fs, root, dir, 0755); !r) {
      return base::Fail(base::Error(fmt::format("failed to create directory {}", dir), r.error()));
    }
  }
  if (auto r = agentfs::WriteFileAtomic(*fs, root, target, *bytes, 0644); !r) {
    return base::Fail(base::Error(fmt::format("failed to write image to {}", target), r.error()));
  }
  // Counts the decoded bytes, which is the size of the file, not the length of the longer base64
  // text.
  auto size = static_cast<int64_t>(bytes->size());
  return Json{{"saved_to", target},
              {"size", size},
              {"format", "png"},
              {"model", kImageModel},
              {"message", fmt::format("Image saved to {} ({} bytes)", target, size)}};
}

}  // namespace vorlan::tools::image
