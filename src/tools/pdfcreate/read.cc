// "pdf_read": the text of a PDF through poppler-cpp.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "base/gostr.h"
#include "base/utf8.h"
#include "llog/llog.h"
#include "pathpolicy/pathpolicy.h"
#include "tools/args.h"
#include "tools/pdfcreate/pdfcreate.h"

namespace vorlan::tools::pdfcreate {
namespace {

constexpr int64_t kDefaultMaxChars = 20000;
constexpr size_t kPageMaxChars = 5000;

struct readPDFArgs {
  std::string Path;
  std::optional<bool> IncludePages;
  std::optional<int64_t> MaxChars;

  static constexpr auto kArgFields =
      std::make_tuple(Arg("path", &readPDFArgs::Path), Arg("include_pages,optional", &readPDFArgs::IncludePages),
                      Arg("max_chars,optional", &readPDFArgs::MaxChars));
};

void popplerToDebugLog(const std::string& message, void*) { llog::Debug("poppler: ", message); }

// poppler is not safe to enter from several threads at once; every call
// into it holds this lock.
std::mutex& popplerMutex() {
  static std::mutex mu;
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(popplerToDebugLog, nullptr); });
  return mu;
}

// The first max code points of s; count, when given, gets how many.
std::string_view firstRunes(std::string_view s, size_t max, bool* cut, size_t* count = nullptr) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max) {
    size_t k = 0;
    base::DecodeRuneUTF8(s, i, &k);
    i += k ? k : 1;
    ++n;
  }
  if (cut) *cut = i < s.size();
  if (count) *count = n;
  return s.substr(0, i);
}

std::string utf8Of(const poppler::ustring& u) {
  poppler::byte_array bytes = u.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

bool isBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

}  // namespace

std::string normalizeExtractedPDFText(std::string_view text) {
  std::string out;
  bool lastBlank = false, any = false;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    bool blank = isBlankLine(line);
    if (!blank || !lastBlank) {
      if (any) out += '\n';
      out += blank ? std::string_view() : line;
      any = true;
    }
    lastBlank = blank;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return base::TrimSpace(out);
}

Result<Json> Tool::execPDFRead(const Json& rawArgs) {
  readPDFArgs args;
  if (auto r = UnmarshalArgs(rawArgs, &args); !r) return base::Fail(r.error());
  const Workspace ws = workspace();
  auto resolved = pathpolicy::ResolvePathWithAllowlist(*ws.fs, ws.root, args.Path, allowlist());
  if (!resolved) return base::Fail(resolved.error());
  const std::string& abs = *resolved;
  size_t dot = abs.rfind('.'), slash = abs.rfind('/');
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : abs.substr(dot);
  if (base::ToLowerASCII(ext) != ".pdf") return base::Fail("path must end with .pdf");

  // A named pipe or a device under a ".pdf" name would hold the open, and
  // the process-wide poppler lock with it, until some writer came along:
  // open without waiting, take a regular file only, and let poppler read
  // that very file through the descriptor.
  const int fd = ::open(abs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail("failed to open pdf: {}", abs);
  const std::unique_ptr<base::File> file = base::FileFromFd(fd, abs);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail("failed to open pdf: {}", abs);
  if (!S_ISREG(st.st_mode)) return base::Fail("not a regular file: {}", abs);

  std::lock_guard lock(popplerMutex());
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file("/proc/self/fd/" + std::to_string(fd)));
  if (!doc) return base::Fail("failed to open pdf: {}", abs);
  if (doc->is_locked()) return base::Fail("pdf is password protected");

  const int pageCount = doc->pages();
  std::vector<std::optional<std::string>> pageTexts(pageCount);
  std::string whole;
  for (int i = 0; i < pageCount; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) {
      pageTexts[i] = utf8Of(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
      whole += *pageTexts[i];
    }
    whole += '\n';
  }

  std::string text = normalizeExtractedPDFText(whole);
  int64_t cap = args.MaxChars && *args.MaxChars > 0 ? *args.MaxChars : kDefaultMaxChars;
  bool truncated = false;
  std::string_view shown = firstRunes(text, static_cast<size_t>(cap), &truncated);
  Json result{{"path", args.Path},
              {"absolute_path", abs},
              {"page_count", pageCount},
              {"text", std::string(shown)},
              {"truncated", truncated}};
  if (args.IncludePages.value_or(false)) {
    // The pages carry the document's text, each page cut at its own cap and
    // all of them together at the document's; "text" does not repeat it.
    Json pages = Json::array();
    size_t left = static_cast<size_t>(cap);
    bool cut = false;
    for (int i = 0; i < pageCount; ++i) {
      std::string pageText;
      if (pageTexts[i]) {
        const std::string whole = normalizeExtractedPDFText(*pageTexts[i]);
        bool pageCut = false;
        size_t taken = 0;
        pageText = std::string(firstRunes(whole, std::min(kPageMaxChars, left), &pageCut, &taken));
        left -= taken;
        cut = cut || pageCut;
      }
      pages.push_back(Json{{"page", i + 1}, {"text", pageText}});
    }
    result["pages"] = std::move(pages);
    result["text"] = "";
    result["truncated"] = cut;
    result["note"] = "The text is given page by page under \"pages\" (each page's first " +
                     std::to_string(kPageMaxChars) + " characters, " + std::to_string(cap) +
                     " in all), so \"text\" is left empty.";
  }
  // A document read is one the agent may replace with pdf_create.
  if (fileState_) {
    if (auto info = base::NewOsFs()->Stat(abs)) fileState_->Record(abs, info->mod_time);
  }
  return result;
}

}  // namespace vorlan::tools::pdfcreate
