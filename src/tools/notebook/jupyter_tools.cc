// "jupyter_connect", "jupyter_execute" and "jupyter_restart", and the text
// of an execution.
#include <cmath>

#include "base/base64.h"
#include "tools/args.h"
#include "tools/browser/screenshot_budget.h"
#include "tools/notebook/discovery.h"
#include "tools/notebook/kernel_client.h"
#include "tools/notebook/tool_state.h"
#include "tools/strip_ansi.h"

namespace vorlan::tools::notebook {
namespace {

constexpr const char* kNotConnected = "not connected to a Jupyter kernel; use jupyter_connect first";

// Missing or not a string: empty.
std::string StringArg(const Json& args, const char* name) {
  if (!args.is_object()) return "";
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// The time limit in seconds; the code is read apart, as text or nothing.
struct executeArgs {
  // Stays empty when the argument is absent, which lets the caller tell that from a given number.
  std::optional<double> timeout;
  static constexpr auto kArgFields = std::make_tuple(Arg("timeout,optional", &executeArgs::timeout));
};

// Returns a shared copy, so the client stays alive for a running call even if another call
// replaces or closes it meanwhile.
std::shared_ptr<KernelClient> CurrentKernel(const Tool::State& state) {
  std::lock_guard lock(state.mu);
  return state.kernel;
}

std::shared_ptr<HttpDoer> Doer(const Tool::State& state) {
  std::lock_guard lock(state.mu);
  return state.doer;
}

// Connects a new client and makes it the tool set's; the old one is closed.
base::Result<void> ConnectKernel(Tool::State& state, const base::Context& ctx, const std::string& serverURL,
                                 const std::string& token, const std::string& kernelID) {
  // Doer takes state.mu itself, so it is called before the lock below. Connecting happens outside
  // the lock, and a failure returns before the swap, leaving the earlier kernel in place.
  auto client = std::make_shared<KernelClient>(serverURL, token, kernelID, Doer(state));
  if (auto r = client->Connect(ctx); !r) return r;
  std::shared_ptr<KernelClient> old;
  {
    std::lock_guard lock(state.mu);
    old = std::exchange(state.kernel, client);
  }
  // Closed only after the lock is released, so other calls need not wait for it.
  if (old) (void)old->Close();
  return base::Ok();
}

// Ends the text with a newline so that the next section's label starts its own line. "x" becomes
// "x\n", "x\n" stays as it is, and empty text gives a blank line.
void AppendClosedText(std::string& out, const std::string& text) {
  out += text;
  if (text.empty() || text.back() != '\n') out += '\n';
}

// The most images one execution hands the model; a cell that draws more
// says so for the rest.
constexpr size_t kMaxAttachedImages = 10;
// Base64 of an image output above this is not decoded at all.
constexpr size_t kMaxImageOutputBase64 = 20u << 20;
// A PNG that would decode to more pixels than this is not decoded.
constexpr uint64_t kMaxImagePixels = 40'000'000;

bool IsAttachableImage(const std::string& mime) { return mime == "image/png" || mime == "image/jpeg"; }

// The PNG's own size from its header, when it is a PNG.
std::optional<uint64_t> PNGPixels(std::string_view bytes) {
  // Width and height are big-endian words at offsets 16 and 20, so 24 bytes must be there.
  // Anything else gives nothing, and the caller then skips the pixel check.
  if (bytes.size() < 24 || bytes.substr(1, 3) != "PNG") return std::nullopt;
  auto word = [&](size_t at) {
    return (uint64_t(uint8_t(bytes[at])) << 24) | (uint64_t(uint8_t(bytes[at + 1])) << 16) |
           (uint64_t(uint8_t(bytes[at + 2])) << 8) | uint64_t(uint8_t(bytes[at + 3]));
  };
  // Two 32-bit factors cannot overflow the 64-bit product.
  return word(16) * word(20);
}

}  // namespace

// Image outputs as the model sees screenshots: decoded, then re-encoded as
// JPEG within the screenshot budget. Kernels write their base64 in lines.
base::Result<std::string> ImageOutputDataURI(const Json& value) {
  // The checks run from cheap to costly: type, text length, base64, pixel count, and only then
  // decoding the picture. Each failure is a short reason that Render puts into the output in place
  // of the image.
  if (!value.is_string()) return base::Fail("the output is not base64 text");
  const std::string& text = value.get_ref<const std::string&>();
  // Counts the text as received, line breaks included. The limit is 20,971,520 characters, which
  // hold about 15 MiB of image.
  if (text.size() > kMaxImageOutputBase64) return base::Fail("the image is larger than 20 MiB");
  std::string packed;
  packed.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') packed.push_back(c);
  }
  auto bytes = base::DecodeBase64(packed);
  if (!bytes) return base::Fail("the image's base64 does not decode");
  // The header is read before the pixels are, since a small file can unpack to a huge picture.
  // 8000 by 5000 is exactly 40,000,000 and still passes.
  if (auto pixels = PNGPixels(*bytes); pixels && *pixels > kMaxImagePixels) {
    return base::Fail("the image has more than 40 million pixels");
  }
  auto jpeg = browser::DownscaleAndEncodeJPEGBase64(*bytes, browser::kScreenshotBudget);
  if (!jpeg) return base::Fail(jpeg.error());
  return "data:image/jpeg;base64," + *jpeg;
}

// With no list to collect images in, images in display data are only named.
std::string ExecutionResult::FormatForLLM() const { return Render(nullptr); }

// Builds the text in a fixed order: stdout, stderr, results, display data, then the error. Images
// that can be attached are appended to the caller's list, and the text refers to them by their
// place in it.
std::string ExecutionResult::Render(std::vector<std::string>* images) const {
  // An image bundle's line: attached when images are taken and it fits,
  // else named.
  auto imageLine = [&](std::string_view section, const std::string& mime, const Json& value) -> std::string {
    if (images == nullptr || !IsAttachableImage(mime)) return fmt::format("[{} has {}]\n", section, mime);
    // Tested before decoding, so images past the tenth cost no work. One that fails to convert is
    // not counted, as only pushed images fill the list.
    if (images->size() >= kMaxAttachedImages) {
      return fmt::format("[{} has {}: not attached, {} images of this execution already are]\n", section, mime,
                         kMaxAttachedImages);
    }
    auto uri = ImageOutputDataURI(value);
    if (!uri) return fmt::format("[{} has {}: not attached: {}]\n", section, mime, uri.error().Message());
    images->push_back(std::move(*uri));
    // The size is read after the push, so numbering starts at 1.
    return fmt::format("[{} {}: attached as image {} after the tool results]\n", section, mime, images->size());
  };
  std::string out;
  if (!Stdout.empty()) {
    out += "[stdout]:\n";
    AppendClosedText(out, Stdout);
  }
  if (!Stderr.empty()) {
    out += "[stderr]:\n";
    AppendClosedText(out, Stderr);
  }
  for (const auto& r : Results) {
    auto plain = r.Data.find("text/plain");
    if (plain != r.Data.end() && plain->is_string()) {
      out += "[result]:\n";
      AppendClosedText(out, plain->get<std::string>());
    }
    // A result's other forms are its text's; only its images are shown.
    if (images == nullptr) continue;
    for (const auto& [mime, value] : r.Data.items()) {
      if (IsAttachableImage(mime)) out += imageLine("result", mime, value);
    }
  }
  for (const auto& d : DisplayData) {
    auto plain = d.Data.find("text/plain");
    if (plain != d.Data.end() && plain->is_string()) {
      out += "[display_data]:\n";
      AppendClosedText(out, plain->get<std::string>());
    }
    // Unlike results, display data has every form other than plain text mentioned, so HTML shows
    // up as a line naming its type.
    for (const auto& [mime, value] : d.Data.items()) {
      if (mime != "text/plain") out += imageLine("display_data", mime, value);
    }
  }
  if (Error) {
    // IPython colours its tracebacks for a terminal; the model reads the text.
    out += "[error] " + StripANSI(Error->EName) + ": " + StripANSI(Error->EValue) + "\n";
    for (const auto& line : Error->Traceback) out += StripANSI(line) + "\n";
  }
  // Keeps a silent cell from giving the model an empty string.
  if (out.empty()) out = "(no output)";
  return out;
}

// Narrows down to one kernel in steps: the named notebook's session, else the first session, else
// the first kernel. Finding no server or no kernel is returned as a result with success false and
// advice, while a failed request or an ambiguous notebook is returned as an error.
base::Result<Json> ExecJupyterConnect(Tool::State& state, const base::Context& ctx, const Json& args) {
  std::string notebookPath = StringArg(args, "notebook_path");
  std::string serverURL = StringArg(args, "server_url");
  std::string token = StringArg(args, "token");
  auto doer = Doer(state);
  if (serverURL.empty()) {
    auto servers = DiscoverServers(doer.get());
    if (servers.empty()) {
      return Json{{"success", false},
                  {"error",
                   "No running Jupyter servers found. Start a Jupyter server (jupyter lab, jupyter notebook, or VS "
                   "Code Jupyter) and try again."}};
    }
    // Takes the first live server in file order. Its own token replaces any token argument, which
    // therefore counts only together with server_url.
    serverURL = servers.front().URL;
    token = servers.front().Token;
  }
  // A named notebook must match: there is no fallback to another session, so code does not end up
  // in the wrong kernel.
  if (!notebookPath.empty()) {
    auto session = FindKernelForNotebook(doer.get(), serverURL, token, notebookPath);
    if (!session) return base::Fail(session.error());
    if (auto r = ConnectKernel(state, ctx, serverURL, token, session->Kernel.ID); !r) return base::Fail(r.error());
    return Json{{"success", true},
                {"kernel_id", session->Kernel.ID},
                {"kernel_name", session->Kernel.Name},
                {"notebook", session->Path},
                {"server", serverURL}};
  }
  auto sessions = ListSessions(doer.get(), serverURL, token);
  if (!sessions) return base::Fail(sessions.error());
  if (!sessions->empty()) {
    // Lists all sessions along with the one chosen, so the model can connect again with a
    // notebook_path if the first was not the one wanted.
    Json list = Json::array();
    for (const auto& s : *sessions) {
      list.push_back({{"notebook", s.Path}, {"kernel_id", s.Kernel.ID}, {"kernel_name", s.Kernel.Name}});
    }
    const auto& first = sessions->front();
    if (auto r = ConnectKernel(state, ctx, serverURL, token, first.Kernel.ID); !r) return base::Fail(r.error());
    return Json{{"success", true},
                {"kernel_id", first.Kernel.ID},
                {"kernel_name", first.Kernel.Name},
                {"notebook", first.Path},
                {"server", serverURL},
                {"sessions", std::move(list)}};
  }
  // Reached only when no session exists; a kernel may still run without one. The reply then has no
  // notebook field.
  auto kernels = ListKernels(doer.get(), serverURL, token);
  if (!kernels) return base::Fail(kernels.error());
  if (!kernels->empty()) {
    const auto& first = kernels->front();
    if (auto r = ConnectKernel(state, ctx, serverURL, token, first.ID); !r) return base::Fail(r.error());
    return Json{{"success", true}, {"kernel_id", first.ID}, {"kernel_name", first.Name}, {"server", serverURL}};
  }
  return Json{{"success", false},
              {"error", "Jupyter server found but no kernels are running. Open a notebook first."},
              {"server", serverURL}};
}

// Runs code on the connected kernel and returns its text and images. An exception raised by the
// code is still a success with has_error true; only a failure to run it becomes an error here.
base::Result<Json> ExecJupyterExecute(Tool::State& state, const base::Context& ctx, const Json& args) {
  auto kernel = CurrentKernel(state);
  if (!kernel) return base::Fail(base::Error(kNotConnected));
  std::string code = StringArg(args, "code");
  if (code.empty()) return base::Fail("code is required");
  executeArgs a;
  if (auto r = UnmarshalArgs(args, &a); !r) return base::Fail(r.error());
  int64_t timeout = 120;
  // A missing, zero or negative limit keeps the 120 seconds. 90.7 becomes 90, and anything from
  // 1e9 up becomes 1000000000, because casting a double too large for int64_t is undefined.
  if (a.timeout && *a.timeout > 0) timeout = *a.timeout < 1e9 ? static_cast<int64_t>(std::trunc(*a.timeout)) : 1000000000;
  auto outcome = kernel->Execute(ctx, code, timeout);
  if (outcome.Error) return base::Fail(*outcome.Error);
  // Refers into outcome, and is reached only when outcome holds no Error.
  const ExecutionResult& r = *outcome.Result;
  std::vector<std::string> images;
  Json out{{"success", true},
           {"output", r.Render(&images)},
           {"execution_count", r.ExecutionCount},
           {"has_error", r.Error != nullptr}};
  // Added after Render has filled the list; without images the key is absent rather than an empty
  // list.
  if (!images.empty()) out["images"] = std::move(images);
  return out;
}

// The same client stays in the state, so later executions go on through it without a new connect.
base::Result<Json> ExecJupyterRestart(Tool::State& state, const base::Context& ctx, const Json&) {
  auto kernel = CurrentKernel(state);
  if (!kernel) return base::Fail(base::Error(kNotConnected));
  if (auto r = kernel->Restart(ctx); !r) return base::Fail(r.error());
  return Json{{"success", true},
              {"kernel_id", kernel->KernelID()},
              {"message", "Kernel restarted successfully. All variables and state have been cleared."}};
}

// Takes the client out under the lock and closes it outside. Moving leaves state.kernel empty, so
// a second call does nothing and later executions report that no kernel is connected.
void CloseKernel(Tool::State& state) {
  std::shared_ptr<KernelClient> kernel;
  {
    std::lock_guard lock(state.mu);
    kernel = std::move(state.kernel);
  }
  if (kernel) (void)kernel->Close();
}

}  // namespace vorlan::tools::notebook
