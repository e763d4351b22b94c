// The session script file: resolving the file argument, validating that a
// path is a .lua file of the plan folder, and the two ways of editing it.
// The file is read and written through the agent's file system; the plan
// folder lies outside the workspace, so those calls are allowed out.
#include <fmt/format.h>

#include <algorithm>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "tools/args.h"
#include "tools/code2/patch.h"
#include "tools/code2/replace_flexible.h"
#include "tools/multistep/multistep.h"

namespace vorlan::tools::multistep {
namespace {

constexpr const char* kDefaultScript = "multitool-script.lua";
constexpr uint32_t kDirPerm = 0755;
constexpr uint32_t kFilePerm = 0644;

// Holds only a reference, so the context must outlive the adapter. In PlanFolder the Settings copy
// that owns the context pointer stays in scope until the folder has been worked out.
class AppSession final : public agentfs::SessionInfo {
 public:
  explicit AppSession(const context::AppContext& ctx) : ctx_(ctx) {}
  std::string SessionID() const override { return ctx_.SessionID(); }
  base::TimePoint StartTime() const override { return ctx_.StartTime(); }

 private:
  const context::AppContext& ctx_;
};

// A refusal travels as an ordinary result with success=false, which Tool::ResultFailed recognises.
// Failures of the file system go back as base::Fail instead.
Json editRefused(const std::string& message) {
  return Json{{"success", false}, {"message", message}};
}

// Splits at the last forward slash: "/a/b.lua" gives "/a", "/b.lua" gives "/" rather than an empty
// string, and "b.lua" gives ".".
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Json ScriptEditResult(const std::string& path, const std::string& text,
                      const std::string& message) {
  // Counts newlines plus one, so "a\nb" is 2 lines and "a\n" is 2 as well. Empty text needs its
  // own case, or it would count as 1.
  const int64_t lines =
      text.empty() ? 0 : static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // content_empty looks at the trimmed text: a file of blanks has a nonzero byte count and still
  // reports true.
  return Json{{"success", true},     {"message", message},
              {"file", path},        {"bytes", static_cast<int64_t>(text.size())},
              {"line_count", lines}, {"content_empty", base::TrimSpace(text).empty()}};
}

// Returns an empty string when the path is acceptable, otherwise the reason. The tests run on the
// cleaned path, but messages quote the path as given, and callers go on using that spelling.
std::string ValidateScriptPath(const std::string& folder, const std::string& path) {
  const std::string cleaned = base::PathClean(path);
  if (cleaned.empty() || (cleaned[0] != '/' && cleaned[0] != '\\')) {
    return fmt::format("multitool script path must be absolute: {}", path);
  }
  const std::string dir = base::PathClean(folder);
  // The trailing slash keeps a sibling out: with folder "/plans", the path "/plans-old/x.lua"
  // begins with "/plans" but not with "/plans/". A folder that already ends in a slash, such as
  // "/", is not given a second one.
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  if (cleaned != dir && !cleaned.starts_with(prefix)) {
    return fmt::format("multitool script must be in {}: {}", prefix, path);
  }
  // Compared in lower case, so "/plans/RUN.LUA" passes.
  if (!base::ToLowerASCII(cleaned).ends_with(".lua")) {
    return fmt::format("multitool script must end in .lua: {}", path);
  }
  return "";
}

// Worked out anew on each call from the current settings, so a change of root, file system or app
// context can move the folder between calls.
std::string Tool::PlanFolder() const {
  const Settings s = settings();
  // The optional supplies something whose address can be passed; without an app context it stays
  // empty and a null session goes down.
  std::optional<AppSession> session;
  if (s.appContext) session.emplace(*s.appContext);
  return agentfs::PlanDirectoryWithContext(s.fs.get(), s.root, session ? &*session : nullptr);
}

std::string Tool::CurrentScriptFile() const {
  std::lock_guard lock(mu_);
  return currentScriptFile_;
}

void Tool::setCurrentScriptFile(const std::string& path) {
  std::lock_guard lock(mu_);
  currentScriptFile_ = path;
}

namespace {

// The parent directory must exist before the write, so it is made first. The text is the complete
// new content, which callers assemble beforehand.
base::Result<void> writeScriptFile(base::FileSystem& fs, const std::string& root,
                                   const std::string& path, const std::string& text) {
  if (auto made =
          agentfs::MkdirAllAuto(fs, root, parentOf(path), kDirPerm, agentfs::Outside::kAllow);
      !made) {
    return base::Fail(base::Error("failed to create multitool script directory", made.error()));
  }
  if (auto wrote =
          agentfs::WriteFileAuto(fs, root, path, text, kFilePerm, agentfs::Outside::kAllow);
      !wrote) {
    return base::Fail(base::Error("failed to write multitool script", wrote.error()));
  }
  return {};
}

}  // namespace

// Returns the remembered script if its path still validates, otherwise the default script of the
// plan folder, created empty when absent. The remembered file is not checked for existence here.
base::Result<std::string> Tool::ensureScriptFile() {
  const std::string folder = PlanFolder();
  const std::string current = CurrentScriptFile();
  // A path remembered under earlier settings may lie outside today's folder; it is then passed
  // over in favour of the default.
  if (!base::TrimSpace(current).empty() && ValidateScriptPath(folder, current).empty())
    return current;

  const Settings s = settings();
  if (auto made = agentfs::MkdirAllAuto(*s.fs, s.root, folder, kDirPerm, agentfs::Outside::kAllow);
      !made) {
    return base::Fail(base::Error("failed to create multitool script directory", made.error()));
  }
  const std::string path = base::PathJoin({folder, kDefaultScript});
  // The joined path can still fail: a relative plan folder gives a relative path, which is refused
  // before anything is read or written.
  if (std::string why = ValidateScriptPath(folder, path); !why.empty())
    return base::Fail("{}", why);
  // The read serves as the existence test. Only a not-exist error may lead to the empty write; any
  // other error stops here, since writing would wipe a script that is there but could not be read.
  auto text = agentfs::ReadFileAuto(*s.fs, s.root, path, agentfs::Outside::kAllow);
  if (!text) {
    if (!text.error().Is(base::kNotExist)) {
      return base::Fail(base::Error("failed to read multitool script", text.error()));
    }
    if (auto wrote = writeScriptFile(*s.fs, s.root, path, ""); !wrote)
      return std::unexpected(wrote.error());
  }
  setCurrentScriptFile(path);
  return path;
}

// An absent, null or blank `file` falls through to ensureScriptFile, while any other type is an
// error. The blank test trims, but the untrimmed string is what gets validated and returned.
base::Result<std::string> Tool::resolveScriptFileArg(const Json& args) {
  auto it = args.find("file");
  if (it != args.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("file must be a string");
    const std::string file = it->get<std::string>();
    if (!base::TrimSpace(file).empty()) {
      if (std::string why = ValidateScriptPath(PlanFolder(), file); !why.empty())
        return base::Fail("{}", why);
      // Remembered before the file is opened, so later calls without `file` use this path even if
      // the present one fails afterwards.
      setCurrentScriptFile(file);
      return file;
    }
  }
  return ensureScriptFile();
}

// The arguments choose the form of edit, not the model: a non-empty patchText string selects the
// patch, anything else the replacement.
base::Result<Json> Tool::execEditScript(const Json& args) {
  auto it = args.find("patchText");
  if (it != args.end() && it->is_string() && !it->get<std::string>().empty()) {
    return execEditScriptPatch(it->get<std::string>());
  }
  return execEditScriptReplace(args);
}

base::Result<Json> Tool::execEditScriptReplace(const Json& args) {
  auto path = resolveScriptFileArg(args);
  if (!path) return std::unexpected(path.error());
  auto status = GetStringArg(args, "status", true);
  if (!status) return std::unexpected(status.error());
  // A missing or non-string value reads as empty, so the status branches below decide whether that
  // is acceptable.
  auto optionalText = [&](const char* key) {
    auto v = args.find(key);
    return v != args.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  const std::string oldContent = optionalText("old_content");
  const std::string newContent = optionalText("new_content");

  const Settings s = settings();
  std::string text;
  // A file that does not exist leaves text empty, which lets status "added" create it.
  if (auto read = agentfs::ReadFileAuto(*s.fs, s.root, *path, agentfs::Outside::kAllow)) {
    text = std::move(*read);
  } else if (!read.error().Is(base::kNotExist)) {
    return base::Fail(base::Error("failed to read multitool script", read.error()));
  }

  // Refusals name the resolved file and return before the edited text is written.
  auto refused = [&](const char* message) {
    Json out = editRefused(message);
    out["file"] = *path;
    return out;
  };
  std::string next;
  if (*status == "added") {
    // Existing text is kept and joined by a newline: "a" plus "b" becomes "a\nb". An empty file
    // takes the new content without a leading newline.
    next = text.empty() ? newContent : text + "\n" + newContent;
  } else if (*status == "modified") {
    // An empty search string would be found at position 0, turning a replacement into an insertion
    // at the top.
    if (oldContent.empty()) return refused("old_content is required for modification");
    if (auto replaced = code2::ReplaceFlexible(text, oldContent, newContent, false)) {
      next = std::move(*replaced);
    } else {
      const size_t at = text.find(oldContent);
      if (at == std::string::npos) return refused("old_content not found in script");
      // Splices around the match: in "x=1;y" with old "1", at is 2, so the result is "x=", the new
      // content, then ";y".
      next = text.substr(0, at) + newContent + text.substr(at + oldContent.size());
    }
  } else {
    return refused("Invalid status. Must be 'added' or 'modified'.");
  }
  if (auto wrote = writeScriptFile(*s.fs, s.root, *path, next); !wrote)
    return std::unexpected(wrote.error());
  setCurrentScriptFile(*path);
  return ScriptEditResult(*path, next, "Updated multitool script");
}

// Hunks are applied in order and each is written before the next is looked at, so a second hunk
// for the same file works on the first one's result.
base::Result<Json> Tool::execEditScriptPatch(const std::string& patchText) {
  auto hunks = code2::ParsePatch(patchText);
  if (!hunks) return editRefused(fmt::format("Failed to parse patch: {}", hunks.error().Message()));
  // Guarantees at least one pass through the loop, so lastPath is set when the result is built.
  if (hunks->empty()) return editRefused("Empty patch: no hunks found");

  const std::string folder = PlanFolder();
  const Settings s = settings();
  std::string lastPath;
  std::string lastText;
  for (const code2::PatchHunk& hunk : *hunks) {
    if (std::string why = ValidateScriptPath(folder, hunk.Path); !why.empty()) {
      return editRefused(fmt::format("Invalid multitool script path: {}", why));
    }
    std::string next;
    if (hunk.Type == "add") {
      std::string contents = hunk.Contents;
      if (contents.empty() || !contents.ends_with('\n')) contents.push_back('\n');
      auto old = agentfs::ReadFileAuto(*s.fs, s.root, hunk.Path, agentfs::Outside::kAllow);
      // Adding to an existing file appends: "a\n" with contents "b" gives "a\n\nb\n", because
      // contents got its final newline above.
      next = old ? *old + "\n" + contents : contents;
    } else if (hunk.Type == "update") {
      auto old = agentfs::ReadFileAuto(*s.fs, s.root, hunk.Path, agentfs::Outside::kAllow);
      if (!old)
        return editRefused(
            fmt::format("Failed to read multitool script: {}", old.error().Message()));
      auto derived = code2::DeriveNewContentsFromString(*old, hunk.Chunks);
      if (!derived)
        return editRefused(fmt::format("Failed to apply patch: {}", derived.error().Message()));
      next = std::move(*derived);
    } else {
      return editRefused("Delete is not supported for multitool scripts.");
    }
    if (auto wrote = writeScriptFile(*s.fs, s.root, hunk.Path, next); !wrote)
      return std::unexpected(wrote.error());
    lastPath = hunk.Path;
    lastText = std::move(next);
  }
  // With several files in one patch, only the last one becomes current and is described in the
  // result.
  setCurrentScriptFile(lastPath);
  return ScriptEditResult(lastPath, lastText, "Updated multitool script");
}

}  // namespace vorlan::tools::multistep
