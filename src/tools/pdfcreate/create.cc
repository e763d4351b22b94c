// "pdf_create": arguments to a written PDF and its result map.
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <thread>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/mime_types.h"
#include "base/utf8.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/args.h"
#include "tools/error_text.h"
#include "tools/pdfcreate/pdfcreate.h"

namespace vorlan::tools::pdfcreate {
namespace {

constexpr auto kRenderLimit = std::chrono::seconds(10);

class CreateSessionInfo final : public agentfs::SessionInfo {
 public:
  explicit CreateSessionInfo(const context::AppContext& app) : app_(app) {}
  std::string SessionID() const override { return app_.SessionID(); }
  base::TimePoint StartTime() const override { return app_.StartTime(); }

 private:
  const context::AppContext& app_;
};

std::string pointerString(const std::optional<std::string>& s) { return s.value_or(""); }

std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The extension as Go's path.Ext gives it: from the last "." after the last "/".
std::string_view extensionOf(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::string rfc3339Local(base::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, off / 60 % 60);
}

// The state a render task shares with the call that waits for it.
struct RenderJob {
  createPDFArgs args;
  RenderFunc renderer;
  base::FileSystemPtr fs;
  std::string root, absPath;
  std::shared_ptr<filestate::Tracker> tracker;  // null: no read-before-write rule
  std::string display;                          // the output path as the model wrote it
  std::atomic<bool> abandoned{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> outcome;  // guarded by mu
  // Written by the render before outcome is set; read after it is.
  std::vector<char32_t> missingCharacters;
};

// The characters the fonts had no glyph for, each with its code point, for
// the model to rephrase or accept; a long list is cut short.
Json undrawnCharacters(const std::vector<char32_t>& missing) {
  constexpr size_t kShown = 40;
  Json list = Json::array();
  for (size_t i = 0; i < missing.size() && i < kShown; ++i) {
    std::string ch;
    if (missing[i] >= 0x20 && missing[i] != 0x7F) base::AppendRuneUTF8(ch, missing[i]);
    list.push_back(fmt::format("{}U+{:04X}", ch.empty() ? "" : ch + " ", static_cast<uint32_t>(missing[i])));
  }
  if (missing.size() > kShown) list.push_back(fmt::format("and {} more", missing.size() - kShown));
  return list;
}

base::FileSystem& outputFs(const RenderJob& job) {
  static const base::FileSystemPtr disk = base::NewOsFs();
  return pathpolicy::IsExternalPath(*job.fs, job.root, job.absPath) ? *disk : *job.fs;
}

// Replacing a file is changing it: the file there must be one the agent has
// read as it is now, as for the edit tools.
Result<void> checkReplace(const RenderJob& job) {
  if (!job.tracker) return {};
  auto info = outputFs(job).Stat(job.absPath);
  if (!info) return info.error().Is(base::kNotExist) ? Result<void>{} : base::Fail(info.error());
  if (info->IsDir()) return base::Fail("output path is a directory: {}", QuoteArg(job.display));
  auto [recorded, known] = job.tracker->Get(job.absPath);
  if (!known) return base::Fail(base::Error(tools::ReadRequiredText(job.display)));
  if (recorded != info->mod_time) return base::Fail(base::Error(tools::StaleFileText(job.display)));
  return {};
}

Result<void> writeOutput(const RenderJob& job, std::string_view bytes) {
  if (auto r = checkReplace(job); !r) return r;
  if (auto r = agentfs::WriteFileAtomic(*job.fs, job.root, job.absPath, bytes, 0644, agentfs::Outside::kAllow); !r) {
    return r;
  }
  // What the agent wrote it knows as it is now.
  if (job.tracker) {
    if (auto info = outputFs(job).Stat(job.absPath)) job.tracker->Record(job.absPath, info->mod_time);
  }
  return {};
}

void runRenderJob(const std::shared_ptr<RenderJob>& job) {
  RenderOptions opts;
  opts.abandoned = &job->abandoned;
  opts.missingCharacters = &job->missingCharacters;
  Result<std::string> bytes = base::Fail("pdf_create renderer panic: no outcome");
  try {
    bytes = job->renderer(job->args, opts);
  } catch (const std::exception& e) {
    bytes = base::Fail("pdf_create renderer panic: {}", e.what());
  } catch (...) {
    bytes = base::Fail("pdf_create renderer panic: unknown fault");
  }
  // The write happens under the lock and only while the call waits, so a
  // call that gave up never finds a file written behind its back.
  std::lock_guard lock(job->mu);
  if (job->abandoned.load()) return;
  if (bytes) {
    job->outcome = writeOutput(*job, *bytes);
  } else {
    job->outcome = base::Fail(bytes.error());
  }
  job->cv.notify_all();
}

Result<void> renderReportWithTimeout(std::shared_ptr<RenderJob> job) {
  std::thread([job] { runRenderJob(job); }).detach();
  std::unique_lock lock(job->mu);
  if (!job->cv.wait_for(lock, kRenderLimit, [&] { return job->outcome.has_value(); })) {
    job->abandoned.store(true);
    return base::Fail("pdf_create timed out after 10 seconds");
  }
  return *job->outcome;
}

bool lexicallyWithin(const std::string& path, const std::string& dir) {
  const std::string p = base::PathClean(path);
  std::string d = base::PathClean(dir);
  if (p == d) return true;
  if (d.back() != '/') d.push_back('/');
  return p.starts_with(d);
}

// Inside dir by name, or where the disk really leads.
bool within(base::FileSystem& disk, const std::string& path, const std::string& dir) {
  return lexicallyWithin(path, dir) || agentfs::IsPathInRoot(disk, dir, path);
}

// The program's own folder holds the user's settings, credentials and
// sessions; a report is never written there, asked or not. A workspace that
// lies inside it (a task worktree) is still the workspace, while the folder
// inside a workspace is still the program's.
Result<void> refuseProgramFolder(base::FileSystem& fs, const std::string& root, const std::string& absPath,
                                 const std::string& display) {
  if (!agentfs::IsOS(&fs)) return {};
  static const base::FileSystemPtr disk = base::NewOsFs();
  const auto home = agentfs::Abs(*disk, agentfs::VorlanHome());
  if (!home || !within(*disk, absPath, *home)) return {};
  if (auto rootAbs = agentfs::Abs(fs, root)) {
    if (within(*disk, *rootAbs, *home) && lexicallyWithin(absPath, *rootAbs) &&
        agentfs::IsPathInRoot(*disk, *rootAbs, absPath)) {
      return {};
    }
  }
  return base::Fail("output path {} is inside the program's own folder {}, which pdf_create never writes; "
                    "choose a path in the workspace",
                    QuoteArg(display), *home);
}

}  // namespace

std::string ensurePDFOutputPath(std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return "report.pdf";
  std::string_view ext = extensionOf(p);
  if (base::ToLowerASCII(ext) == ".pdf") return p;
  if (ext.empty()) return p + ".pdf";
  return p.substr(0, p.size() - ext.size()) + ".pdf";
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!base::TrimSpace(t).empty()) return std::string(t);
  return "";
}

Result<Json> Tool::execPDFCreate(const Json& rawArgs, const std::string& toolCallID) {
  createPDFArgs args;
  if (auto r = UnmarshalArgs(rawArgs, &args); !r) return base::Fail(r.error());
  const Workspace ws = workspace();
  const std::string outputPath = ensurePDFOutputPath(args.OutputPath);
  // Outside the workspace only where the user allowed it, as for every
  // other tool that writes.
  auto abs = pathpolicy::ResolvePathWithAllowlist(*ws.fs, ws.root, outputPath, allowlist());
  if (!abs) return base::Fail(abs.error());
  const std::string absPath = *abs;
  if (auto r = refuseProgramFolder(*ws.fs, ws.root, absPath, outputPath); !r) return base::Fail(r.error());

  // The Markdown source.
  std::string markdown = base::TrimSpace(pointerString(args.Markdown));
  std::string filePath = base::TrimSpace(pointerString(args.MarkdownFilePath));
  std::string sourcePath;
  if (!markdown.empty() && !filePath.empty())
    return base::Fail("provide either markdown or markdown_file_path, not both");
  if (!markdown.empty()) {
    std::optional<CreateSessionInfo> session;
    if (app_) session.emplace(*app_);
    std::string dir = agentfs::PlanDirectoryWithContext(ws.fs.get(), ws.root, session ? &*session : nullptr);
    if (auto r = agentfs::MkdirAllAuto(*ws.fs, ws.root, dir, 0755, agentfs::Outside::kAllow); !r)
      return base::Fail(base::Error("create session plan directory", r.error()));
    std::string name = lastElement(outputPath);
    name = name.substr(0, name.size() - extensionOf(name).size());
    if (base::TrimSpace(name).empty()) name = "report";
    sourcePath = agentfs::Join({dir, name + ".md"});
    if (auto r = agentfs::WriteFileAuto(*ws.fs, ws.root, sourcePath, markdown, 0644, agentfs::Outside::kAllow); !r)
      return base::Fail(base::Error("write markdown source file", r.error()));
  } else if (!filePath.empty()) {
    auto resolved = pathpolicy::ResolvePathWithAllowlist(*ws.fs, ws.root, filePath, allowlist());
    if (!resolved) return base::Fail(resolved.error());
    auto content = agentfs::ReadFileAuto(*ws.fs, ws.root, *resolved, agentfs::Outside::kAllow);
    if (!content) return base::Fail(base::Error("read markdown file", content.error()));
    markdown = std::move(*content);
    sourcePath = *resolved;
  } else {
    return base::Fail("markdown or markdown_file_path is required");
  }
  args.Markdown = markdown;

  if (auto r = agentfs::MkdirAllAuto(*ws.fs, ws.root, dirOf(absPath), 0755, agentfs::Outside::kAllow); !r)
    return base::Fail(base::Error("create output directory", r.error()));

  auto job = std::make_shared<RenderJob>();
  job->args = args;
  {
    std::lock_guard lock(mu_);
    job->renderer = renderer_;
  }
  job->fs = ws.fs;
  job->root = ws.root;
  job->absPath = absPath;
  job->tracker = fileState_;
  job->display = outputPath;
  if (auto r = renderReportWithTimeout(job); !r) return base::Fail(r.error());

  const std::string inferred = inferTitleFromMarkdown(markdown);
  bool opened = false;
  if (app_) {
    opened = openGeneratedPDF(base::FileURL(absPath));
    context::ExportedArtifact art;
    art.Path = absPath;
    art.Filename = lastElement(absPath);
    art.MimeType = firstNonEmpty({base::MimeTypeByExtension(art.Filename), "application/pdf"});
    art.Title = firstNonEmpty({pointerString(args.Title), inferred, art.Filename});
    art.Description = "Generated PDF document";
    art.SourceToolName = "pdf_create";
    art.SourcePath = sourcePath;
    art.Metadata = {{"category", std::string("document")}, {"format", std::string("pdf")}};
    art.ToolCallID = toolCallID;
    app_->EmitExportedArtifact(art);
  }

  std::string shown = outputPath;
  if (auto rootAbs = agentfs::Abs(*ws.fs, ws.root)) {
    std::string rel = std::filesystem::path(absPath).lexically_relative(*rootAbs).string();
    if (!rel.empty() && rel.rfind("..", 0) != 0) shown = rel;
  }
  Json result{{"requested_output_path", args.OutputPath},
              {"output_path", shown},
              {"absolute_path", absPath},
              {"markdown_path", sourcePath},
              {"title", firstNonEmpty({pointerString(args.Title), inferred, "Report"})},
              {"created_at", rfc3339Local(std::chrono::system_clock::now())},
              {"opened_in_browser", opened}};
  if (!job->missingCharacters.empty()) {
    result["characters_not_drawn"] = undrawnCharacters(job->missingCharacters);
    result["note"] = "The PDF's fonts have no glyph for these characters; each is shown as \"?\" "
                     "(or an ASCII stand-in such as \"->\").";
  }
  return result;
}

}  // namespace vorlan::tools::pdfcreate
