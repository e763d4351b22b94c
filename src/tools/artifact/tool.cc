/*
 * Turns one React source file sent by the model into a page on disk and announces it to the app.
 * Both ways of executing the tool end in show, which checks the arguments, makes a folder named
 * after the file and the tool call under the session directory, and writes the source, the HTML
 * page and a metadata file, in that order. The artifact is emitted and the answer built only after
 * all three writes succeed, so a failure part way can leave earlier files behind but announces
 * nothing.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentfs/agentfs.h"
#include "base/file_io.h"
#include "base/gostr.h"
#include "base/json.h"
#include "base/vfs.h"
#include "tools/args.h"
#include "tools/artifact/artifact.h"
#include "tools/definition.h"

namespace vorlan::tools::artifact {

namespace {

constexpr const char* kToolName = "show_artifact";

// UnmarshalArgs fills the struct through kArgFields. Only description is marked optional for
// decoding, although the schema in Definitions lists all four as required.
struct showArtifactArgs {
  std::string title;
  std::string filename;
  std::string code;
  std::string description;
  static constexpr auto kArgFields =
      std::make_tuple(Arg("title", &showArtifactArgs::title), Arg("filename", &showArtifactArgs::filename),
                      Arg("code", &showArtifactArgs::code), Arg("description,optional", &showArtifactArgs::description));
};

// Plain ASCII ranges, so the locale has no say and the bytes of a UTF-8 letter count as characters
// to replace.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Runs of characters outside keep() become one "-"; then cut from both ends.
template <class Keep>
std::string collapse(std::string_view s, Keep keep, std::string_view cut) {
  // With letters and digits kept and "-_." cut, "My  cool (v2)" first becomes "My-cool-v2-" and
  // then "My-cool-v2". A "-" that keep() accepts is copied and ends the run, so "a -b" gives
  // "a--b".
  std::string out;
  bool inRun = false;
  for (char c : s) {
    if (keep(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  size_t b = out.find_first_not_of(cut);
  // Nothing but cut characters was left. Callers must handle the empty string: the file name is
  // refused, and an id falls back to another source.
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(cut);
  return out.substr(b, e - b + 1);
}

// Cuts at the last dot only, so "a.b.tsx" gives "a.b"; a name without a dot is returned whole.
std::string stemOf(std::string_view filename) {
  size_t dot = filename.rfind('.');
  return std::string(dot == std::string_view::npos ? filename : filename.substr(0, dot));
}

// Created or truncated (0644 when new), written and closed.
base::Result<void> writeFile(const std::string& path, std::string_view data) {
  return base::WriteFile(*base::NewOsFs(), path, data, 0644);
}

// The message gets the step in front, while the cause stays attached for callers that test for it.
base::Error wrapped(const char* what, const base::Error& cause) {
  return base::Error::Wrapped(std::string(what) + ": " + cause.Message(), cause);
}

}  // namespace

// Reduces whatever path was sent to one plain name, so that the file lands in the artifact's own
// folder. "../ui/My Chart!.TSX" has the base "My Chart!.TSX", the extension ".tsx" and the stem
// "My-Chart", which gives "My-Chart.tsx".
base::Result<std::string> NormalizeArtifactFilename(std::string_view name) {
  std::string trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return base::Fail("filename cannot be empty");
  // The last element, as a path base: trailing slashes do not count.
  const std::string base = base::PathBase(trimmed);
  if (base == "." || base == "/") return base::Fail("filename must be a plain file name ending in .jsx or .tsx");
  const size_t dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base::ToLowerASCII(base.substr(dot));
  // A name without a dot has an empty ext and stops here, so dot is a real index in the substr
  // below.
  if (ext != ".jsx" && ext != ".tsx") return base::Fail("filename must end in .jsx or .tsx");
  // Dots inside the stem stay and those at its ends go: ".env.jsx" becomes "env.jsx", which also
  // keeps the source from being a hidden file.
  const std::string stem = collapse(
      std::string_view(base).substr(0, dot), [](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; },
      "-_.");
  if (stem.empty()) return base::Fail("filename must contain at least one letter or number");
  return stem + ext;
}

// "sales-by_region.tsx" gives "Sales By Region". Only the first letter of a word is changed, so
// capitals further in stay as they are.
std::string DefaultArtifactTitle(std::string_view filename) {
  std::string stem = stemOf(filename);
  for (char& c : stem) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::string out;
  for (std::string_view word : base::Fields(stem)) {
    if (!out.empty()) out.push_back(' ');
    std::string w(word);
    // Fields yields no empty words, so w[0] exists.
    if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
  }
  return out.empty() ? "Artifact" : out;
}

// Stricter than the file name rule: letters are lowered and dots replaced, so "Chart.v2" becomes
// "chart-v2".
std::string SanitizeID(std::string_view s) {
  const std::string lowered = base::TrimSpace(base::ToLowerASCII(s));
  return collapse(lowered, [](char c) { return isAlnum(c) || c == '_' || c == '-'; }, "-_");
}

// With a call id the result is repeatable: "Chart.v2.tsx" and "call_7" give "chart-v2-call_7", and
// the same call run again writes into the same folder. Without one, the clock in milliseconds
// tells artifacts apart.
std::string BuildArtifactID(std::string_view toolCallID, std::string_view filename) {
  std::string stem = SanitizeID(stemOf(filename));
  if (stem.empty()) stem = "artifact";
  const std::string call = SanitizeID(toolCallID);
  if (!call.empty()) return stem + "-" + call;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return stem + "-" + std::to_string(ms);
}

ArtifactTool::ArtifactTool(context::AppContextPtr app, PageOptions page) : app_(std::move(app)), page_(std::move(page)) {}

std::shared_ptr<ArtifactTool> New(context::AppContextPtr app, PageOptions page) {
  return std::make_shared<ArtifactTool>(std::move(app), std::move(page));
}

std::vector<ToolDefinition> ArtifactTool::Definitions() {
  const char* description =
      "Render a standalone React artifact in the desktop side panel (or the dashboard's browser preview). Use it for "
      "app-like previews that should stay open rather than appear inline: dashboards, tools, interactive "
      "explainers, explorers and mini web pages. The source is written into a session-scoped ephemeral folder "
      "outside the user's code base.\n\n"
      "Rules:\n"
      "- Write one React source file with a default export.\n"
      "- The runtime mounts the default export itself: do not create a root or call render.\n"
      "- The component takes no required props; give every prop a default.\n"
      "- Keep everything in the one file: the component, mock data and utility functions.\n"
      "- Use ES imports only from the preinstalled libraries listed in the prompt (react, react-dom, recharts, d3, "
      "lodash, mathjs, lucide-react, three, plotly, papaparse, xlsx); there is no install step.\n"
      "- Tailwind utility classes work through the browser runtime, without a custom configuration or plug-ins.\n"
      "- The file name ends in .jsx or .tsx.\n"
      "- Richer stateful interfaces belong here; show_widget serves quick inline visuals.\n"
      "- Do not write artifact files into the user's workspace with the edit tools unless the user asks for that.";
  auto param = [](const char* text) { return Json{{"type", "string"}, {"description", text}}; };
  // description is in the required list too, which is why its text asks for an empty string when
  // there is nothing to say.
  return {DefineTool(
      kToolName, description,
      ObjectSchema(
          {{"title", param("Short user-facing title for the artifact card and side-panel preview.")},
           {"filename", param("Single-file artifact source file name ending in .jsx or .tsx, for example "
                              "dependency-dashboard.tsx.")},
           {"code", param("The full single-file React source code with a default export.")},
           {"description", param("One-line description of what the artifact does. Use an empty string when there "
                                 "is nothing useful to add.")}},
          {"title", "filename", "code", "description"}),
      true)};
}

bool ArtifactTool::Has(const std::string& name) { return name == kToolName; }

std::optional<ToolEffects> ArtifactTool::DeclaredEffects(const std::string& name) {
  // nullopt says that the name is not this tool's, which differs from a known tool that declares
  // no effects.
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

// The default metadata has an empty call id, so an artifact made this way gets the clock in its
// id.
base::Result<Json> ArtifactTool::Exec(const std::string& name, Json args) {
  return ExecWithMetadata(name, std::move(args), ExecMetadata{});
}

base::Result<Json> ArtifactTool::ExecWithMetadata(const std::string& name, Json args, ExecMetadata metadata) {
  if (name != kToolName) return base::Fail("unknown tool");
  return show(args, metadata.ToolCallID);
}

// All checks on the arguments come before the first directory is made, so a refused call leaves
// nothing on disk.
base::Result<Json> ArtifactTool::show(const Json& rawArgs, const std::string& toolCallID) {
  showArtifactArgs args;
  if (auto ok = UnmarshalArgs(rawArgs, &args); !ok) return base::Fail(wrapped("invalid arguments", ok.error()));
  auto filename = NormalizeArtifactFilename(args.filename);
  if (!filename) return base::Fail(filename.error());
  const std::string code = base::TrimSpace(args.code);
  if (code.empty()) return base::Fail("code cannot be empty");
  // A plain text search, which words in a comment also satisfy; a page whose module has no default
  // export shows its own failure card when it runs.
  if (code.find("export default") == std::string::npos) return base::Fail("code must include a default export");
  std::string title = base::TrimSpace(args.title);
  if (title.empty()) title = DefaultArtifactTitle(*filename);
  const std::string description = base::TrimSpace(args.description);

  // A tool built without an app context can still list its definition, but has no session to write
  // into.
  if (!app_) return base::Fail("artifacts are only available in desktop interactive sessions");
  const std::string sessionID = base::TrimSpace(app_->SessionID());
  const std::string sessionDir = agentfs::CliSessionDir(sessionID, app_->StartTime());
  if (base::TrimSpace(sessionDir).empty()) return base::Fail("artifact session directory is unavailable");
  if (auto ok = base::MkdirAll(sessionDir, 0755); !ok) return base::Fail(wrapped("create session directory", ok.error()));

  const std::string id = BuildArtifactID(toolCallID, *filename);
  // The id holds only lowercase letters, digits, "-" and "_", so it is a single path element.
  const std::string dir = base::PathJoin({sessionDir, "artifacts", id});
  if (auto ok = base::MkdirAll(dir, 0755); !ok) return base::Fail(wrapped("create artifact directory", ok.error()));

  const std::string sourcePath = base::PathJoin({dir, *filename});
  // The source is kept exactly as given; only the checks above trim it.
  if (auto ok = writeFile(sourcePath, args.code); !ok) return base::Fail(wrapped("write artifact source", ok.error()));
  // The source ends in .jsx or .tsx, so neither the page nor artifact.json can take its name.
  const std::string entryFilename = stemOf(*filename) + ".html";
  const std::string entryPath = base::PathJoin({dir, entryFilename});
  const std::string html = BuildArtifactHTML(*filename, title, description, args.code, page_);
  if (auto ok = writeFile(entryPath, html); !ok) return base::Fail(wrapped("write artifact entrypoint", ok.error()));

  // The HTML is passed along with the path because for some origins the URL carries the page
  // itself.
  const std::string url = EntryURL(app_->Origin(), entryPath, html);
  // The ordered object writes its keys in the order they are set here. An empty description or
  // session id is left out of the file, while the tool's answer has both keys regardless.
  base::OrderedJson meta = base::OrderedJson::object();
  meta["id"] = id;
  meta["title"] = title;
  if (!description.empty()) meta["description"] = description;
  meta["filename"] = *filename;
  meta["artifact_dir"] = dir;
  meta["entry_path"] = entryPath;
  meta["source_path"] = sourcePath;
  meta["url"] = url;
  if (!sessionID.empty()) meta["session_id"] = sessionID;
  meta["created_at"] = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()), true);
  const std::string metadataPath = base::PathJoin({dir, "artifact.json"});
  // By default dump throws on text that is not valid UTF-8; replace writes a substitution
  // character instead, so odd bytes in a title cannot abort the call.
  const std::string metaText = meta.dump(2, ' ', false, base::OrderedJson::error_handler_t::replace) + "\n";
  if (auto ok = writeFile(metadataPath, metaText); !ok) {
    return base::Fail(wrapped("write artifact metadata", ok.error()));
  }

  // Path names the HTML page to open, and SourcePath the React file it was made from. The format
  // stays "jsx" for a .tsx source as well.
  context::ExportedArtifact exported;
  exported.Path = entryPath;
  exported.Filename = entryFilename;
  exported.MimeType = "text/html";
  exported.Title = title;
  exported.Description = description;
  exported.SourceToolName = kToolName;
  exported.SourcePath = sourcePath;
  exported.ToolCallID = toolCallID;
  exported.Metadata = {{"artifactKind", std::string("artifact")},
                       {"format", std::string("jsx")},
                       {"entryPath", entryPath}};
  app_->EmitExportedArtifact(exported);

  return Json{{"success", true},
              {"status", "rendered"},
              {"message", "Artifact rendered successfully."},
              {"filesystem_dedup_key", id},
              {"artifact_type", "react"},
              {"title", title},
              {"description", description},
              {"filename", *filename},
              {"artifact_dir", dir},
              {"entry_path", entryPath},
              {"source_path", sourcePath},
              {"entry_filename", entryFilename},
              {"metadata_path", metadataPath},
              {"url", url},
              {"session_id", sessionID}};
}

}  // namespace vorlan::tools::artifact
